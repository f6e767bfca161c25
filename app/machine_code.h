// The machine code: at most 14 decimal digits mixed from three hardware serial numbers
// (baseboard, processor, BIOS). Recomputed at every query start; nothing is stored.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "runtime/text.h"

// The digit string of one serial text: ASCII letters are upper-cased, then every UTF-16
// code unit is taken as its two bytes, low byte first; a byte "A"-"Z" gives its position in
// the alphabet (A = 1 ... Z = 26), a byte "0"-"9" gives that digit, every other byte is
// dropped.
CWString rg_ZhuanShuZiMa(const CWString& text);

// The machine code of this computer. Collects the three serials on three threads and waits
// until every collector has finished, at most 2001 rounds of 1 ms, dispatching the UI
// thread's events meanwhile. Called on the UI thread.
CWString rg_QuJiQiMa();

namespace lanzhou {

// Reads one serial number; returns the empty text when it cannot be read.
using SerialReader = std::function<std::string()>;

// The readers of the baseboard serial, the processor id and the BIOS serial of the system
// whose files lie under `root` ("/" for this machine).
std::array<SerialReader, 3> SerialReadersAt(const std::string& root);

// rg_QuJiQiMa with the serial readers (baseboard, processor, BIOS) and the per-round event
// dispatch given, for tests. The wait ends as soon as every reader has returned, whatever
// it read; a reader that has not returned after the last round leaves its slot empty and
// its thread finishes on its own.
CWString MachineCodeFrom(const std::array<SerialReader, 3>& readers,
                         const std::function<void()>& dispatch_events);

// The mixing of the concatenated digit strings S into the machine code.
CWString MixMachineCode(const CWString& s);

}  // namespace lanzhou
