// Requests of every method of every interface, fed to the stubs' Receive:
// this drives every argument decoder and every reply encoder.
#include "common/stub_harness.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvel_fuzz::QuietReports();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvel_fuzz::ServeOneRequest(data, size);
  return 0;
}
