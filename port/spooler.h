// The print spooler as the printer services use it: open a printer by name, read one
// of its data values, close it. Two spoolers sit behind it: SPOOLER.INI in the Windows
// directory (the default) and a CUPS scheduler; a host may bring its own.
#ifndef CSLIB_PORT_SPOOLER_H
#define CSLIB_PORT_SPOOLER_H

// Supplied by port/common/spooler_ini.cpp (SPOOLER.INI, and the choice of spooler) and
// each home's scheduler (POSIX: CUPS, port/posix/spooler_cups.cpp).

#include <cstddef>
#include <memory>

namespace cslib::port {

// What a question to the spooler found. kCouldNotAsk (no memory, the spooler's data
// unreadable) is never an answer about the printer: callers fail rather than fall
// back as they do for kNotThere.
enum class SpoolerAnswer { kFound, kNotThere, kCouldNotAsk };

// One printer opened for reading; closed when destroyed.
class SpoolerPrinter {
 public:
  virtual ~SpoolerPrinter() = default;
  // Copies the text value `name` of the printer's data, with its terminator, into
  // buffer. kNotThere (the buffer then holds nothing useful) when the printer has no
  // such value or it does not fit in size bytes (a text of size characters does not fit).
  virtual SpoolerAnswer ReadData(const char* name, char* buffer, std::size_t size) = 0;
};

class Spooler {
 public:
  virtual ~Spooler() = default;
  // Opens the printer called name for reading into *printer. kNotThere when the spooler
  // knows no such printer or it cannot be opened; *printer is null unless kFound.
  virtual SpoolerAnswer OpenPrinter(const char* name, std::unique_ptr<SpoolerPrinter>* printer) = 0;
};

// The machine's spooler: SPOOLER.INI in the Windows directory, one section per
// printer (named by the printer, matched without regard to ASCII case), one entry per
// data value. A printer without a section cannot be opened.
Spooler& IniSpooler();

// The CUPS scheduler named by $CUPS_SERVER (read at every open), else the one libcups
// finds (a host's cupsSetServer, client.conf, the machine's own), asked afresh at
// every open: a printer opens when CUPS has a queue of
// that name (ASCII case ignored) or, for "queue/instance", that instance of it; its one
// value is "Printer Model Name", the queue's printer-make-and-model. A scheduler that
// does not answer, or asks for a password, is kCouldNotAsk: a query (connecting, the
// encryption handshake, every answer) ends within kCupsQuerySeconds of its start,
// connecting taking at most kCupsConnectMs of them. Nobody is asked for a password:
// while a query runs the calling thread's libcups password callback gives none, and
// afterwards it is libcups' default.
Spooler& CupsSpooler();
inline constexpr int kCupsConnectMs = 5000;
inline constexpr double kCupsQuerySeconds = 15.0;

enum class SpoolerKind { kIni, kCups };

// The spooler chosen for printer queries: the one a host program set with
// ChooseSpooler, else $CSLIB_SPOOLER read afresh at every call ("cups" chooses CUPS;
// unset, "ini" or anything else the INI files).
SpoolerKind SpoolerChoice();

// A host program's choice, "ini" or "cups" (ASCII case ignored); null returns to
// $CSLIB_SPOOLER. False (the choice unchanged) for any other text.
bool ChooseSpooler(const char* kind);

// The spooler every printer query goes to: the one installed with UseSpooler, else
// the chosen one (SpoolerChoice()).
Spooler& CurrentSpooler();

// Installs spooler (null: back to the chosen one) and returns the one installed before
// (null when none was). The spooler must outlive its use; meant for
// tests and for a host that brings its own spooler, set before any printer query.
Spooler* UseSpooler(Spooler* spooler);

}  // namespace cslib::port

#endif  // CSLIB_PORT_SPOOLER_H
