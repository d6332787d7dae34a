// Fuzzes INI files kept in UTF-16LE: the script's file part, in the library's own
// encoding, is stored as UTF-16LE with a byte-order mark and edited by sets and key
// deletions, each written back in UTF-16LE and read again. The wide file must read,
// after every write, exactly as the same text kept in 8-bit bytes reads after the same
// edits: every value kept, nothing half-converted. Raw input bytes as UTF-16 must
// decode without fault and, when exact, encode back to themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "port/common/ini.h"
#include "port/native_text.h"

namespace ini = cslib::port::ini;
using cslib_fuzz::Op;

namespace {

using Model = std::vector<std::vector<std::string>>;

// Every section's name and every entry's key and value, in file order.
Model ModelOf(const ini::Document& doc) {
  Model m;
  for (std::size_t i = 0; i < doc.section_count(); ++i) {
    const ini::Section s = doc.section(i);
    std::vector<std::string> texts{std::string(s.name)};
    for (std::size_t j = s.first_entry; j < s.end_entry; ++j) {
      const ini::Entry e = doc.entry(j);
      texts.emplace_back(e.key);
      texts.emplace_back(e.value);
    }
    m.push_back(std::move(texts));
  }
  return m;
}

std::string WideBytes(std::string_view text) {
  std::u16string units;
  FUZZ_CHECK(cslib::port::NativeToWide(text, &units));
  std::string bytes = "\xFF\xFE";
  for (const char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

// Any bytes after the mark decode without fault; exact ones encode back unchanged.
void CheckRawUnits(const std::string& raw) {
  const std::string bytes = "\xFF\xFE" + raw;
  const ini::Document doc(bytes);
  FUZZ_CHECK(doc.wide());
  std::string back = doc.content();
  if (doc.exact()) {
    FUZZ_CHECK(ini::FileBytes(doc, &back));
    FUZZ_CHECK(back == bytes);
  } else {
    FUZZ_CHECK(!ini::FileBytes(doc, &back));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const cslib_fuzz::Script script = cslib_fuzz::ReadScript(data, size);
  CheckRawUnits(script.file);
  std::u16string ignored;
  if (!cslib::port::NativeToWide(script.file, &ignored)) return 0;

  std::string narrow = script.file;
  std::string wide = WideBytes(narrow);
  {
    const ini::Document doc(wide);
    FUZZ_CHECK(doc.wide() && doc.exact() && doc.content() == narrow);
  }
  for (const Op& op : script.ops) {
    if (op.code != 'S' && op.code != 'D') continue;
    const ini::Document n(narrow), w(wide);
    std::string n_out, w_out;
    const ini::Edit n_done = op.code == 'S'
                                 ? ini::SetValue(n, op.Field(0), op.Field(1), op.Field(2), &n_out)
                                 : ini::DeleteKey(n, op.Field(0), op.Field(1), &n_out);
    const ini::Edit w_done = op.code == 'S'
                                 ? ini::SetValue(w, op.Field(0), op.Field(1), op.Field(2), &w_out)
                                 : ini::DeleteKey(w, op.Field(0), op.Field(1), &w_out);
    FUZZ_CHECK(n_done == w_done);
    if (w_done != ini::Edit::kChanged) continue;
    FUZZ_CHECK(w_out == n_out);
    // A text the file's encoding cannot hold is refused whole, never written in part.
    if (!ini::FileBytes(w, &w_out)) {
      FUZZ_CHECK(!cslib::port::NativeToWide(n_out, &ignored));
      continue;
    }
    narrow = std::move(n_out);
    wide = std::move(w_out);
    const ini::Document again(wide);
    FUZZ_CHECK(again.wide() && again.exact() && again.content() == narrow);
    FUZZ_CHECK(ModelOf(again) == ModelOf(ini::Document(narrow)));
  }
  return 0;
}
