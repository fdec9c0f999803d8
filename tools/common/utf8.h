// Reading UTF-8 that comes from peers and users, for the programs' texts:
// the log's JSON lines and the console's page both show what a client sent,
// and must tell a character from bytes that are not one.
#ifndef KORVEL_TOOLS_COMMON_UTF8_H
#define KORVEL_TOOLS_COMMON_UTF8_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel_tools {

// The length of the UTF-8 sequence at `at` in `text`, with its code point in
// `code`; 0 when the bytes there are not one (a stray or missing
// continuation byte, an overlong form, a surrogate, a value past Unicode).
inline std::size_t Utf8Sequence(const std::string& text, std::size_t at, std::uint32_t& code) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, minimum = 0x80, code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, minimum = 0x800, code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, minimum = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xc0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3f);
  }
  if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

}  // namespace korvel_tools

#endif  // KORVEL_TOOLS_COMMON_UTF8_H
