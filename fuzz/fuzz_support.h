// What the fuzz targets share: a fuzz input read as a small script (a file part, then
// one operation a line, with escapes so any byte can be written), a private Windows
// directory for the targets that touch files, and the check that stops on a broken
// invariant with what was expected.
#ifndef CSLIB_FUZZ_SUPPORT_H
#define CSLIB_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace cslib_fuzz {

// Stops the run with a message libFuzzer reports as a crash, so the input is kept.
[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
  std::abort();
}
#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::cslib_fuzz::Fail(#condition, __FILE__, __LINE__))

// The text in ASCII upper case: the store and registry match names that way.
inline std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Undoes the script escapes: \n \r \t \0 \\ \| and \xHH; anything else stands as it is.
inline std::string Unescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case 'x':
        if (i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
          out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
          i += 2;
        } else {
          out += 'x';
        }
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

// One operation: its letter and its fields (split at unescaped '|', then unescaped).
struct Op {
  char code = 0;
  std::vector<std::string> fields;
  const std::string& Field(std::size_t i) const {
    static const std::string kEmpty;
    return i < fields.size() ? fields[i] : kEmpty;
  }
  // A field read as a decimal number, at most `cap`; 0 when it is no number.
  unsigned long Number(std::size_t i, unsigned long cap) const {
    unsigned long v = 0;
    for (char c : Field(i)) {
      if (c < '0' || c > '9') break;
      v = v * 10 + static_cast<unsigned long>(c - '0');
      if (v > cap) return cap;
    }
    return v;
  }
};

// A script: the bytes before a line "%%" are the file part (escapes undone), each line
// after it an operation "<letter><field>|<field>...". Without "%%" all is operations.
struct Script {
  std::string file;
  std::vector<Op> ops;
};

inline Script ReadScript(const std::uint8_t* data, std::size_t size, std::size_t maxOps = 64) {
  Script script;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view rest = all;
  const std::size_t mark = all.find("\n%%\n");
  if (all.substr(0, 3) == "%%\n") {
    rest = all.substr(3);
  } else if (mark != std::string_view::npos) {
    script.file = Unescape(all.substr(0, mark + 1));
    rest = all.substr(mark + 4);
  }
  while (!rest.empty() && script.ops.size() < maxOps) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    Op op;
    op.code = line[0];
    std::size_t start = 1;
    for (std::size_t i = 1; i <= line.size(); ++i) {
      if (i < line.size() && line[i] == '\\') {
        ++i;
        continue;
      }
      if (i == line.size() || line[i] == '|') {
        op.fields.push_back(Unescape(line.substr(start, i - start)));
        start = i + 1;
      }
    }
    script.ops.push_back(std::move(op));
  }
  return script;
}

// A fresh Windows directory for this process (on tmpfs when there is one, so the
// engine's synced replacements cost little), named in CSLIB_WINDIR.
std::string MakeWindowsDirectory();
// Removes every file of the directory (not the directory itself).
void EmptyDirectory(const std::string& dir);
std::string ReadWholeFile(const std::string& path);  // empty when missing
void WriteWholeFile(const std::string& path, const std::string& content);

}  // namespace cslib_fuzz

#endif  // CSLIB_FUZZ_SUPPORT_H
