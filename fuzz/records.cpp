// The decoders of the records (the component's and the siblings') and of the
// enumerations, each checked by a round trip: the first byte picks the type,
// the rest is decoded with its marshaller (see common/codecs.h).
#include "common/codecs.h"
#include "common/stub_harness.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvel_fuzz::QuietReports();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto& codecs = korvel_fuzz::RecordCodecs();
  codecs[data[0] % codecs.size()].check(data + 1, size - 1);
  return 0;
}
