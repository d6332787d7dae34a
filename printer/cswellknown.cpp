// A printer's texts by selector: GetStr hands out each text under one copy rule and
// runs the derivations a selector needs on its first request; GetStrLen agrees with
// it; SetStr sets the port list or the print-to-file target. No text has a byte form.
#include <cstring>

#include "cslib/blocks.h"
#include "cslib/frame.h"
#include "cslib/printer.h"
#include "port/memprobe.h"
#include "printer/perprinter.h"

using cslib::printer::CopyOut;
using cslib::printer::EmptySlot;
using cslib::printer::FillSlot;

namespace {

constexpr char kFileOutput[] = "FILE";
constexpr unsigned short kFileOutputLen = 4;

}  // namespace

// Picks the text that stands for where output goes, and its length. A print-to-file slot that is
// set wins, even an empty one. Next comes the printer's network name, when that name starts with a
// backslash and the current port does not. Otherwise the current port is used. Example: printer
// "\\host\q" on port "LPT1" gives "\\host\q". The result may be null with length 0 when no port is
// set; CopyOut hands that out as the empty text.
const char* CSPerPrinter::m_OutputText(unsigned short* length) const {
  if (m_FileTarget) {
    *length = kFileOutputLen;
    return kFileOutput;
  }
  // A printer reached by its network name prints there, whatever local port it shows.
  if (m_CurPort && (m_CurPortLen == 0 || m_CurPort[0] != '\\') && m_PrinterName[0] == '\\') {
    *length = m_PrinterNameLen;
    return m_PrinterName;
  }
  *length = m_CurPortLen;
  return m_CurPort;
}

PerPrinterErr CSPerPrinter::GetStr(CSPerPrinterWellKnown selector, char* buffer,
                                   unsigned short max) {
  // The buffer must take max + 1 bytes: up to max characters and the terminator. An unwritable
  // buffer is refused before the object's own check.
  if (!CSIsValidWritePtr(buffer, max + 1ul) || !m_IsInvariant()) return PerPrinterErrInvalid;
  PerPrinterErr r = PerPrinterOk;
  switch (static_cast<unsigned int>(selector)) {
    case CSWKPrinterName:
      return CopyOut(m_PrinterName, m_PrinterNameLen, buffer, max);
    case CSWKRealName:
      // The real name is derived on its first request only. The buffer is emptied first, so a
      // failed derivation leaves the caller an empty text beside the error.
      if (!m_RealName) {
        buffer[0] = '\0';
        if ((r = m_InitRealName()) != PerPrinterOk) return r;
      }
      return CopyOut(m_RealName, m_RealNameLen, buffer, max);
    case CSWKCFileName: {
      if (!m_RealName) {
        buffer[0] = '\0';
        if ((r = m_InitRealName()) != PerPrinterOk) return r;
      }
      // The buffer holds max + 1 bytes: the store may fill all of them, and a value
      // longer than max is reported as cut, as every other text is.
      std::size_t length = 0;
      // Example: with max 10 and a 14-character value, the buffer gets 10 characters and a
      // terminator, length is 14, and the result is PerPrinterErrTruncated.
      r = cslib::printer::LookupCFileName(m_RealName, buffer, max + std::size_t{1}, &length);
      if (r == PerPrinterOk && length > max) r = PerPrinterErrTruncated;
      return r;
    }
    case CSWKCISPrinterName:
      if (m_CISPrinterName) return CopyOut(m_CISPrinterName, m_CISPrinterNameLen, buffer, max);
      buffer[0] = '\0';
      // The port list and the real name must exist before the CIS name is derived; each is derived
      // only when still missing.
      if (!m_PortName && (r = m_InitPortName()) != PerPrinterOk) return r;
      if (!m_RealName && (r = m_InitRealName()) != PerPrinterOk) return r;
      r = m_InitCISPrinterName();
      // A cut copy reports truncation ahead of any error from the derivation; otherwise that
      // derivation's result is returned.
      if (CopyOut(m_CISPrinterName, m_CISPrinterNameLen, buffer, max) == PerPrinterErrTruncated)
        return PerPrinterErrTruncated;
      return r;
    case CSWKOutputPort: {
      // With a file target the output text is "FILE", so the port list is not needed and is not
      // derived.
      if (!m_FileTarget && !m_PortName) {
        buffer[0] = '\0';
        if ((r = m_InitPortName()) != PerPrinterOk) return r;
      }
      unsigned short length = 0;
      const char* text = m_OutputText(&length);
      return CopyOut(text, length, buffer, max);
    }
    case CSWKPortName:
      if (!m_PortName) {
        buffer[0] = '\0';
        if ((r = m_InitPortName()) != PerPrinterOk) return r;
      }
      return CopyOut(m_PortName, m_PortNameLen, buffer, max);
    case CSWKPrintToFile:
      return CopyOut(m_FileTarget, m_FileTargetLen, buffer, max);
    case CSWKPortPrefix:
      return CopyOut(m_PortPrefix, m_PortPrefixLen, buffer, max);
    case CSWKPrefixedPort:
      // The prefix goes first, and the output port is appended right after it in the room left.
      // Example: a 3-character prefix with max 10 leaves max 7 for the port at buffer + 3. A
      // prefix that fills the whole room leaves no place for a port and counts as cut.
      if ((r = GetStr(CSWKPortPrefix, buffer, max)) != PerPrinterOk) return r;
      if (m_PortPrefixLen >= max) return PerPrinterErrTruncated;
      return GetStr(CSWKOutputPort, buffer + m_PortPrefixLen,
                    static_cast<unsigned short>(max - m_PortPrefixLen));
    default:
      return PerPrinterErrUnsupported;
  }
}

unsigned short CSPerPrinter::GetStrLen(CSPerPrinterWellKnown selector) {
  // The C file name's length is not kept, so it is asked of the store with a 1-byte buffer, which
  // yields only the whole length. Header bounds it at 65534, so it fits the result. A failure
  // gives 0, the same as an empty value.
  if (selector == CSWKCFileName) {
    if (!m_IsInvariant()) return 0;
    if (!m_RealName && m_InitRealName() != PerPrinterOk) return 0;
    char scratch[1] = {};
    std::size_t length = 0;
    if (cslib::printer::LookupCFileName(m_RealName, scratch, sizeof scratch, &length) !=
        PerPrinterOk)
      return 0;
    return static_cast<unsigned short>(length);
  }
  char scratch[2] = {};
  // The prefixed port needs the output port derived even when the prefix alone
  // already overflows the scratch room.
  const CSPerPrinterWellKnown derive = selector == CSWKPrefixedPort ? CSWKOutputPort : selector;
  // A max of 1 needs 2 writable bytes, which scratch gives. Truncation is expected here and only
  // runs the derivation; the kept lengths are read afterwards.
  const PerPrinterErr r = GetStr(derive, scratch, 1);
  if (r != PerPrinterOk && r != PerPrinterErrTruncated) return 0;
  unsigned short output = 0;
  switch (static_cast<unsigned int>(selector)) {
    case CSWKPrinterName:
      return m_PrinterNameLen;
    case CSWKRealName:
      return m_RealNameLen;
    case CSWKCISPrinterName:
      return m_CISPrinterNameLen;
    case CSWKPortName:
      return m_PortNameLen;
    case CSWKPrintToFile:
      return m_FileTargetLen;
    case CSWKPortPrefix:
      return m_PortPrefixLen;
    case CSWKOutputPort:
      m_OutputText(&output);
      return output;
    case CSWKPrefixedPort: {
      m_OutputText(&output);
      // Summed in unsigned long so it cannot wrap: a 65000-character prefix plus a 1000-character
      // port gives 66000, reported as 0.
      const unsigned long total = static_cast<unsigned long>(m_PortPrefixLen) + output;
      return total > 0xFFFF ? 0 : static_cast<unsigned short>(total);
    }
    default:
      return 0;
  }
}

// Only the port list and the print-to-file target can be set. The printer name is always refused.
PerPrinterErr CSPerPrinter::SetStr(CSPerPrinterWellKnown selector, const char* text) {
  if (!CSIsValidReadPtr(text, 1) || !m_IsInvariant()) return PerPrinterErrInvalid;
  switch (static_cast<unsigned int>(selector)) {
    case CSWKPrinterName:
      return PerPrinterErrFailed;
    case CSWKPortName: {
      // The port list is set once; a second call fails and leaves the first list.
      if (m_PortName) return PerPrinterErrFailed;
      const long length = cslib::port::ReadableStrlen(text);
      if (length < 0) return PerPrinterErrFailed;
      // A list that keeps no character once its final ':' goes names no port; kept, it
      // would leave an object that fails every later call.
      if (length == 0 || (length == 1 && text[0] == ':')) return PerPrinterErrFailed;
      const PerPrinterErr r = FillSlot(m_PortBlock, text, static_cast<std::size_t>(length),
                                       &m_PortName, &m_PortNameLen);
      if (r != PerPrinterOk) return r;
      // Only one final colon is dropped: "LPT1:,LPT2:" is kept as "LPT1:,LPT2".
      if (m_PortNameLen > 0 && m_PortName[m_PortNameLen - 1] == ':')
        m_PortName[--m_PortNameLen] = '\0';
      // The current port spans the whole list until SelectPooledPort narrows it to one port.
      m_CurPort = m_PortName;
      m_CurPortLen = m_PortNameLen;
      return PerPrinterOk;
    }
    case CSWKPrintToFile: {
      // Only an empty target can be replaced. Its slot is freed before the new text fills it,
      // because FillSlot takes an unset slot.
      if (m_FileTarget && m_FileTargetLen > 0) return PerPrinterErrFailed;
      const long length = cslib::port::ReadableStrlen(text);
      if (length < 0) return PerPrinterErrFailed;
      if (m_FileTarget) EmptySlot(m_FileBlock, &m_FileTarget, &m_FileTargetLen);
      return FillSlot(m_FileBlock, text, static_cast<std::size_t>(length), &m_FileTarget,
                      &m_FileTargetLen);
    }
    default:
      return PerPrinterErrUnsupported;
  }
}

PerPrinterErr CSPerPrinter::GetBytes(CSPerPrinterWellKnown, void* buffer, unsigned short size,
                                     unsigned short* outSize) {
  // Arguments and the object are still checked, so bad input reports PerPrinterErrInvalid rather
  // than PerPrinterErrUnsupported.
  if (!CSIsValidWritePtr(buffer, size) || !CSIsValidWritePtr(outSize, sizeof *outSize) ||
      !m_IsInvariant())
    return PerPrinterErrInvalid;
  return PerPrinterErrUnsupported;
}

PerPrinterErr CSPerPrinter::SetBytes(CSPerPrinterWellKnown, const void* data, unsigned short size) {
  if (!CSIsValidReadPtr(data, size) || !m_IsInvariant()) return PerPrinterErrInvalid;
  return PerPrinterErrUnsupported;
}
