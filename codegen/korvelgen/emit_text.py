"""The text forms: enumeration and list output, ToString, FromString,
operator>> and the records' toString and operator<<.

Writes
  include/vemra/iface/korvel/text.h   the public declarations
  src/korvel_tostring.inc             enumeration texts and the explicit instances,
                                      included by src/korvel_tostring.cpp
  src/korvelstructimpl_text.inc       the records' rendering, included at global
                                      scope by src/korvelstructimpl.cpp

The algorithms are hand-written templates in src/korvel_tostring.cpp and
src/text_support.h; what is generated is the tables and one line per
enumeration, list, instance or field.
"""

from .cpp import HEADER_BANNER, NS, block, file_doc

TEXT_H = "include/vemra/iface/korvel/text.h"
TOSTRING_INC = "src/korvel_tostring.inc"
STRUCTIMPL_TEXT_INC = "src/korvelstructimpl_text.inc"

PRIMITIVES = ("unsigned char", "int", "long long", "double", "bool", "std::string")


def _list_type(record_list):
    return f"std::vector<{record_list.element}>"


def _list_types(d):
    """The lists with a stream output: the record lists, then the integer lists."""
    return [_list_type(l) for l in d.lists] + [l.name for l in d.intlists]


def tostring_types(d):
    """Every type ToString is instantiated for, in the order text.h lists them."""
    types = list(PRIMITIVES)
    types += [f"std::shared_ptr<{i.name}>" for i in d.interfaces]
    types.append("std::shared_ptr<InterfaceBrokers>")
    types += [_list_type(l) for l in d.lists]
    types += [r.name for r in d.records]
    types += [l.name for l in d.intlists]
    types += [e.name for e in d.enums]
    return types


# ------------------------------------------------------------------ text.h

TEXT_INTRO = """\
The text forms of the component's types, for logs and diagnostics.

Free of shared state: every function may be called on any thread. Output
never fails and never reports; the one failure is a text that names no
value of an enumeration (FromString, operator>>), which makes a fatal
report and gives the value numbered 0. Nothing here throws on its own.
"""

def _text_h(d):
    enum_out = "".join(
        f'/// Writes the name of the value, or "unknown {e.name}".\n'
        f"KORVEL_EXPORT std::ostream& operator<<(std::ostream& out, const {e.name}& value);\n"
        for e in d.enums)
    list_out = "".join(
        f"/// Writes the elements of `list` between brackets.\n"
        f"KORVEL_EXPORT std::ostream& operator<<(std::ostream& out, const {t}& list);\n"
        for t in _list_types(d))
    to_string = "".join(
        f"/// The text form of a `{t}`.\n"
        f"extern template KORVEL_EXPORT std::string ToString<{t}>(const {t}& value);\n"
        for t in tostring_types(d))
    from_string = "".join(
        f"/// The value of {e.name} named `text`; else a report and {e.values[0].name}.\n"
        f"extern template KORVEL_EXPORT {e.name} FromString<{e.name}>(const std::string& text);\n"
        for e in d.enums)
    read = "".join(
        f"/// Stores the value of {e.name} that the whole text of `in` names (see `FromString`).\n"
        f"KORVEL_EXPORT std::istream& operator>>(std::istringstream& in, {e.name}& value);\n"
        for e in d.enums)
    forward = "".join(f"class {i.name};\n" for i in d.interfaces)
    return HEADER_BANNER + file_doc(TEXT_INTRO) + block("""
        #ifndef VEMRA_IFACE_KORVEL_TEXT_H
        #define VEMRA_IFACE_KORVEL_TEXT_H

        #include <vemra/iface/korvel/enums.h>
        #include <vemra/iface/korvel/export.h>
        #include <vemra/iface/korvel/interface_brokers.h>
        #include <vemra/iface/korvel/records.h>

        #include <iosfwd>
        #include <memory>
        #include <sstream>
        #include <string>
        #include <vector>

        namespace """ + NS + """ {

        // ToString of an interface pointer writes only the address, so the
        // interfaces need not be complete here.
        """) + forward + "\n" + block("""
        // An enumeration writes its value's name, character for character; a number
        // outside the enumeration writes "unknown " and the enumeration's name
        // (the number itself is not written).
        """) + enum_out + "\n" + block("""
        // A list writes "[", its elements in order with ", " between them, and "]";
        // integers in decimal, records as their own stream output. The text is
        // inserted at once, so a width set on the stream applies to the whole list.
        """) + list_out + "\n" + block("""
        /// The value written with << into a fresh string stream of default settings
        /// and the classic locale: bool as 1 or 0, unsigned char as the character,
        /// a shared pointer as the address it holds. Defined in the library for
        /// exactly the types below; other types do not link.
        template <typename T>
        std::string ToString(const T& value);
        """) + to_string + "\n" + block("""
        /// The value of E whose name is exactly `text` (same length, characters and
        /// case; nothing is trimmed). Any other text makes the fatal report
        /// `"Value is not a <E>: <text>"` and gives the value numbered 0.
        template <typename E>
        E FromString(const std::string& text);
        """) + from_string + "\n" + block("""
        // Converts the stream's whole text (str(), whatever has been read from it
        // already) with FromString and stores the result. The stream's read
        // position and state are left as they are: a text that names no value shows
        // only as FromString's report and the value numbered 0.
        """) + read + "\n" + block("""
        }  // namespace """ + NS + """

        #endif  // VEMRA_IFACE_KORVEL_TEXT_H
        """)


# ---------------------------------------------------------- korvel_tostring.inc

def _enum_text(e):
    names = "".join(f'      "{v.name}",\n' for v in e.values)
    return (
        "template <>\n"
        f"struct EnumText<{e.name}> {{\n"
        "  static constexpr const char* kNames[] = {\n"
        f"{names}"
        "  };\n"
        f'  static constexpr char kUnknown[] = "unknown {e.name}";\n'
        f'  static constexpr char kNotA[] = "Value is not a {e.name}: %s";\n'
        "};\n\n")


def _enum_functions(e):
    n = e.name
    return (
        f"std::ostream& operator<<(std::ostream& out, const {n}& value) {{ return text::WriteEnum(out, value); }}\n"
        f"std::istream& operator>>(std::istringstream& in, {n}& value) {{\n"
        f"  value = FromString<{n}>(in.str());\n"
        "  return in;\n"
        "}\n"
        f"template KORVEL_EXPORT {n} FromString<{n}>(const std::string& text);\n\n")


def _tostring_inc(d):
    tables = "".join(_enum_text(e) for e in d.enums)
    enums = "".join(_enum_functions(e) for e in d.enums)
    lists = "".join(
        f"std::ostream& operator<<(std::ostream& out, const {t}& list) {{ return text::WriteList(out, list); }}\n"
        for t in _list_types(d))
    instances = "".join(
        f"template KORVEL_EXPORT std::string ToString<{t}>(const {t}& value);\n"
        for t in tostring_types(d))
    return HEADER_BANNER + block("""
        // The enumerations' value names and the exported instances of the text
        // functions. Included by korvel_tostring.cpp after the templates.

        namespace """ + NS + """ {
        namespace text {

        """) + tables + block("""
        }  // namespace text

        """) + enums + lists + "\n" + instances + "\n" + block("""
        }  // namespace """ + NS + """
        """)


# ------------------------------------------------------ korvelstructimpl_text.inc

def _field_line(f):
    get = f"get{f.name}()"
    if not f.optional:
        return f'  out << "; {f.text}=" << {get};\n'
    return (f"  if (has{f.name}()) {{\n"
            f'    out << "; {f.text}=" << {get};\n'
            "  } else {\n"
            f'    out << "; {f.text}=\'none\'";\n'
            "  }\n")


def _record_text(r):
    fields = "".join(_field_line(f) for f in r.fields)
    return (
        f"std::string {r.name}::toString() {{\n"
        "  text::TextStream out;\n"
        f'  out << "{r.name}";\n'
        f"{fields}"
        "  return out.str();\n"
        "}\n\n"
        f"std::ostream& operator<<(std::ostream& out, const {r.name}& value) {{ "
        "return text::WriteRecord(out, value); }\n\n")


def _structimpl_text_inc(d):
    records = "".join(_record_text(r) for r in d.records)
    return HEADER_BANNER + block("""
        // The records' text: the record's name, then "; <text name>=<value>" per
        // field in declaration order, or "; <text name>='none'" for an unset
        // optional field. Fields are read through the public getters only, an
        // optional one only after its has-accessor said it is set, so rendering
        // never reports.

        #include <vemra/iface/korvel/text.h>

        #include "text_support.h"

        #include <ostream>
        #include <string>

        namespace """ + NS + """ {

        """) + records + block("""
        }  // namespace """ + NS + """
        """)


def outputs(description):
    return {
        TEXT_H: _text_h(description),
        TOSTRING_INC: _tostring_inc(description),
        STRUCTIMPL_TEXT_INC: _structimpl_text_inc(description),
    }
