// The data types that travel, each with its marshaller, as a table the
// decoder fuzzers pick from and the seed generator encodes samples with.
//
// The check run on an input (CheckRoundTrip): decode a value from the bytes;
// if that fails with the runtime's StreamError the input is simply refused.
// Otherwise SizeOf of the value must equal the bytes Decode consumed,
// Encode must write exactly SizeOf bytes, those bytes must decode to an
// equal value consuming all of them and encode again to the very same bytes,
// and they must equal the consumed input except where the input held a
// non-canonical form the format allows (a presence flag or bool other than
// 00/01, a negative list count). Any mismatch aborts, so libFuzzer reports it.
#ifndef KORVEL_FUZZ_COMMON_CODECS_H
#define KORVEL_FUZZ_COMMON_CODECS_H

#include <vemra/iface/korvel/korvel.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvel_fuzz {

using Bytes = std::vector<unsigned char>;

struct Codec {
  const char* name;
  void (*check)(const std::uint8_t* data, std::size_t size);
  // Encoded sample values of the type, for the seed corpus.
  std::vector<Bytes> (*samples)();
};

// Records of the component, the sibling records and the enumerations.
const std::vector<Codec>& RecordCodecs();
// Integer lists and record lists.
const std::vector<Codec>& ListCodecs();

// Aborts with a message on standard error naming the codec and the check.
[[noreturn]] void Fail(const char* codec, const std::string& what);

// True when `encoded` equals `consumed` up to the non-canonical forms listed
// above; both have the same length.
bool SameUpToCanonicalForms(const Bytes& consumed, const Bytes& encoded);

}  // namespace korvel_fuzz

#endif  // KORVEL_FUZZ_COMMON_CODECS_H
