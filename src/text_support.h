// Helpers of the text forms, shared by the generated enumeration, list and
// record text (korvel_tostring.inc, korvelstructimpl_text.inc) so that the
// generated code stays one line per enumeration, list or field.
//
// Internal to the component. Everything here is free of shared state and may
// be used on any thread; nothing here reports or throws on its own account.
#ifndef KORVEL_SRC_TEXT_SUPPORT_H
#define KORVEL_SRC_TEXT_SUPPORT_H

#include <iterator>
#include <locale>
#include <ostream>
#include <sstream>
#include <string>

namespace vemra::iface::Korvel::text {

// The texts of one enumeration, specialised for each in korvel_tostring.inc:
//   kNames    the value names, indexed by the value's number
//   kUnknown  what a number outside the table prints
//   kNotA     the report format of a text that names no value (one "%s")
template <typename E>
struct EnumText;

// A string stream with the default formatting and the classic locale: a text
// form must not change with the process's global locale (digit grouping, a
// decimal comma), since logs are read by tools as well as people.
class TextStream : public std::ostringstream {
 public:
  TextStream() { imbue(std::locale::classic()); }
};

// The value's name, or "unknown <Enumeration>" for a number outside the table
// (a decoded value is not checked, so any 32-bit number can arrive here).
template <typename E>
std::ostream& WriteEnum(std::ostream& out, E value) {
  const auto& names = EnumText<E>::kNames;
  const long long number = static_cast<long long>(value);
  if (number >= 0 && number < static_cast<long long>(std::size(names))) {
    return out << names[number];
  }
  return out << EnumText<E>::kUnknown;
}

// "[", the elements with ", " between them, "]". The text is gathered first
// and inserted once, so that it does not depend on the target stream's flags
// (integers stay decimal) and a width set on the stream applies to the whole.
template <typename Sequence>
std::ostream& WriteList(std::ostream& out, const Sequence& list) {
  TextStream text;
  text << '[';
  const char* separator = "";
  for (const auto& element : list) {
    text << separator << element;
    separator = ", ";
  }
  text << ']';
  return out << text.str();
}

// A record's stream output: its toString() as one insertion, so that width and
// fill apply to the whole text. toString() is a non-const member of every
// record but only reads (through the getters), so casting the const away is
// safe and spares a deep copy of the record for every line that is logged.
template <typename Record>
std::ostream& WriteRecord(std::ostream& out, const Record& record) {
  return out << const_cast<Record&>(record).toString();
}

}  // namespace vemra::iface::Korvel::text

#endif  // KORVEL_SRC_TEXT_SUPPORT_H
