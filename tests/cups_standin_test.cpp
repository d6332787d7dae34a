// The CUPS spooler against schedulers that misbehave: a stand-in on a Unix socket that
// asks for a password, trickles its answer, stalls the encryption handshake or serves
// a huge PPD. Each query runs in a child under a watchdog, so a hang fails the test.
#include <arpa/inet.h>
#include <cslib.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "port/spooler.h"
#include "printer/perprinter.h"
#include "support/child.h"
#include "support/testenv.h"

namespace {

// Well above the library's query deadline (kCupsQuerySeconds), so only a query that
// overstays it by far is ended by the watchdog.
constexpr int kHangSeconds = 40;

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  return WriteAll(fd, text.data(), text.size());
}

// One HTTP request off the connection: its request line and body. False at the end
// of the connection.
struct Request {
  std::string line;
  std::string headers;
  std::string body;
};

bool ReadRequest(int fd, std::string* pending, Request* request) {
  std::size_t end;
  while ((end = pending->find("\r\n\r\n")) == std::string::npos) {
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending->append(chunk, static_cast<std::size_t>(n));
  }
  request->headers = pending->substr(0, end + 4);
  request->line = request->headers.substr(0, request->headers.find("\r\n"));
  pending->erase(0, end + 4);
  std::size_t length = 0;
  const std::size_t at = request->headers.find("Content-Length:");
  if (at != std::string::npos)
    length = std::strtoul(request->headers.c_str() + at + 15, nullptr, 10);
  while (pending->size() < length) {
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending->append(chunk, static_cast<std::size_t>(n));
  }
  request->body = pending->substr(0, length);
  pending->erase(0, length);
  return true;
}

void StallForever() {
  for (;;) pause();
}

// A scheduler of the test's making: a listening Unix socket in a temporary folder and
// a child process that serves each connection, one after another, with `serve`.
// CUPS_SERVER points at it for the object's life.
class StandIn {
 public:
  explicit StandIn(std::function<void(int)> serve)
      : path_(dir_.File("sched.sock")), listener_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ok_ = listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(listener_, 8) == 0;
    if (!ok_) return;
    server_ = std::make_unique<cstest::ScopedEnv>("CUPS_SERVER", path_.c_str());
    child_ = std::make_unique<cstest::Child>([this, serve] {
      for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return 1;
        serve(fd);
        close(fd);
      }
    });
  }
  ~StandIn() {
    child_.reset();
    if (listener_ >= 0) close(listener_);
  }
  bool ok() const { return ok_; }

 private:
  cstest::TempDir dir_;
  std::string path_;
  int listener_;
  bool ok_ = false;
  std::unique_ptr<cstest::ScopedEnv> server_;
  std::unique_ptr<cstest::Child> child_;
};

// The result of asking for a queue's model name: a scheduler that does not answer must
// give the failure, never the printer's own name as for a missing queue.
bool ModelQueryFails() {
  char out[cslib::printer::kModelRoom + 1];
  return cslib::printer::QueryModelName("qz_usb", out, cslib::printer::kModelRoom) ==
         PerPrinterErrFailed;
}

// A TCP listener on loopback at a port the system picks, with room for one connection
// waiting to be taken and no more, and the CUPS_SERVER text that names it.
struct LoopbackListener {
  int fd = -1;
  sockaddr_in addr{};
  std::string server;
};
void ListenOnLoopback(LoopbackListener* out) {
  out->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(out->fd, 0);
  out->addr.sin_family = AF_INET;
  out->addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof out->addr;
  ASSERT_EQ(bind(out->fd, reinterpret_cast<sockaddr*>(&out->addr), sizeof out->addr), 0);
  ASSERT_EQ(listen(out->fd, 0), 0);
  ASSERT_EQ(getsockname(out->fd, reinterpret_cast<sockaddr*>(&out->addr), &size), 0);
  out->server = "127.0.0.1:" + std::to_string(ntohs(out->addr.sin_port));
}

class CupsStandInTest : public cstest::WinDirTest {
 protected:
  cstest::ScopedEnv cups_{"CSLIB_SPOOLER", "cups"};
  cstest::ScopedEnv encryption_{"CUPS_ENCRYPTION", "IfRequested"};
  cstest::ProgramWatchdog watchdog_{240};
};

// A scheduler that wants a password: with a terminal at hand the query must neither
// prompt on it nor wait for an answer, and the 401 is a failure to ask.
TEST_F(CupsStandInTest, PasswordRequestFailsWithoutPrompting) {
  StandIn standIn([](int fd) {
    std::string pending;
    Request request;
    while (ReadRequest(fd, &pending, &request))
      if (!WriteAll(fd,
                    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"CUPS\"\r\n"
                    "Content-Length: 0\r\n\r\n"))
        return;
  });
  ASSERT_TRUE(standIn.ok());
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slavePath = ptsname(master);
  // Held open here too, so what the child wrote stays readable after it ends.
  const int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  cstest::Child child([&slavePath] {
    // A new session whose first terminal opened becomes its controlling terminal.
    if (setsid() < 0) return 10;
    const int tty = open(slavePath.c_str(), O_RDWR);
    if (tty < 0) return 11;
    // Its output goes there too, as a program run at a terminal has it.
    for (int std = 0; std <= 2; ++std)
      if (dup2(tty, std) < 0) return 12;
    int bad = ModelQueryFails() ? 0 : 1;
    CISStringList names, drivers, ports;
    if (CSGetAllPrinters(&names, &drivers, &ports) != PerPrinterErrFailed) bad |= 2;
    return bad;
  });
  {
    const cstest::Watchdog watchdog(child.pid(), kHangSeconds);
    EXPECT_EQ(child.Wait(), 0) << "137: hung";
  }
  std::string shown;
  ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
  char chunk[512];
  ssize_t n;
  while ((n = read(master, chunk, sizeof chunk)) > 0)
    shown.append(chunk, static_cast<std::size_t>(n));
  EXPECT_EQ(shown, "") << "the query wrote to the terminal";
  close(slave);
  close(master);
}

// Schedulers that take the request and then hold the query: an answer trickled one
// byte at a time (slower and faster than any one read would wait), an upgrade to
// encryption never answered, a handshake never finished. Every query ends, with a
// failure, within one deadline for the whole query.
TEST_F(CupsStandInTest, StalledSchedulersFailWithinOneDeadline) {
  auto trickle = [](int intervalMs) {
    return [intervalMs](int fd) {
      std::string pending;
      Request request;
      if (!ReadRequest(fd, &pending, &request)) return;
      if (!WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nX-Pad: ")) return;
      while (WriteAll(fd, "a")) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    };
  };
  auto silentAfterRequest = [](int fd) {
    std::string pending;
    Request request;
    (void)ReadRequest(fd, &pending, &request);
    StallForever();
  };
  auto upgradeThenSilent = [](int fd) {
    std::string pending;
    Request request;
    if (ReadRequest(fd, &pending, &request))
      (void)WriteAll(fd,
                     "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                     "Upgrade: TLS/1.2,HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    StallForever();
  };
  auto takeHelloThenSilent = [](int fd) {
    char hello[4096];
    (void)recv(fd, hello, sizeof hello, 0);
    StallForever();
  };
  struct Case {
    const char* what;
    const char* encryption;
    std::function<void(int)> serve;
  } cases[] = {
      {"a byte every 2 s", "IfRequested", trickle(2000)},
      {"a byte every 0.2 s", "IfRequested", trickle(200)},
      {"required encryption, upgrade never answered", "Required", silentAfterRequest},
      {"required encryption, handshake never answered", "Required", upgradeThenSilent},
      {"encryption always, handshake never answered", "Always", takeHelloThenSilent},
  };
  // All at once: each case takes the whole deadline.
  std::vector<std::unique_ptr<StandIn>> standIns;
  std::vector<std::unique_ptr<cstest::Child>> children;
  std::vector<std::unique_ptr<cstest::Watchdog>> watchdogs;
  for (const Case& c : cases) {
    standIns.push_back(std::make_unique<StandIn>(c.serve));
    ASSERT_TRUE(standIns.back()->ok()) << c.what;
    cstest::ScopedEnv encryption("CUPS_ENCRYPTION", c.encryption);
    children.push_back(std::make_unique<cstest::Child>([] {
      // libcups reads CUPS_ENCRYPTION once per thread: a new thread sees this child's.
      bool failed = false;
      std::thread query([&failed] { failed = ModelQueryFails(); });
      query.join();
      return failed ? 0 : 1;
    }));
  }
  // Started once every process is forked: a fork while a watchdog thread is being made
  // could copy a lock that thread holds into the child.
  for (const auto& child : children)
    watchdogs.push_back(std::make_unique<cstest::Watchdog>(child->pid(), kHangSeconds));
  for (std::size_t i = 0; i < children.size(); ++i)
    EXPECT_EQ(children[i]->Wait(), 0) << cases[i].what << " (137: hung)";
  watchdogs.clear();
  // Last made, first gone: each puts back the CUPS_SERVER it found.
  while (!standIns.empty()) standIns.pop_back();
}

// A PPD far larger than a printer list may take in memory, and the peak resident size
// the whole process stays under while it reads one.
constexpr std::size_t kPpdBytes = 150u << 20;
constexpr long kPeakLimitKb = 96 * 1024;

// The IPP answer to CUPS-Get-Printers: the queues named.
std::string PrintersAnswer(const std::string& request, std::initializer_list<const char*> queues) {
  ipp_t* ipp = ippNew();
  ippSetVersion(ipp, 2, 0);
  ippSetStatusCode(ipp, IPP_STATUS_OK);
  int id = 1;
  if (request.size() >= 8)
    id = (static_cast<unsigned char>(request[4]) << 24) |
         (static_cast<unsigned char>(request[5]) << 16) |
         (static_cast<unsigned char>(request[6]) << 8) | static_cast<unsigned char>(request[7]);
  ippSetRequestId(ipp, id);
  ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
               "en");
  for (const char* queue : queues) {
    ippAddSeparator(ipp);
    ippAddString(ipp, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, queue);
    ippAddString(ipp, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-make-and-model", nullptr,
                 "Quartz Model 500");
    ippAddString(ipp, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, "usb://Quartz/Big");
  }
  std::string out;
  ippWriteIO(
      &out,
      [](void* ctx, ipp_uchar_t* data, size_t size) -> ssize_t {
        static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(data), size);
        return static_cast<ssize_t>(size);
      },
      1, nullptr, ipp);
  ippDelete(ipp);
  return out;
}

// The operation of an IPP request's body.
int Operation(const std::string& body) {
  return body.size() < 4
             ? 0
             : (static_cast<unsigned char>(body[2]) << 8) | static_cast<unsigned char>(body[3]);
}

// An HTTP answer carrying an IPP answer, then the rest (a PPD file) after it.
std::string IppHttpAnswer(const std::string& ipp, const std::string& rest = "",
                          std::size_t restLength = 0) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
         std::to_string(ipp.size() + std::max(rest.size(), restLength)) + "\r\n\r\n" + ipp + rest;
}

// A queue whose PPD is far larger than the memory a printer list may take: the list
// still names its driver, wherever in the PPD the driver's line stands, and the
// process's peak memory stays far below the PPD's size.
TEST_F(CupsStandInTest, HugePpdIsReadInBoundedMemory) {
  for (const bool lineFirst : {true, false}) {
    SCOPED_TRACE(lineFirst ? "driver line first" : "driver line last");
    StandIn standIn([lineFirst](int fd) {
      std::string pending;
      Request request;
      while (ReadRequest(fd, &pending, &request)) {
        if (request.line.rfind("POST ", 0) == 0 && Operation(request.body) != IPP_OP_CUPS_GET_PPD) {
          if (!WriteAll(fd, IppHttpAnswer(PrintersAnswer(request.body, {"big_q"})))) return;
        } else if (request.line.rfind("POST ", 0) == 0) {
          // CUPS-Get-PPD: the IPP answer, then the PPD.
          const std::string head = "*PPD-Adobe: \"4.3\"\n";
          const std::string driverLine = "*PCFileName: \"BIGDRV.PPD\"\n";
          std::string filler;
          while (filler.size() < (1u << 20)) filler += "*% filler of a very large PPD file\n";
          const std::size_t chunks = kPpdBytes / filler.size();
          const std::size_t total = head.size() + driverLine.size() + chunks * filler.size();
          if (!WriteAll(fd, IppHttpAnswer(PrintersAnswer(request.body, {}),
                                          head + (lineFirst ? driverLine : ""), total)))
            return;
          for (std::size_t i = 0; i < chunks; ++i)
            if (!WriteAll(fd, filler)) return;
          if (!lineFirst && !WriteAll(fd, driverLine)) return;
        } else if (!WriteAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) {
          return;
        }
      }
    });
    ASSERT_TRUE(standIn.ok());
    cstest::Child child([] {
      CISStringList names, drivers, ports;
      if (CSGetAllPrinters(&names, &drivers, &ports) != PerPrinterOk) return 1;
      if (drivers.Count() != 1 || std::string(drivers.Find(1)) != "BIGDRV") return 2;
      rusage usage{};
      if (getrusage(RUSAGE_SELF, &usage) != 0) return 3;
      std::fprintf(stderr, "peak resident: %ld KB\n", usage.ru_maxrss);
      return usage.ru_maxrss < kPeakLimitKb ? 0 : 4;
    });
    const cstest::Watchdog watchdog(child.pid(), kHangSeconds);
    EXPECT_EQ(child.Wait(), 0) << "1 failed, 2 wrong driver, 4 too much memory, 137 hung";
  }
}

// A scheduler on loopback TCP that answers the request for the first queue's PPD with
// a 404 page (a scheduler that does not know the operation's path). With
// connections taken, the second queue's driver is read on a new connection; with the
// listening queue full from then on, connecting again ends by the query's deadline,
// not by libcups' own 30 s (libcups connects again by itself after an error answer).
TEST_F(CupsStandInTest, ConnectingAgainAfterErrorAnswerKeepsTheDeadline) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "no connection taken after the 404" : "connections taken");
    LoopbackListener loopback;
    ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(&loopback));
    const int listener = loopback.fd;
    const sockaddr_in addr = loopback.addr;
    const cstest::ScopedEnv cupsServer("CUPS_SERVER", loopback.server.c_str());
    cstest::Child standIn([listener, addr, full] {
      for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return 1;
        std::string pending;
        Request request;
        while (ReadRequest(fd, &pending, &request)) {
          std::string answer;
          const bool post = request.line.rfind("POST ", 0) == 0;
          if (post && Operation(request.body) != IPP_OP_CUPS_GET_PPD) {
            answer = IppHttpAnswer(PrintersAnswer(request.body, {"raw_q", "ppd_q"}));
          } else if (post && request.body.find("/ppd_q") != std::string::npos) {
            answer = IppHttpAnswer(PrintersAnswer(request.body, {}),
                                   "*PPD-Adobe: \"4.3\"\n*PCFileName: \"QZDRV.PPD\"\n");
          } else {
            // Never taken: the first fills the listening queue, the second waits behind.
            for (int i = 0; full && i < 2; ++i) {
              const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
              (void)connect(blocker, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
            }
            answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nNot found\n";
          }
          if (!WriteAll(fd, answer)) break;
        }
        close(fd);
        if (full) StallForever();
      }
    });
    close(listener);
    cstest::Child query([full] {
      CISStringList names, drivers, ports;
      const PerPrinterErr r = CSGetAllPrinters(&names, &drivers, &ports);
      if (full) return r == PerPrinterErrFailed ? 0 : 1;
      if (r != PerPrinterOk || drivers.Count() != 2) return 2;
      return std::string(drivers.Find(1)).empty() && std::string(drivers.Find(2)) == "QZDRV" ? 0
                                                                                             : 3;
    });
    // Well past the deadline, well short of libcups' own connect timeout.
    const cstest::Watchdog watchdog(query.pid(),
                                    static_cast<int>(cslib::port::kCupsQuerySeconds) + 10);
    EXPECT_EQ(query.Wait(), 0) << "1: listed, 2: not listed, 3: wrong drivers, 137: kept past "
                                  "the deadline";
  }
}

// The bytes of an IPP message, which is deleted.
std::string IppBytes(ipp_t* ipp) {
  std::string out;
  ippWriteIO(
      &out,
      [](void* ctx, ipp_uchar_t* data, size_t size) -> ssize_t {
        static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(data), size);
        return static_cast<ssize_t>(size);
      },
      1, nullptr, ipp);
  ippDelete(ipp);
  return out;
}

// An IPP answer: status, and for each queue its name, "Model <name>" and
// "usb://Quartz/<name>".
std::string QueuesAnswer(ipp_status_t status, const std::vector<std::string>& queues = {}) {
  ipp_t* ipp = ippNew();
  ippSetVersion(ipp, 2, 0);
  ippSetStatusCode(ipp, status);
  ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  for (const std::string& name : queues) {
    ippAddSeparator(ipp);
    ippAddString(ipp, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, name.c_str());
    ippAddString(ipp, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-make-and-model", nullptr,
                 ("Model " + name).c_str());
    ippAddString(ipp, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr,
                 ("usb://Quartz/" + name).c_str());
  }
  return IppBytes(ipp);
}

// A list of more queues than a string list holds, every other one with a PPD: every
// queue is listed with its driver and model over one connection, whether the scheduler
// says "no PPD" inside its answer (CUPS-Get-PPD) or, not knowing that operation, is
// asked by path and answers 404 (after which a new connection is due).
TEST_F(CupsStandInTest, EveryQueueIsListedInOneQuery) {
  constexpr int kQueues = 300;
  std::vector<std::string> names;
  for (int i = 0; i < kQueues; ++i) names.push_back("q" + std::to_string(i));
  for (const bool knowsGetPpd : {true, false}) {
    SCOPED_TRACE(knowsGetPpd ? "CUPS-Get-PPD" : "PPDs by path");
    cstest::TempDir counts;
    const std::string connections = counts.File("connections");
    StandIn standIn([knowsGetPpd, connections, names](int fd) {
      cstest::WriteFile(connections, cstest::ReadFile(connections) + "+");
      std::string pending;
      Request request;
      while (ReadRequest(fd, &pending, &request)) {
        const bool post = request.line.rfind("POST ", 0) == 0;
        // The queue asked for, from the printer-uri or the path; odd numbers have a PPD
        // naming the driver D<number>.
        const std::string& where = post ? request.body : request.line;
        const std::size_t at = where.find("/printers/q");
        const int number = at == std::string::npos ? -1 : std::atoi(where.c_str() + at + 11);
        const std::string ppd =
            "*PPD-Adobe: \"4.3\"\n*PCFileName: \"D" + std::to_string(number) + ".PPD\"\n";
        std::string answer;
        if (post && Operation(request.body) != IPP_OP_CUPS_GET_PPD)
          answer = IppHttpAnswer(QueuesAnswer(IPP_STATUS_OK, names));
        else if (post && !knowsGetPpd)
          answer = IppHttpAnswer(QueuesAnswer(IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED));
        else if (post)
          answer = number % 2 == 1 ? IppHttpAnswer(QueuesAnswer(IPP_STATUS_OK), ppd)
                                   : IppHttpAnswer(QueuesAnswer(IPP_STATUS_ERROR_NOT_FOUND));
        else if (number % 2 == 1)
          answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                   std::to_string(ppd.size()) + "\r\n\r\n" + ppd;
        else
          answer = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        if (!WriteAll(fd, answer)) return;
      }
    });
    ASSERT_TRUE(standIn.ok());
    cstest::Child child([] {
      struct Seen {
        int count = 0;
        bool right = true;
      } seen;
      const PerPrinterErr r = CSForEachPrinter(
          [](const char* name, const char* driver, const char* ports, const char* model,
             void* context) {
            auto* s = static_cast<Seen*>(context);
            const int i = s->count++;
            const std::string want = "q" + std::to_string(i);
            s->right = s->right && name == want &&
                       std::string(driver) == (i % 2 ? "D" + std::to_string(i) : "") &&
                       std::string(ports) == "usb://Quartz/" + want &&
                       std::string(model) == "Model " + want;
            return 0;
          },
          &seen);
      if (r != PerPrinterOk) return 1;
      return seen.count == kQueues && seen.right ? 0 : 2;
    });
    const cstest::Watchdog watchdog(child.pid(), kHangSeconds);
    EXPECT_EQ(child.Wait(), 0) << "1 failed, 2 listed wrongly, 137 hung";
    const std::size_t made = cstest::ReadFile(connections).size();
    // By path, each queue without a PPD is a 404, after which a new connection is due.
    EXPECT_EQ(made, knowsGetPpd ? 1u : 1u + kQueues / 2);
  }
}

// How the scheduler answers CUPS-Get-PPD for the one queue "q1", and what the printer
// list must then be. A queue whose PPD lives on another scheduler (a remote queue: the
// answer is cups-see-other) has no PPD here, as by path: it is listed without a driver.
// An answer that cannot be read, or one cut short before the driver line, is no answer:
// the whole list fails rather than name a queue without its driver.
TEST_F(CupsStandInTest, OddAnswersToThePpdRequestAreNoPpdOrNoAnswer) {
  const std::string cutPpd = "*PPD-Adobe: \"4.3\"\n*PCFil";
  struct Case {
    const char* what;
    std::string answer;  // to CUPS-Get-PPD
    bool listed;         // else the list fails
  } cases[] = {
      {"remote queue (cups-see-other)", IppHttpAnswer(QueuesAnswer(IPP_STATUS_CUPS_SEE_OTHER)),
       true},
      {"scheduler busy", IppHttpAnswer(QueuesAnswer(IPP_STATUS_ERROR_BUSY)), false},
      {"not IPP",
       "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: 7\r\n\r\ngarbage",
       false},
      {"PPD cut before its driver line",
       IppHttpAnswer(QueuesAnswer(IPP_STATUS_OK), cutPpd, cutPpd.size() + 100), false},
      {"HTTP redirect",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = c.answer;
    StandIn standIn([answer](int fd) {
      std::string pending;
      Request request;
      while (ReadRequest(fd, &pending, &request)) {
        const bool post = request.line.rfind("POST ", 0) == 0;
        std::string reply;
        if (post && Operation(request.body) != IPP_OP_CUPS_GET_PPD)
          reply = IppHttpAnswer(QueuesAnswer(IPP_STATUS_OK, {"q1"}));
        else if (post)
          reply = answer;
        else
          reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        // An answer cut short ends the connection.
        if (!WriteAll(fd, reply) || reply.find("PCFil") != std::string::npos) return;
      }
    });
    ASSERT_TRUE(standIn.ok());
    const bool listed = c.listed;
    cstest::Child child([listed] {
      CISStringList names, drivers, ports;
      const PerPrinterErr r = CSGetAllPrinters(&names, &drivers, &ports);
      if (!listed) return r == PerPrinterErrFailed && names.Count() == 0 ? 0 : 1;
      if (r != PerPrinterOk || names.Count() != 1) return 2;
      return std::string(names.Find(1)) == "q1" && std::string(drivers.Find(1)).empty() &&
                     std::string(ports.Find(1)) == "usb://Quartz/q1"
                 ? 0
                 : 3;
    });
    const cstest::Watchdog watchdog(child.pid(), kHangSeconds);
    EXPECT_EQ(child.Wait(), 0) << "1 listed, 2 not listed, 3 listed wrongly, 137 hung";
  }
}

// A scheduler on loopback TCP that answers the PPD request with "426 Upgrade
// Required" and takes no connection after it (its listening queue full): the query
// must not connect again on libcups' own 30 s, it ends with a failure by its deadline.
TEST_F(CupsStandInTest, AnUpgradeDemandedForThePpdRequestKeepsTheDeadline) {
  LoopbackListener loopback;
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(&loopback));
  const int listener = loopback.fd;
  const sockaddr_in addr = loopback.addr;
  const cstest::ScopedEnv cupsServer("CUPS_SERVER", loopback.server.c_str());
  cstest::Child standIn([listener, addr] {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return 1;
    std::string pending;
    Request request;
    while (ReadRequest(fd, &pending, &request)) {
      if (Operation(request.body) != IPP_OP_CUPS_GET_PPD) {
        if (!WriteAll(fd, IppHttpAnswer(QueuesAnswer(IPP_STATUS_OK, {"q1"})))) break;
        continue;
      }
      // Never taken: the first fills the listening queue, the second waits behind.
      for (int i = 0; i < 2; ++i) {
        const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)connect(blocker, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      }
      (void)WriteAll(fd,
                     "HTTP/1.1 426 Upgrade Required\r\nConnection: Upgrade\r\n"
                     "Upgrade: TLS/1.2,HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
      break;
    }
    StallForever();
    return 0;
  });
  close(listener);
  cstest::Child query([] {
    CISStringList names, drivers, ports;
    return CSGetAllPrinters(&names, &drivers, &ports) == PerPrinterErrFailed ? 0 : 1;
  });
  const cstest::Watchdog watchdog(query.pid(),
                                  static_cast<int>(cslib::port::kCupsQuerySeconds) + 10);
  EXPECT_EQ(query.Wait(), 0) << "1: listed, 137: kept past the deadline";
}

}  // namespace
