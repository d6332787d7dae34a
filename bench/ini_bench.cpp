// Cost of a parsed INI file by the line ends it uses: the parse of a file of 20,000
// sections of 5 entries (about 1 MB) and the look-ups that index it, with LF, CR and
// CRLF line ends. A file with CR or CRLF line ends should cost about what one with LF
// line ends does.
#include <benchmark/benchmark.h>

#include <string>

#include "port/common/ini.h"

namespace {

namespace ini = cslib::port::ini;

std::string File(const char* eol) {
  std::string text;
  for (int s = 0; s < 20000; ++s) {
    text += "[Section" + std::to_string(s) + "]" + eol;
    for (int k = 0; k < 5; ++k) text += "Key" + std::to_string(k) + "=value" + eol;
  }
  return text;
}

// Argument 0: LF, 1: CR, 2: CRLF.
void BM_IniParseAndRead(benchmark::State& state) {
  const char* const eols[] = {"\n", "\r", "\r\n"};
  const std::string text = File(eols[state.range(0)]);
  for (auto _ : state) {
    const ini::Document doc(text);
    // Past the look-ups a document answers in order, so the name tables are built too.
    for (int i = 0; i < 16; ++i)
      benchmark::DoNotOptimize(doc.FindEntry("section" + std::to_string(i * 1000), "key3"));
    benchmark::DoNotOptimize(ini::SectionLines(doc, "Section19999"));
  }
}
BENCHMARK(BM_IniParseAndRead)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
