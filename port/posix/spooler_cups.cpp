// The CUPS scheduler behind the spooler and the printer list: queues, their model and
// device URI come from one CUPS-Get-Printers request, the driver from the queue's PPD.
// Every libcups call of the library is here. Nothing is written: no files, no options.
// Each query runs under one deadline and never asks anyone for a password.
#include <cups/cups.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "port/devices.h"
#include "port/posix/fd.h"
#include "port/spooler.h"

namespace cslib::port {
namespace {

struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct AddrListFree {
  void operator()(http_addrlist_t* list) const { httpAddrFreeList(list); }
};
using AddrList = std::unique_ptr<http_addrlist_t, AddrListFree>;

struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

using Clock = std::chrono::steady_clock;

// How long one wait for the scheduler lasts before the query's deadline is looked at
// again: the longest a silent scheduler keeps a query past its deadline.
constexpr double kWaitSliceSeconds = 0.5;
// What is read of an answer left unfinished before the connection is made afresh
// instead (a PPD beyond its driver line, a 404 page).
constexpr std::size_t kDrainBytes = std::size_t{64} * 1024;
// The part of one PPD line kept for reading: PPD lines are at most 255 characters.
constexpr std::size_t kPpdLineRoom = 4096;

bool SameTextNoCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// libcups' default asks on the terminal and waits for an answer, which a driver host
// never gives: a scheduler that wants a password gets none, and the query fails.
const char* NoPassword(const char*, http_t*, const char*, const char*, void*) {
  return nullptr;
}

// The calling thread's password callback (libcups keeps one per thread) for the
// query's life; libcups' default again afterwards, as there is no reading what it was.
class NoPasswordScope {
 public:
  NoPasswordScope() { cupsSetPasswordCB2(NoPassword, nullptr); }
  ~NoPasswordScope() { cupsSetPasswordCB2(nullptr, nullptr); }
  NoPasswordScope(const NoPasswordScope&) = delete;
  NoPasswordScope& operator=(const NoPasswordScope&) = delete;
};

// At the query's deadline, shuts down the socket the connection reads, so that a read
// blocked in libcups ends however the scheduler trickles its bytes (a wait's timeout
// restarts at every byte). It acts on a duplicate of its own, as libcups may close its
// descriptor and the number be reused by anyone.
class SocketCutoff {
 public:
  explicit SocketCutoff(Clock::time_point deadline) : deadline_(deadline) {}
  ~SocketCutoff() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  SocketCutoff(const SocketCutoff&) = delete;
  SocketCutoff& operator=(const SocketCutoff&) = delete;

  // False when no thread could be made.
  bool Start() {
    try {
      thread_ = std::thread([this] { Run(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Makes fd, the connection's socket now, the one cut at the deadline (at once when
  // the deadline has passed). False when it cannot be watched.
  bool Watch(int fd) noexcept {
    struct stat now {};
    if (fd < 0 || fstat(fd, &now) != 0) return false;
    try {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (socket_.ok() && now.st_dev == watched_.st_dev && now.st_ino == watched_.st_ino)
        return true;
      socket_.Reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (!socket_.ok()) return false;
      watched_ = now;
      if (cut_) (void)shutdown(socket_.get(), SHUT_RDWR);
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_until(lock, deadline_, [this] { return stopping_; })) return;
    cut_ = true;
    if (socket_.ok()) (void)shutdown(socket_.get(), SHUT_RDWR);
  }

  const Clock::time_point deadline_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool cut_ = false;
  Fd socket_;
  struct stat watched_ {};
  std::thread thread_;
};

// One query to the scheduler: its connection and the one deadline, kCupsQuerySeconds
// from the start, that bounds everything it does (connecting, the encryption handshake,
// every request and answer). Once the deadline has passed every step fails.
class Session {
 public:
  Session()
      : deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(kCupsQuerySeconds))),
        cutoff_(deadline_) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects to the scheduler; false when it cannot be reached in time.
  bool Open();
  // Makes the connection fit for the next request: connected afresh when the last
  // answer closed it, was left unread or was an error. False when that fails or time
  // is up.
  bool Ready();
  // Reads what is left of the current answer, up to kDrainBytes; past that the
  // connection is made afresh for the next request instead.
  void Finish();
  http_t* http() const { return http_.get(); }
  bool Expired() const { return Clock::now() >= deadline_; }

 private:
  bool Connect();
  static int OnWait(http_t* http, void* data);

  NoPasswordScope password_;
  const Clock::time_point deadline_;
  SocketCutoff cutoff_;
  std::string host_;
  int port_ = 0;
  http_encryption_t encryption_ = HTTP_ENCRYPTION_IF_REQUESTED;
  // Looked up once: every connection of the query goes to the same addresses.
  AddrList addresses_;
  Http http_;
  bool unfinished_ = false;
};

// The scheduler: $CUPS_SERVER, read afresh here ("/path/to/socket", "host" or
// "host:port"; a "/version=..." suffix ignored), as every CSLIB_ setting is: libcups
// would keep the first one it saw for the thread's life. Without it libcups chooses (a
// host's cupsSetServer, client.conf, the machine's scheduler), and its choice is left
// as the host set it.
void SchedulerAddress(std::string* host, int* port) {
  *port = ippPort();
  const char* env = std::getenv("CUPS_SERVER");
  if (!env || !*env) {
    *host = cupsServer();
    return;
  }
  *host = env;
  const std::size_t version = host->find("/version=");
  if (version != std::string::npos) host->erase(version);
  const std::size_t colon = host->rfind(':');
  if ((*host)[0] != '/' && colon != std::string::npos && colon + 1 < host->size() &&
      host->find_first_not_of("0123456789", colon + 1) == std::string::npos &&
      host->find(']', colon) == std::string::npos) {
    const long number = std::strtol(host->c_str() + colon + 1, nullptr, 10);
    if (number > 0 && number <= 65535) *port = static_cast<int>(number);
    host->erase(colon);
  }
}

bool Session::Open() {
  SchedulerAddress(&host_, &port_);
  encryption_ = cupsEncryption();
  if (!cutoff_.Start()) return false;
  addresses_.reset(httpAddrGetList(host_.c_str(), AF_UNSPEC, std::to_string(port_).c_str()));
  return addresses_ && Connect();
}

// Each connection is a new connection object: one that has had an error answer would
// have libcups connect again before its next request, bounded by its own 30 s and not
// by the deadline, and nothing takes that answer's status off it.
bool Session::Connect() {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  const int ms = static_cast<int>(std::min<long long>(kCupsConnectMs, left.count()));
  if (ms <= 0) return false;
  std::string auth;
  if (http_ && httpGetAuthString(http_.get())) auth = httpGetAuthString(http_.get());
  http_.reset();
  unfinished_ = false;
  // Made unconnected (no time to connect), so that the wait bound is in place before
  // connecting does the encryption handshake.
  http_.reset(
      httpConnect2(host_.c_str(), port_, addresses_.get(), AF_UNSPEC, encryption_, 1, 0, nullptr));
  if (!http_) return false;
  httpSetTimeout(http_.get(), kWaitSliceSeconds, OnWait, this);
  // What libcups settled with the scheduler (its local certificate) goes on being sent.
  if (!auth.empty()) {
    const std::size_t space = auth.find(' ');
    httpSetAuthString(http_.get(), auth.substr(0, space).c_str(),
                      space == std::string::npos ? nullptr : auth.c_str() + space + 1);
  }
  if (httpReconnect2(http_.get(), ms, nullptr) != 0) return false;
  return cutoff_.Watch(httpGetFd(http_.get())) && !Expired();
}

bool Session::Ready() {
  if (Expired() || !http_) return false;
  http_t* http = http_.get();
  const char* connection = httpGetField(http, HTTP_FIELD_CONNECTION);
  const http_status_t last = httpGetStatus(http);
  if (unfinished_ || httpGetFd(http) < 0 || last == HTTP_STATUS_ERROR ||
      last >= HTTP_STATUS_BAD_REQUEST || (connection && SameTextNoCase(connection, "close")))
    return Connect();
  return cutoff_.Watch(httpGetFd(http));
}

void Session::Finish() {
  http_t* http = http_.get();
  char chunk[8192];
  std::size_t drained = 0;
  while (httpGetState(http) != HTTP_STATE_WAITING && drained < kDrainBytes) {
    const ssize_t n = httpRead2(http, chunk, sizeof chunk);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  if (httpGetState(http) != HTTP_STATE_WAITING) unfinished_ = true;
}

int Session::OnWait(http_t* http, void* data) {
  auto* session = static_cast<Session*>(data);
  // libcups may have connected again on its own: the cut follows the new socket.
  return session->cutoff_.Watch(httpGetFd(http)) && !session->Expired() ? 1 : 0;
}

struct Queue {
  std::string name;
  std::string model;
  std::string deviceUri;
};

SpoolerAnswer GetQueues(Session& session, std::vector<Queue>* queues) {
  queues->clear();
  if (!session.Ready()) return SpoolerAnswer::kCouldNotAsk;
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  if (!request) return SpoolerAnswer::kCouldNotAsk;
  static const char* const kWanted[] = {"printer-name", "printer-make-and-model", "device-uri"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof kWanted / sizeof kWanted[0]), nullptr, kWanted);
  const Ipp response(cupsDoRequest(session.http(), request, "/"));  // frees the request
  if (!response) return SpoolerAnswer::kCouldNotAsk;
  const ipp_status_t status = ippGetStatusCode(response.get());
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return SpoolerAnswer::kFound;  // no queue at all
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) return SpoolerAnswer::kCouldNotAsk;
  Queue queue;
  bool inPrinter = false;
  auto finish = [&] {
    if (inPrinter && !queue.name.empty()) queues->push_back(queue);
    queue = Queue();
    inPrinter = false;
  };
  for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a;
       a = ippNextAttribute(response.get())) {
    const char* name = ippGetName(a);
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER || !name) {
      finish();  // a separator or another group ends the printer before it
      continue;
    }
    inPrinter = true;
    const char* text = ippGetString(a, 0, nullptr);
    if (!text) continue;
    const std::string_view n(name);
    if (n == "printer-name")
      queue.name = text;
    else if (n == "printer-make-and-model")
      queue.model = text;
    else if (n == "device-uri")
      queue.deviceUri = text;
  }
  finish();
  return SpoolerAnswer::kFound;
}

// The queue CUPS would take for name: queue names match without regard to ASCII case.
const Queue* FindQueue(const std::vector<Queue>& queues, std::string_view name) {
  for (const Queue& q : queues)
    if (SameTextNoCase(q.name, name)) return &q;
  return nullptr;
}

// Whether CUPS knows instance of queue (lpoptions, the user's and the machine's).
SpoolerAnswer HasInstance(Session& session, const std::string& queue, const std::string& instance) {
  if (!session.Ready()) return SpoolerAnswer::kCouldNotAsk;
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(session.http(), &dests);
  const bool found = cupsGetDest(queue.c_str(), instance.c_str(), count, dests) != nullptr;
  cupsFreeDests(count, dests);
  if (found) return SpoolerAnswer::kFound;
  return cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE ? SpoolerAnswer::kCouldNotAsk
                                                         : SpoolerAnswer::kNotThere;
}

std::string Escaped(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      (void)std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Whether line is the PPD's *PCFileName line; if so, *driver is the base name of the
// file it names, upper case, without its extension (empty when it names none).
bool IsDriverLine(std::string_view line, std::string* driver) {
  constexpr std::string_view kKey = "*PCFileName:";
  if (line.compare(0, kKey.size(), kKey) != 0) return false;
  const std::size_t open = line.find('"');
  const std::size_t close = open == std::string_view::npos ? open : line.find('"', open + 1);
  if (close == std::string_view::npos) return true;
  std::string_view file = line.substr(open + 1, close - open - 1);
  const std::size_t slash = file.find_last_of("/\\");
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  const std::size_t dot = file.rfind('.');
  if (dot != std::string_view::npos) file = file.substr(0, dot);
  for (char c : file) {
    // A comma would end the driver field of the devices value early.
    if (c == ',') c = '_';
    *driver += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return true;
}

// The line ends (CR or LF) of a block, in order, found with one memchr pass for each
// character, as a PPD may end its lines with either.
class LineEnds {
 public:
  LineEnds(const char* start, const char* stop)
      : stop_(stop), lf_(Search(start, '\n')), cr_(Search(start, '\r')) {}
  // The first line end at or after at, or null.
  const char* Next(const char* at) {
    if (lf_ < at) lf_ = Search(at, '\n');
    if (cr_ < at) cr_ = Search(at, '\r');
    const char* end = std::min(lf_, cr_);
    return end == stop_ ? nullptr : end;
  }

 private:
  // The first c at or after at; stop_ when there is none.
  const char* Search(const char* at, char c) const {
    const void* found = std::memchr(at, c, static_cast<std::size_t>(stop_ - at));
    return found ? static_cast<const char*>(found) : stop_;
  }

  const char* const stop_;
  const char* lf_;
  const char* cr_;
};

// Reads the PPD the current answer carries, as it comes, up to its driver line (see
// IsDriverLine), holding one line at a time: a PPD may be any size.
SpoolerAnswer ReadDriver(Session& session, std::string* driver) {
  http_t* http = session.http();
  std::string line;
  char chunk[8192];
  for (;;) {
    if (session.Expired()) return SpoolerAnswer::kCouldNotAsk;
    const ssize_t n = httpRead2(http, chunk, sizeof chunk);
    if (n < 0) return SpoolerAnswer::kCouldNotAsk;
    if (n == 0) {
      // Ended before its length: the scheduler went away, or the deadline cut it.
      if (httpGetState(http) != HTTP_STATE_WAITING) return SpoolerAnswer::kCouldNotAsk;
      (void)IsDriverLine(line, driver);
      return SpoolerAnswer::kFound;
    }
    const char* at = chunk;
    const char* const stop = chunk + n;
    LineEnds ends(at, stop);
    for (;;) {
      const char* end = ends.Next(at);
      const std::size_t room = kPpdLineRoom - std::min(line.size(), kPpdLineRoom);
      line.append(at, std::min(static_cast<std::size_t>((end ? end : stop) - at), room));
      if (!end) break;
      if (IsDriverLine(line, driver)) {
        session.Finish();
        return SpoolerAnswer::kFound;
      }
      line.clear();
      at = end + 1;
    }
  }
}

// The queue's PPD by HTTP, for a scheduler that does not know CUPS-Get-PPD. A queue
// without a PPD is a 404 answer, after which the connection is made afresh.
SpoolerAnswer GetDriverByPath(Session& session, const std::string& queue, std::string* driver) {
  if (!session.Ready()) return SpoolerAnswer::kCouldNotAsk;
  http_t* http = session.http();
  const std::string resource = "/printers/" + Escaped(queue) + ".ppd";
  // The fields of the last answer would go out with the request.
  httpClearFields(http);
  if (const char* auth = httpGetAuthString(http))
    httpSetField(http, HTTP_FIELD_AUTHORIZATION, auth);
  if (httpGet(http, resource.c_str()) != 0) return SpoolerAnswer::kCouldNotAsk;
  http_status_t status;
  do {
    status = httpUpdate(http);
  } while (status == HTTP_STATUS_CONTINUE);
  if (status != HTTP_STATUS_OK) {
    session.Finish();
    // A 401 too is no answer: nobody is asked for a password.
    return status == HTTP_STATUS_NOT_FOUND ? SpoolerAnswer::kFound : SpoolerAnswer::kCouldNotAsk;
  }
  return ReadDriver(session, driver);
}

// The driver of a queue's PPD (see IsDriverLine); empty when the queue has no PPD or
// the PPD names no file. Asked with CUPS-Get-PPD, whose answer says "no PPD" inside a
// successful HTTP answer: the connection stays open for the next queue, where an HTTP
// 404 would close it. A scheduler that does not know the operation is asked by path.
SpoolerAnswer GetDriver(Session& session, const std::string& queue, std::string* driver) {
  driver->clear();
  if (!session.Ready()) return SpoolerAnswer::kCouldNotAsk;
  http_t* http = session.http();
  const Ipp request(ippNewRequest(IPP_OP_CUPS_GET_PPD));
  if (!request) return SpoolerAnswer::kCouldNotAsk;
  const std::string uri = "ipp://localhost/printers/" + Escaped(queue);
  if (!ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                    uri.c_str()))
    return SpoolerAnswer::kCouldNotAsk;
  // Sent and read by hand, as a PPD asked by path is: libcups' own request calls
  // connect again by themselves after some answers (an upgrade demanded), bounded by
  // their own 30 s and not by the query's deadline.
  httpClearFields(http);
  if (const char* auth = httpGetAuthString(http))
    httpSetField(http, HTTP_FIELD_AUTHORIZATION, auth);
  httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
  httpSetLength(http, ippLength(request.get()));
  if (httpPost(http, "/") != 0) return SpoolerAnswer::kCouldNotAsk;
  ipp_state_t written;
  do {
    written = ippWrite(http, request.get());
  } while (written != IPP_STATE_DATA && written != IPP_STATE_ERROR);
  if (written == IPP_STATE_ERROR) return SpoolerAnswer::kCouldNotAsk;
  http_status_t answered;
  do {
    answered = httpUpdate(http);
  } while (answered == HTTP_STATUS_CONTINUE);
  if (answered != HTTP_STATUS_OK) {
    session.Finish();
    // An HTTP 404 is a scheduler that has nothing at that path: no PPD, as by path. A
    // 401 too is no answer: nobody is asked for a password.
    return answered == HTTP_STATUS_NOT_FOUND ? SpoolerAnswer::kFound : SpoolerAnswer::kCouldNotAsk;
  }
  const Ipp response(ippNew());
  if (!response || ippRead(http, response.get()) != IPP_STATE_DATA)
    return SpoolerAnswer::kCouldNotAsk;
  const ipp_status_t status = ippGetStatusCode(response.get());
  if (status == IPP_STATUS_ERROR_NOT_FOUND) {
    session.Finish();
    return SpoolerAnswer::kFound;
  }
  // A queue whose PPD another scheduler keeps (a remote queue) is sent there: its PPD
  // is asked by path, as before there was the operation, which has none here for it.
  if (status == IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED ||
      status == IPP_STATUS_REDIRECTION_OTHER_SITE || status == IPP_STATUS_CUPS_SEE_OTHER) {
    session.Finish();
    return GetDriverByPath(session, queue, driver);
  }
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    session.Finish();
    return SpoolerAnswer::kCouldNotAsk;
  }
  return ReadDriver(session, driver);
}

class CupsPrinter : public SpoolerPrinter {
 public:
  explicit CupsPrinter(std::string model) : model_(std::move(model)) {}

  SpoolerAnswer ReadData(const char* name, char* buffer, std::size_t size) override {
    if (!name || !buffer || size == 0) return SpoolerAnswer::kNotThere;
    const std::string_view wanted("printer model name");
    const std::string_view asked(name);
    if (asked.size() != wanted.size()) return SpoolerAnswer::kNotThere;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const char c = asked[i] >= 'A' && asked[i] <= 'Z' ? char(asked[i] - 'A' + 'a') : asked[i];
      if (c != wanted[i]) return SpoolerAnswer::kNotThere;
    }
    if (model_.size() >= size) return SpoolerAnswer::kNotThere;
    model_.copy(buffer, model_.size());
    buffer[model_.size()] = '\0';
    return SpoolerAnswer::kFound;
  }

 private:
  std::string model_;
};

class CupsSpoolerImpl : public Spooler {
 public:
  SpoolerAnswer OpenPrinter(const char* name, std::unique_ptr<SpoolerPrinter>* printer) override {
    printer->reset();
    if (!name || !*name) return SpoolerAnswer::kNotThere;
    try {
      const std::string asked(name);
      const std::size_t slash = asked.find('/');
      const std::string queueName = asked.substr(0, slash);
      Session session;
      if (!session.Open()) return SpoolerAnswer::kCouldNotAsk;
      std::vector<Queue> queues;
      SpoolerAnswer answer = GetQueues(session, &queues);
      if (answer != SpoolerAnswer::kFound) return answer;
      const Queue* queue = FindQueue(queues, queueName);
      if (!queue) return SpoolerAnswer::kNotThere;
      if (slash != std::string::npos) {
        answer = HasInstance(session, queue->name, asked.substr(slash + 1));
        if (answer != SpoolerAnswer::kFound) return answer;
      }
      printer->reset(new (std::nothrow) CupsPrinter(queue->model));
      return *printer ? SpoolerAnswer::kFound : SpoolerAnswer::kCouldNotAsk;
    } catch (const std::bad_alloc&) {
      return SpoolerAnswer::kCouldNotAsk;
    }
  }
};

class CupsDevicesImpl : public Devices {
 public:
  SpoolerAnswer List(std::vector<DeviceEntry>* entries) override {
    entries->clear();
    try {
      Session session;
      if (!session.Open()) return SpoolerAnswer::kCouldNotAsk;
      std::vector<Queue> queues;
      SpoolerAnswer answer = GetQueues(session, &queues);
      for (const Queue& q : queues) {
        if (answer != SpoolerAnswer::kFound) break;
        std::string driver;
        answer = GetDriver(session, q.name, &driver);
        entries->push_back(DeviceEntry{q.name, driver + "," + CupsPortText(q.deviceUri), q.model});
      }
      if (answer != SpoolerAnswer::kFound) entries->clear();
      return answer;
    } catch (const std::bad_alloc&) {
      entries->clear();
      return SpoolerAnswer::kCouldNotAsk;
    }
  }

  SpoolerAnswer PortOf(const char* name, std::string* port) override {
    port->clear();
    if (!name || !*name) return SpoolerAnswer::kNotThere;
    try {
      Session session;
      if (!session.Open()) return SpoolerAnswer::kCouldNotAsk;
      std::vector<Queue> queues;
      const SpoolerAnswer answer = GetQueues(session, &queues);
      if (answer != SpoolerAnswer::kFound) return answer;
      const std::string asked(name);
      const Queue* queue = FindQueue(queues, asked.substr(0, asked.find('/')));
      if (!queue || queue->deviceUri.empty()) return SpoolerAnswer::kNotThere;
      *port = CupsPortText(queue->deviceUri);
      return SpoolerAnswer::kFound;
    } catch (const std::bad_alloc&) {
      return SpoolerAnswer::kCouldNotAsk;
    }
  }

  // The queues' printer-make-and-model, as CupsSpooler() reads it.
  Spooler* ModelSource() override;
};

// A namespace-scope object, built before any call can reach it: a function's static
// would be built by a once-only initialisation, which a fork in another thread could
// leave in progress in the child for ever.
CupsSpoolerImpl cups_spooler;
CupsDevicesImpl cups_devices;

Spooler* CupsDevicesImpl::ModelSource() {
  return &cups_spooler;
}

std::uint32_t Fnv1a(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

}  // namespace

std::string CupsPortText(const std::string& deviceUri) {
  std::string_view uri(deviceUri);
  std::string out;
  // The user name and password of scheme://user:password@host/ stay out.
  const std::size_t scheme = uri.find("://");
  if (scheme != std::string_view::npos) {
    const std::size_t hostStart = scheme + 3;
    const std::size_t hostEnd = uri.find_first_of("/?#", hostStart);
    const std::size_t at = uri.rfind('@', hostEnd == std::string_view::npos ? uri.size() : hostEnd);
    if (at != std::string_view::npos && at >= hostStart) {
      out.append(uri.substr(0, hostStart));
      uri.remove_prefix(at + 1);
    }
  }
  for (const char ch : uri) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c >= 0x7F || c == ',' || c == '\\' || c == '[' || c == ']') {
      char hex[4];
      (void)std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  constexpr std::size_t kLimit = 127;
  constexpr std::size_t kKept = 118;
  if (out.size() > kLimit) {
    char tail[10];
    (void)std::snprintf(tail, sizeof tail, "~%08X", static_cast<unsigned>(Fnv1a(out)));
    out.resize(kKept);
    out += tail;
  }
  return out;
}

Spooler& CupsSpooler() {
  return cups_spooler;
}

Devices& CupsDevices() {
  return cups_devices;
}

}  // namespace cslib::port
