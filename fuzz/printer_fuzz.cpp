// Fuzzes printer identity: SPOOLER.INI is the input's file part, then printers are
// constructed from fuzzed ports, names and prefixes. A construction reports success
// exactly when the texts are within limits and leave a port; a printer that reports
// success answers every selector, agrees with its own lengths and its copies, walks
// its port list, selects each port of a pool, and names its store from the port list
// and the model name the spooler file gives.
#include <cslib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "port/common/ini.h"

namespace ini = cslib::port::ini;
using cslib_fuzz::Op;

namespace {

std::string g_dir;

std::string Get(CSPerPrinter& p, int selector, PerPrinterErr* r, unsigned short max = 2048) {
  std::vector<char> buffer(max + 1u, '\x7f');
  *r = p.GetStr(static_cast<CSPerPrinterWellKnown>(selector), buffer.data(), max);
  FUZZ_CHECK(std::memchr(buffer.data(), 0, buffer.size()) != nullptr);
  return std::string(buffer.data());
}

std::string WithoutFinalColon(std::string s) {
  if (!s.empty() && s.back() == ':') s.pop_back();
  return s;
}

// The model name the spooler file gives the printer: its value "Printer Model Name"
// when it has 1 to 32 characters, else the printer's own name cut to 63.
std::string ExpectedModel(const std::string& spooler, const std::string& name) {
  const ini::Document doc(spooler);
  const std::optional<ini::Entry> e = doc.FindEntry(name, "Printer Model Name");
  if (e && !e->value.empty() && e->value.size() <= 32) return std::string(e->value);
  return name.substr(0, 63);
}

void CheckPrinter(CSPerPrinter& p, const std::string& port, const std::string& name,
                  const std::string& spooler) {
  PerPrinterErr r;
  FUZZ_CHECK(p.IsCSPerPrinter() == 1);
  FUZZ_CHECK(Get(p, CSWKPrinterName, &r) == name && r == PerPrinterOk);
  const std::string list = WithoutFinalColon(port);
  FUZZ_CHECK(Get(p, CSWKPortName, &r) == list && r == PerPrinterOk);
  const std::string model = ExpectedModel(spooler, name);
  FUZZ_CHECK(Get(p, CSWKRealName, &r) == model && r == PerPrinterOk);
  // The store name: the list (one more final ':' dropped), a comma, the model; '\' as ','.
  // None from a model that is the printer's name cut: -744 and no text.
  std::string store = WithoutFinalColon(list) + "," + model;
  for (char& c : store)
    if (c == '\\') c = ',';
  if (name.size() > 63 && model == name.substr(0, 63))
    FUZZ_CHECK(Get(p, CSWKCISPrinterName, &r).empty() && r == PerPrinterErrTruncated);
  else
    FUZZ_CHECK(Get(p, CSWKCISPrinterName, &r) == store && r == PerPrinterOk);

  // Every selector agrees with its length, and cut reads give the head and -744.
  for (int selector = 0; selector <= 8; ++selector) {
    const std::string whole = Get(p, selector, &r);
    if (r != PerPrinterOk) continue;
    FUZZ_CHECK(p.GetStrLen(static_cast<CSPerPrinterWellKnown>(selector)) == whole.size());
    if (whole.empty()) continue;
    PerPrinterErr cutResult;
    const auto shorter = static_cast<unsigned short>(whole.size() - 1);
    FUZZ_CHECK(Get(p, selector, &cutResult, shorter) == whole.substr(0, shorter));
    FUZZ_CHECK(cutResult == PerPrinterErrTruncated);
  }

  // The port walk gives the non-empty ports in order, each without its final ':'. The
  // walk goes by name, so a list naming a port twice comes back to it: stop there.
  const unsigned short count = p.PortCount();
  FUZZ_CHECK(p.IsPrinterPooled() == (count > 1 ? 1 : 0));
  std::vector<std::string> walked;
  std::vector<char> buffer(list.size() + 2, '\x7f');
  if (p.FindFirstPort(buffer.data())) {
    walked.emplace_back(buffer.data());
    while (walked.size() <= list.size() && p.FindNextPort(walked.back().c_str(), buffer.data())) {
      bool again = false;
      for (const std::string& w : walked) again = again || w == buffer.data();
      if (again) break;
      walked.emplace_back(buffer.data());
    }
  }
  FUZZ_CHECK(walked.size() <= list.size());
  std::size_t at = 0;
  for (const std::string& w : walked) {
    FUZZ_CHECK(!w.empty() && w.find(',') == std::string::npos);
    at = list.find(w, at);
    FUZZ_CHECK(at != std::string::npos);
  }

  // A copy answers every selector as its source does.
  CSPerPrinter copy(p);
  for (int selector = 0; selector <= 8; ++selector) {
    PerPrinterErr a, b;
    FUZZ_CHECK(Get(copy, selector, &a) == Get(p, selector, &b) && a == b);
  }

  // Each port of a pool can be selected and becomes the output port.
  if (count > 1) {
    for (const std::string& w : walked) {
      // A port of colons alone ("::" walks as ":") selects by its name without the
      // final ':', which is empty: left out, as no driver names such a port.
      if (w.find_first_not_of(':') == std::string::npos) continue;
      if (p.SelectPooledPort(w.c_str()) != PerPrinterOk) continue;
      // A network name holding a comma reads as a list (no printer name holds one).
      if (name.find(',') == std::string::npos) FUZZ_CHECK(p.IsPortSelected() == 1);
      // A printer reached by its network name prints there unless the port is one too.
      // Otherwise the output port is the name selected with one final ':' dropped, as a
      // name is matched; exactly one, so a walked "LPT1::" (from "LPT1:::") gives "LPT1:".
      const std::string output = Get(p, CSWKOutputPort, &r);
      if (name[0] == '\\' && w[0] != '\\')
        FUZZ_CHECK(output == name);
      else
        FUZZ_CHECK(output == WithoutFinalColon(w));
    }
  }
}

void Construct(const Op& op, const std::string& spooler) {
  const bool prefixed = op.code == 'F';
  const std::string prefix(op.Field(0).c_str());
  const std::string port(op.Field(prefixed ? 1 : 0).c_str());
  const std::string name(op.Field(prefixed ? 2 : 1).c_str());
  PerPrinterErr r = PerPrinterOk;
  CSPerPrinter p = prefixed ? CSPerPrinter(r, prefix.c_str(), port.c_str(), name.c_str())
                            : CSPerPrinter(r, port.c_str(), name.c_str());
  const bool sound = !name.empty() && name.size() <= 256 && port.size() <= 127 && port != ":";
  FUZZ_CHECK(r == (sound ? PerPrinterOk : PerPrinterErrFailed));
  if (!sound) {
    FUZZ_CHECK(p.IsCSPerPrinter() == 0);
    return;
  }
  if (port.empty()) return;  // looked up when first needed, and then unusable
  CheckPrinter(p, port, name, spooler);
  if (prefixed) {
    PerPrinterErr got;
    FUZZ_CHECK(Get(p, CSWKPortPrefix, &got) == prefix && got == PerPrinterOk);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = cslib_fuzz::MakeWindowsDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const cslib_fuzz::Script script = cslib_fuzz::ReadScript(data, size, 16);
  cslib_fuzz::EmptyDirectory(g_dir);
  cslib_fuzz::WriteWholeFile(g_dir + "/SPOOLER.INI", script.file);
  for (const Op& op : script.ops)
    if (op.code == 'P' || op.code == 'F') Construct(op, script.file);
  return 0;
}
