// A private CUPS scheduler for tests: its own configuration, spool, state and logs in a
// temporary directory, listening only on a Unix socket there. CUPS_SERVER and
// CUPS_SERVERROOT point at it for the fixture's life, so neither the tests nor lpadmin
// ever reach the machine's own scheduler or its queues.
#ifndef CSLIB_TESTS_SUPPORT_CUPSD_H
#define CSLIB_TESTS_SUPPORT_CUPSD_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace cstest {

class PrivateCupsd {
 public:
  // Installs cupsd and lpadmin through the project's setup script when they are
  // missing, writes the configuration and starts the scheduler; error() says what failed.
  PrivateCupsd();
  ~PrivateCupsd();  // stops the scheduler
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& socket() const { return socket_; }
  std::string File(const std::string& name) const { return dir_.File(name); }

  // Starts the scheduler and waits (at most 30 s) until its socket accepts.
  bool Start();
  // Stops it (SIGTERM, SIGKILL after 20 s) and waits for it to end.
  void Stop();
  bool running() const { return pid_ > 0; }

  // Runs lpadmin with args; its exit status (output appended to the log).
  int Lpadmin(const std::vector<std::string>& args);
  // Runs lpoptions with args (HOME should point into the fixture for a user that is
  // not root, whose options go to ~/.cups); its exit status.
  int Lpoptions(const std::vector<std::string>& args);
  // Writes a PPD under the temporary directory and returns its path.
  std::string WritePpd(const std::string& name, const std::string& pcFileName,
                       const std::string& nickName);
  // The scheduler's and the tools' output so far, for failure messages.
  std::string Log() const;

 private:
  bool Configure();

  TempDir dir_;
  std::string socket_;
  std::string error_;
  pid_t pid_ = -1;
  std::unique_ptr<ScopedEnv> server_;
  std::unique_ptr<ScopedEnv> serverRoot_;
};

}  // namespace cstest

#endif  // CSLIB_TESTS_SUPPORT_CUPSD_H
