// The private scheduler of the CUPS tests: configuration written into a temporary
// directory, cupsd run in the foreground as a child, stub backends so that device URIs
// of every scheme are accepted while nothing is ever sent to a device.
#include "support/cupsd.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/child.h"

namespace cstest {
namespace {

// Fixed install paths. The constructor checks only cupsd and lpadmin, and runs the setup script
// when either is missing; a missing lpoptions shows up as status 127 from Lpoptions, through Run's
// failed exec.
constexpr char kCupsd[] = "/usr/sbin/cupsd";
constexpr char kLpadmin[] = "/usr/sbin/lpadmin";
constexpr char kLpoptions[] = "/usr/bin/lpoptions";

bool Executable(const char* path) {
  return access(path, X_OK) == 0;
}

// Runs argv with its output appended to log; the exit status (255 when it cannot run).
int Run(const std::vector<std::string>& argv, const std::string& log) {
  // Flushed before fork so that output still buffered in this process is not written a second time
  // by the child's copy of the buffers.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return 255;
  if (pid == 0) {
    // The child appends both stdout and stderr to the log; if the log cannot be opened, the child
    // keeps the parent's streams.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // argv[0] is both the program path and its name, and execv does not search PATH, so callers
    // pass absolute paths.
    execv(args[0], args.data());
    // _exit rather than exit, so the forked copy runs none of the test program's atexit handlers
    // or static destructors; the caller sees 127.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal is reported as 128 plus its number, for example 137 for SIGKILL
  // (9).
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Readiness probe: true only while something accepts connections on the Unix socket at path. The
// test socket is closed again at once, and a path longer than sun_path is cut short by snprintf.
bool Accepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Name of the effective group, written as SystemGroup; "root" when the group database has no entry
// for it.
std::string GroupName() {
  const group* g = getgrgid(getegid());
  return g ? g->gr_name : "root";
}

}  // namespace

// Each failing step sets error_ and returns, so the later steps never run; the destructor's Stop
// acts only if a scheduler was started.
PrivateCupsd::PrivateCupsd() : socket_(dir_.File("cups.sock")) {
  if (!Executable(kCupsd) || !Executable(kLpadmin)) {
    Run({"/bin/sh", CSLIB_SOURCE_DIR "/scripts/setup.sh"}, dir_.File("setup.log"));
    if (!Executable(kCupsd) || !Executable(kLpadmin)) {
      error_ = "cupsd or lpadmin missing and scripts/setup.sh could not install them: " +
               ReadFile(dir_.File("setup.log"));
      return;
    }
  }
  // Set before any tool runs, so that lpadmin and lpoptions, which inherit the environment through
  // fork and execv, reach this scheduler and its configuration instead of the system's.
  server_ = std::make_unique<ScopedEnv>("CUPS_SERVER", socket_.c_str());
  serverRoot_ = std::make_unique<ScopedEnv>("CUPS_SERVERROOT", dir_.File("conf").c_str());
  if (!Configure()) {
    error_ = "the scheduler's folders could not be made";
    return;
  }
  if (!Start()) error_ = "cupsd did not start: " + Log();
}

PrivateCupsd::~PrivateCupsd() {
  Stop();
}

bool PrivateCupsd::Configure() {
  std::error_code ec;
  for (const char* sub : {"conf/ppd", "spool/tmp", "state", "cache", "log", "bin/backend",
                          "bin/filter", "bin/daemon", "ppds", "home"})
    std::filesystem::create_directories(dir_.File(sub), ec);
  if (ec) return false;
  // The scheduler's own user (lp) must be able to pass through to its folders.
  chmod(dir_.path().c_str(), 0755);
  // Stub backends: the scheduler only accepts a device URI whose scheme has a backend.
  for (const char* scheme : {"usb", "parallel", "serial", "socket", "lpd", "ipp", "ipps", "smb",
                             "dnssd", "http", "https"}) {
    const std::string path = dir_.File(std::string("bin/backend/") + scheme);
    WriteFile(path, "#!/bin/sh\nexit 0\n");
    chmod(path.c_str(), 0755);
  }
  const std::string d = dir_.path();
  std::string files;
  // Only a root test run names lp as the scheduler's user; otherwise cupsd runs as the test's own
  // user.
  if (geteuid() == 0) files += "User lp\nGroup lp\n";
  // Every root, log and spool path points into the temporary directory, so the scheduler shares no
  // files with a system installation.
  files += "SystemGroup " + GroupName() + "\n" + "ServerRoot " + d + "/conf\nRequestRoot " + d +
           "/spool\nStateDir " + d + "/state\nCacheDir " + d + "/cache\nTempDir " + d +
           "/spool/tmp\nServerBin " + d + "/bin\nAccessLog " + d + "/log/access_log\nErrorLog " +
           d + "/log/error_log\nPageLog " + d +
           "/log/page_log\nFileDevice Yes\nSandboxing relaxed\n";
  WriteFile(dir_.File("conf/cups-files.conf"), files);
  // The scheduler listens only on the private socket, and the Location blocks allow everyone,
  // including /admin, with no authentication type.
  WriteFile(dir_.File("conf/cupsd.conf"),
            "Listen " + socket_ +
                "\nBrowsing No\nBrowseLocalProtocols none\n"
                "DefaultAuthType None\nLogLevel warn\nWebInterface No\n"
                "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
                "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  return true;
}

bool PrivateCupsd::Start() {
  // A scheduler already running is reused rather than started twice.
  if (pid_ > 0) return true;
  std::fflush(nullptr);
  const std::string log = dir_.File("log/cupsd.out");
  const std::string conf = dir_.File("conf/cupsd.conf");
  const std::string files = dir_.File("conf/cups-files.conf");
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // -f keeps cupsd in the foreground, so pid_ is the scheduler itself and can be signalled and
    // reaped directly.
    execl(kCupsd, kCupsd, "-f", "-c", conf.c_str(), "-s", files.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Readiness is waited for, with a bound: a scheduler that never opens its socket
  // fails the fixture instead of hanging it.
  for (int i = 0; i < 600; ++i) {
    // At most 600 polls 50 ms apart, about 30 seconds. A child that has already exited is reaped
    // here and pid_ is cleared, so Stop leaves it alone.
    if (Accepts(socket_)) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // On timeout the still running scheduler is stopped and reaped before failing.
  Stop();
  return false;
}

void PrivateCupsd::Stop() {
  if (pid_ <= 0) return;
  // SIGTERM first, then up to 400 checks 50 ms apart (about 20 seconds) before SIGKILL.
  kill(pid_, SIGTERM);
  for (int i = 0; i < 400; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  int status = 0;
  // After SIGKILL a blocking wait reaps the child, retried when a signal interrupts it.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

int PrivateCupsd::Lpadmin(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kLpadmin};
  argv.insert(argv.end(), args.begin(), args.end());
  // Lpadmin and Lpoptions append to the same tools.out, so Log shows their output in the order
  // they ran.
  return Run(argv, dir_.File("log/tools.out"));
}

int PrivateCupsd::Lpoptions(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kLpoptions};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, dir_.File("log/tools.out"));
}

std::string PrivateCupsd::WritePpd(const std::string& name, const std::string& pcFileName,
                                   const std::string& nickName) {
  // A minimal Letter-only grayscale PPD with the given names filled in as they are; the path
  // returned lies under ppds/ in the temporary directory.
  const std::string path = dir_.File("ppds/" + name + ".ppd");
  WriteFile(path,
            "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
            "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n"
            "*PCFileName: \"" +
                pcFileName +
                "\"\n*Manufacturer: \"Quartz\"\n"
                "*Product: \"(" +
                nickName + ")\"\n*ModelName: \"" + nickName +
                "\"\n"
                "*ShortNickName: \"" +
                nickName + "\"\n*NickName: \"" + nickName +
                "\"\n"
                "*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: False\n"
                "*DefaultColorSpace: Gray\n*FileSystem: False\n*Throughput: \"1\"\n"
                "*LandscapeOrientation: Plus90\n*TTRasterizer: Type42\n"
                "*OpenUI *PageSize: PickOne\n*DefaultPageSize: Letter\n"
                "*PageSize Letter/Letter: \"<</PageSize[612 792]>>setpagedevice\"\n"
                "*CloseUI: *PageSize\n*DefaultPageRegion: Letter\n"
                "*PageRegion Letter/Letter: \"<</PageSize[612 792]>>setpagedevice\"\n"
                "*DefaultImageableArea: Letter\n*ImageableArea Letter/Letter: \"18 36 594 756\"\n"
                "*DefaultPaperDimension: Letter\n*PaperDimension Letter/Letter: \"612 792\"\n");
  return path;
}

std::string PrivateCupsd::Log() const {
  // Diagnostics in one text: cupsd's own stdout and stderr, then its error_log, then the tools'
  // output.
  return ReadFile(dir_.File("log/cupsd.out")) + ReadFile(dir_.File("log/error_log")) +
         ReadFile(dir_.File("log/tools.out"));
}

}  // namespace cstest
