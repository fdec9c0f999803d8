// One stub of each of the seven interfaces, over a fresh in-process pair,
// for feeding requests to Receive.
//
// An input is one selector byte and the request as a stub sees it (module
// id, method id, arguments). The low six bits of the selector pick the
// interface (modulo 7, in the order of kStubNames). Bit 6 sends the request
// through the runtime instead (the other end's Send, with the stub's object
// id in front), so that the runtime's dispatch sees it first. The high bit
// makes the implementations call back every progress monitor they receive.
#ifndef KORVEL_FUZZ_COMMON_STUB_HARNESS_H
#define KORVEL_FUZZ_COMMON_STUB_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvel_fuzz {

inline constexpr int kStubCount = 7;
inline const char* const kStubNames[kStubCount] = {"PrintDevice", "PrintDeviceClient", "PrinterSuspendClient",
                                                   "Printer",     "Set",               "Sheet",
                                                   "ProgressMonitor"};
inline constexpr std::uint8_t kKindBits = 0x3F;
inline constexpr std::uint8_t kThroughRuntimeBit = 0x40;
inline constexpr std::uint8_t kCallBackBit = 0x80;

// The module list of the pair; "korvel" is not first.
const std::vector<std::string>& HarnessModules();

// Sends every report and trace of the process nowhere (fuzzing writes
// millions of "Unsupported method" reports).
void QuietReports();

// Makes the pair and the stub, serves the request, closes the pair, and
// aborts when a reply is not of its allocated size or when an implementation
// object outlives the pair. Exceptions that the runtime turns into error
// replies (those derived from std::exception) are caught; through the
// runtime, only the RemoteError of an error reply is expected.
void ServeOneRequest(const std::uint8_t* data, std::size_t size);

}  // namespace korvel_fuzz

#endif  // KORVEL_FUZZ_COMMON_STUB_HARNESS_H
