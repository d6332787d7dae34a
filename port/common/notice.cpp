// Notices go to standard error only when the user asked for them.
#include "port/notice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cslib::port {

void EmitNotice(std::string_view text) {
  const char* where = std::getenv("CSLIB_NOTICES");
  if (!where || std::strcmp(where, "stderr") != 0) return;
  // A notice that cannot be written has nowhere else to go: it is dropped.
  if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size()) return;
  if (std::fputc('\n', stderr) == EOF) return;
  (void)std::fflush(stderr);
}

}  // namespace cslib::port
