// csctl: the command-line tool of driver developers, testers and support staff for
// seeing and fixing what the library keeps: store settings, the section map, printer
// identity, the registry store and system information. Built on the public interface.
#include <cslib.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <string_view>

#include "csctl.h"

namespace {

// A script that asked for JSON reads a failure, a refused command line included, from
// standard output too, in one shape: {"error": text, "code": number or null, "name":
// the code's name or null}; the exit status tells a failure (1) from a refusal (2).
void PrintFailure(const std::string& what, bool hasCode, long code) {
  if (csctl::JsonPrinted()) return;
  csctl::Json doc{{"error", csctl::ToUtf8(csctl::OneLine(what))}, {"code", nullptr},
                  {"name", nullptr}};
  if (hasCode) {
    doc["code"] = code;
    doc["name"] = csctl::CodeName(code);
  }
  csctl::PrintJson(doc);
}

// Whether --json is on the command line: a command line refused before the parser got
// to it, or got past it, still answers in JSON. Words after "--" are values.
bool AsksForJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word(argv[i]);
    if (word == "--") return false;
    if (word == "--json") return true;
  }
  return false;
}

int Run(int argc, char** argv) {
  CLI::App app{
      "See and fix what the cslib library keeps: store settings, the section map, printers, "
      "the registry store and system information.",
      "csctl"};
  csctl::Global global;
  // Options given before a sub-command also count after it (csctl store get --json ...).
  app.fallthrough();
  app.add_flag("--json", global.json, "Print results as JSON, for scripts");
  app.set_version_flag("--version", "csctl " CSCTL_VERSION, "Print csctl's version and exit");
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 done; 1 failed (one line on standard error names it); 2 command line "
      "refused; 3 done, but a value or list shown was cut by a limit (one line on standard "
      "error for each cut; with --json the cut item carries \"cut\": true). With --json a "
      "failure or a refused command line also prints {\"error\": ..., \"code\": ..., \"name\": "
      "...} on standard output; "
      "map check fails (1) when it finds a mismatch. On Windows the registry store is the "
      "system registry and reg export, which reads the Linux store's database, is refused.");
  csctl::AddStoreCommand(app, global);
  csctl::AddMapCommand(app, global);
  csctl::AddPrinterCommand(app, global);
  csctl::AddRegCommand(app, global);
  csctl::AddSysinfoCommand(app, global);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // A missing sub-command is reported before words nobody took: a misspelt command or
    // an unknown option would read as "A subcommand is required". Name the word instead.
    std::string message = e.what();
    if (dynamic_cast<const CLI::RequiredError*>(&e)) {
      const std::vector<std::string> left = app.remaining(true);
      if (!left.empty()) message = "unknown command or option: " + left.front();
    }
    std::cerr << "csctl: " << csctl::OneLine(message) << " (see --help)\n";
    if (global.json || AsksForJson(argc, argv)) PrintFailure(message, false, 0);
    return csctl::kExitUsage;
  } catch (const csctl::UsageError& e) {
    std::cerr << "csctl: " << csctl::OneLine(e.what()) << '\n';
    if (global.json || AsksForJson(argc, argv)) PrintFailure(e.what(), false, 0);
    return csctl::kExitUsage;
  } catch (const csctl::Failure& e) {
    std::cerr << "csctl: " << csctl::OneLine(e.what());
    if (e.hasCode()) std::cerr << ": " << e.code() << ' ' << csctl::CodeName(e.code());
    std::cerr << '\n';
    if (global.json) PrintFailure(e.what(), e.hasCode(), e.code());
    return csctl::kExitFailed;
  } catch (const std::exception& e) {
    std::cerr << "csctl: " << csctl::OneLine(e.what()) << '\n';
    if (global.json) PrintFailure(e.what(), false, 0);
    return csctl::kExitFailed;
  }
  return csctl::AnythingCut() ? csctl::kExitCut : csctl::kExitOk;
}

}  // namespace

// Setting up the command line can fail too (memory): that is a failure, never an abort.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "csctl: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "csctl: failed\n";
  }
  return csctl::kExitFailed;
}
