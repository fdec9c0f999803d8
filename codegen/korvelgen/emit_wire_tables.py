"""The method tables of korvel-inspect, the wire decoder.

Writes
  tools/decoder_methods.inc   one argument decoder per method and the tables
                              of interfaces and methods; included inside
                              namespace decoder by tools/decoder/method_table.cpp

Per method the table gives its id, interface, name, parameters (name and
type, in wire order), the interface of its result, and a function that reads
the arguments from a request and hands each one's text to an ArgumentSink.
Data arguments are read with the component's data marshallers (nested
Decode forms) and written with its text forms (ToString); an interface
reference is read as its 4-byte object id and named "ProgressMonitor#3",
which needs no connection. A decoder stops at the first argument that does
not decode (the marshaller's StreamError goes to the caller), so the sink
holds exactly the arguments that came before it.
"""

from .cpp import HEADER_BANNER, upper_first

METHODS_INC = "tools/decoder_methods.inc"


def _type_name(t):
    """The parameter's type as the description names it (IProgressMonitor, SetAttributes, bool)."""
    return t.name


def _argument_text(p):
    """The expression that decodes parameter `p` from `stream` and gives its text."""
    t = p.type
    if t.kind == "interface":
        return f'ReferenceText(stream, "{t.name[1:]}")'
    if t.kind == "string":
        return "QuotedText(conduit::StringMarshaller::Decode(stream))"
    if t.kind == "int":
        return "korvel::ToString(conduit::IntMarshaller::Decode(stream))"
    if t.kind == "bool":
        return "korvel::ToString(conduit::BoolMarshaller::Decode(stream))"
    if t.kind == "enum":
        return f"korvel::ToString(korvel::{t.name}Marshaller::Decode(stream))"
    if t.kind in ("record", "list", "intlist"):
        return f"korvel::ToString(korvel::{t.name}Marshaller::Decode(stream, wire))"
    raise ValueError(f"korvel-inspect cannot show a parameter of kind {t.kind} ({p.name})")


def _decoder_name(i, m):
    return f"Decode{i.short}{upper_first(m.name)}"


def _parameters_name(i, m):
    return f"k{i.short}{upper_first(m.name)}Parameters"


def _decoder(i, m):
    uses_wire = any(p.type.kind in ("record", "list", "intlist") for p in m.params)
    stream = "conduit::ByteStream& stream" if m.params else "conduit::ByteStream&"
    wire = "const korvel::WireContext& wire" if uses_wire else "const korvel::WireContext&"
    sink = "ArgumentSink& sink" if m.params else "ArgumentSink&"
    signature = f"void {_decoder_name(i, m)}({stream}, {wire}, {sink})"
    if not m.params:
        return f"{signature} {{}}\n\n"
    body = "".join(f'  sink.Add("{p.name}", {_argument_text(p)});\n' for p in m.params)
    return f"{signature} {{\n{body}}}\n\n"


def _parameters(i, m):
    if not m.params:
        return ""
    entries = ", ".join(f'{{"{p.name}", "{_type_name(p.type)}"}}' for p in m.params)
    return f"const ParameterInfo {_parameters_name(i, m)}[] = {{{entries}}};\n\n"


def _method_entry(i, m):
    params = f"{_parameters_name(i, m)}, {len(m.params)}" if m.params else "nullptr, 0"
    result = f'"{m.result[1:]}"' if m.result else "nullptr"
    return f'    {{{m.id}, "{i.short}", "{m.name}", {params}, {result}, {_decoder_name(i, m)}}},\n'


def _interface_entry(i):
    owner = "true" if i.owner == "server" else "false"
    return (f'    {{"{i.short}", {i.release_id}, {i.methods[0].id}, {i.methods[-1].id}, {owner}}},\n')


def _methods_inc(d):
    decoders = "".join(_decoder(i, m) for i in d.interfaces for m in i.methods)
    parameters = "".join(_parameters(i, m) for i in d.interfaces for m in i.methods)
    interfaces = "".join(_interface_entry(i) for i in d.interfaces)
    methods = "".join(_method_entry(i, m) for i in d.interfaces for m in i.methods)
    return (HEADER_BANNER +
            "// korvel-inspect's tables of the interface; included inside namespace decoder by\n"
            "// tools/decoder/method_table.cpp, after the declarations of method_table.h.\n\n"
            "namespace {\n\n"
            "// ---- argument decoders, one per method\n\n"
            f"{decoders}"
            "// ---- parameters, in wire order\n\n"
            f"{parameters}"
            "}  // namespace\n\n"
            "// Interfaces: name, release id, first and last method id, whether the server owns its objects.\n"
            "const InterfaceInfo kInterfaces[] = {\n"
            f"{interfaces}"
            "};\n\n"
            "// Methods: id, interface, name, parameters, result interface, argument decoder.\n"
            "const MethodInfo kMethods[] = {\n"
            f"{methods}"
            "};\n")


def outputs(description):
    return {METHODS_INC: _methods_inc(description)}
