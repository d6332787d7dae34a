// Peak memory of reading and of writing one INI file, against the file's size, for the
// shapes that cost most beside their bytes: very many small sections, very many keys in
// one section, and a few huge values. Each measurement runs in a fresh child process
// whose peak resident size is reset just before the call (Linux: /proc/self/clear_refs).
//   ini_footprint [scale]   scale 1 (default): 1,000,000 sections and 100 MB of keys
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "port/profile.h"

namespace {

// The process's current and peak resident sizes, in bytes.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}

bool ResetPeak() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
  return static_cast<bool>(refs);
}

// Runs op in a child; the peak resident size it added, in bytes (-1 on failure).
long PeakOf(const std::function<bool()>& op) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    long added = -1;
    if (ResetPeak()) {
      const long before = StatusKb("VmRSS:");
      if (op()) added = (StatusKb("VmHWM:") - before) * 1024;
    }
    if (write(fds[1], &added, sizeof added) != sizeof added) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  long added = -1;
  if (read(fds[0], &added, sizeof added) != sizeof added) added = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return added;
}

void Measure(const char* shape, const std::string& file, const char* section, const char* key) {
  const double size = static_cast<double>(std::filesystem::file_size(file));
  // Peaks in bytes: far below 2^53, so exact as doubles.
  const auto read = static_cast<double>(PeakOf([&] {
    char buffer[64];
    cslib::port::ProfileReadValue(file.c_str(), section, key, "", buffer, sizeof buffer);
    return buffer[0] != '\0';
  }));
  const auto written = static_cast<double>(PeakOf(
      [&] { return cslib::port::ProfileWriteValue(file.c_str(), section, key, "changed"); }));
  std::printf("%-34s %9.1f MB   read %9.1f MB = %4.2f x   write %9.1f MB = %4.2f x\n", shape,
              size / 1e6, read / 1e6, read / size, written / 1e6, written / size);
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  char dir_template[] = "/tmp/cslib-footprint-XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  const std::string dir = dir_template;

  {
    const std::string file = dir + "/sections.ini";
    std::ofstream out(file);
    const long sections = static_cast<long>(1'000'000 * scale);
    char line[64];
    for (long i = 0; i < sections; ++i) {
      std::snprintf(line, sizeof line, "[s%07ld]\nk=v%ld\n", i, i % 10);
      out << line;
    }
    out.close();
    Measure("many small sections", file, "s0000001", "k");
  }
  {
    const std::string file = dir + "/keys.ini";
    std::ofstream out(file);
    out << "[s]\n";
    const long bytes = static_cast<long>(100'000'000 * scale);
    char line[64];
    for (long written = 0, i = 0; written < bytes; ++i) {
      const int n = std::snprintf(line, sizeof line, "key%08ld=value%ld\n", i, i % 100);
      out << line;
      written += n;
    }
    out.close();
    Measure("many keys in one section", file, "s", "key00000001");
  }
  {
    const std::string file = dir + "/values.ini";
    std::ofstream out(file);
    out << "[s]\n";
    const std::string value(static_cast<std::size_t>(25'000'000 * scale), 'x');
    for (int i = 0; i < 4; ++i) out << "big" << i << "=" << value << "\n";
    out << "k=v\n";
    out.close();
    Measure("a few huge values", file, "s", "k");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
