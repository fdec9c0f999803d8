// The text functions: ToString for every type of the component, FromString
// and operator>> for the enumerations, and the stream output of enumerations
// and lists. The algorithms are the two templates below and the helpers of
// text_support.h; the generated korvel_tostring.inc holds the enumerations'
// names and the exported instances.
#include <vemra/iface/korvel/text.h>

#include "report.h"
#include "text_support.h"

#include <cstddef>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>

namespace vemra::iface::Korvel {

template <typename T>
std::string ToString(const T& value) {
  text::TextStream out;
  out << value;
  return out.str();
}

// Only an exact name matches: the texts come from logs and configuration, and
// accepting near-misses (case, blanks, prefixes) would hide a wrong value.
template <typename E>
E FromString(const std::string& given) {
  const auto& names = text::EnumText<E>::kNames;
  for (std::size_t number = 0; number < std::size(names); ++number) {
    if (given == names[number]) {
      return static_cast<E>(number);
    }
  }
  KORVEL_FATAL("korvel_tostring", "vemra::iface::Korvel::FromString", text::EnumText<E>::kNotA, given.c_str());
  return static_cast<E>(0);
}

}  // namespace vemra::iface::Korvel

#include "korvel_tostring.inc"
