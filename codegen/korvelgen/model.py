"""The interface description: its parser and the checked model the emitters read.

The description language is small on purpose (see idl/korvel.idl for its
grammar). The parser turns it into plain objects and refuses everything the
generator cannot turn into correct code: value prefixes, method ids, unknown
types, names declared twice (types, values, fields, text names, methods,
parameters, and the C++ names the generated code derives from them), records
that contain themselves, and doc comments that document nothing. An error
names the file and line, so a typo in the description fails the build with a
readable message instead of producing code that misbehaves.

Doc comments. A block of `///` lines documents the declaration that starts
on the line right after its last line: an enumeration or one of its values,
an integer list, a record list, a record or one of its fields, an interface,
a method, or a parameter (a parameter's comment stands on the line before the
parameter, inside the method's parentheses). A blank line or a `//` comment
between the block and the declaration detaches it, and a detached block, a
block before anything else (a closing brace, an external type) or a `///`
after code on the same line is an error: every doc comment of the
description ends up in the generated headers, or the build stops.
"""

import re
from dataclasses import dataclass, field
from typing import List, Optional


class DescriptionError(Exception):
    pass


# ---------------------------------------------------------------- the model

@dataclass
class Type:
    """A type as a field, parameter or result uses it.

    kind is one of: int, bool, string, enum, record, intlist, list,
    external_record, external_enum, interface.
    """
    kind: str
    name: str                  # as written: Folding, MediaList, gearhand::PrintMode
    element: Optional[str] = None   # element record of a list

    @property
    def is_external(self):
        return self.kind in ("external_record", "external_enum")

    @property
    def namespace(self):
        """Sibling component of an external type (jobtune, gearhand, ...)."""
        return self.name.split("::")[0] if self.is_external else None

    @property
    def short_name(self):
        return self.name.split("::")[-1]


@dataclass
class EnumValue:
    name: str                  # FOLDING_HALF_FOLD
    doc: str = ""
    line: int = 0


@dataclass
class Enum:
    name: str
    values: List[EnumValue]
    doc: str = ""
    line: int = 0


@dataclass
class External:
    kind: str                  # "record" or "enum"
    namespace: str
    name: str
    line: int = 0


@dataclass
class IntList:
    name: str
    doc: str = ""
    line: int = 0


@dataclass
class RecordList:
    name: str
    element: str
    doc: str = ""
    line: int = 0


@dataclass
class Field:
    name: str                  # UpperCamelCase, as in getName/setName
    text: str                  # name in the text form
    type: Type
    optional: bool
    doc: str = ""
    line: int = 0


@dataclass
class Record:
    name: str
    fields: List[Field]
    doc: str = ""
    line: int = 0

    @property
    def optional_fields(self):
        return [f for f in self.fields if f.optional]


@dataclass
class Param:
    name: str
    type: Type
    doc: str = ""
    line: int = 0


@dataclass
class Method:
    name: str
    id: int
    slot: int                  # 1-based place in the interface
    params: List[Param]
    result: Optional[str]      # interface name (IPrinter) or None
    doc: str = ""
    line: int = 0


@dataclass
class Interface:
    name: str                  # IPrintDevice
    owner: str                 # "server" or "client": the side its objects live on
    release_id: int
    methods: List[Method]
    doc: str = ""
    root: bool = False         # served at object id 0 and reached by the connector
    line: int = 0

    @property
    def short(self):
        """PrintDevice: the name without its leading I, used for classes and the runtime."""
        return self.name[1:]


@dataclass
class Description:
    enums: List[Enum] = field(default_factory=list)
    externals: List[External] = field(default_factory=list)
    intlists: List[IntList] = field(default_factory=list)
    lists: List[RecordList] = field(default_factory=list)
    records: List[Record] = field(default_factory=list)
    interfaces: List[Interface] = field(default_factory=list)

    def record(self, name):
        return next(r for r in self.records if r.name == name)

    def interface(self, name):
        return next(i for i in self.interfaces if i.name == name)

    def list_named(self, name):
        return next(l for l in self.lists if l.name == name)

    def records_in_dependency_order(self):
        """Records ordered so that every nested record comes before its users
        (the description has no cycles: the parser refuses them)."""
        done, order = set(), []

        def visit(record):
            if record.name in done:
                return
            done.add(record.name)
            for f in record.fields:
                if f.type.kind == "record":
                    visit(self.record(f.type.name))
                elif f.type.kind == "list":
                    visit(self.record(f.type.element))
            order.append(record)

        for r in self.records:
            visit(r)
        return order


# --------------------------------------------------------------- the parser

_TOKEN = re.compile(r"""
    (?P<doc>///(?!/)[^\n]*)
  | (?P<comment>//[^\n]*)
  | (?P<space>[ \t\r]+)
  | (?P<newline>\n)
  | (?P<string>"[^"\n]*")
  | (?P<number>-?\d+)
  | (?P<name>[A-Za-z_][A-Za-z_0-9]*(?:::[A-Za-z_][A-Za-z_0-9]*)*)
  | (?P<punct>[{}();,=])
""", re.VERBOSE)

PRIMITIVES = ("int", "bool", "string")

# The sibling components whose headers the generated code includes.
SIBLINGS = ("jobtune", "gearhand", "pixelforms")

# Names of every record class and of its constructor's body.
RECORD_MEMBERS = ("equals", "lessThan", "toString", "impl", "fields", "holder_")

CPP_KEYWORDS = frozenset("""
    alignas alignof and and_eq asm auto bitand bitor bool break case catch char char16_t char32_t class
    compl const const_cast constexpr continue decltype default delete do double dynamic_cast else enum
    explicit export extern false float for friend goto if inline int long mutable namespace new noexcept
    not not_eq nullptr operator or or_eq private protected public register reinterpret_cast return short
    signed sizeof static static_assert static_cast struct switch template this thread_local throw true
    try typedef typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq
    """.split())

_DETACHED = ("this /// comment is not on the line right before a declaration "
             "(a blank line or a // comment detaches it; use // for a comment that documents nothing)")


@dataclass
class _DocBlock:
    lines: List[str]
    first: int                 # line of its first ///
    last: int                  # line of its last ///


class _Parser:
    def __init__(self, text, path):
        self.path = path
        self.tokens = []           # (kind, value, line)
        self.docs = {}             # token index -> the _DocBlock right before that token
        self._tokenize(text)
        self.pos = 0

    def _error(self, line, message):
        return DescriptionError(f"{self.path}:{line}: {message}")

    def _tokenize(self, text):
        block = None               # the /// lines read since the last token
        line, pos, code_on_line = 1, 0, False
        while pos < len(text):
            m = _TOKEN.match(text, pos)
            if not m:
                raise self._error(line, f"unexpected character {text[pos]!r}")
            kind, value = m.lastgroup, m.group(m.lastgroup)
            pos = m.end()
            if kind == "newline":
                line += 1
                code_on_line = False
            elif kind == "space":
                pass
            elif kind == "doc":
                if code_on_line:
                    raise self._error(line, "a /// comment stands on a line of its own, "
                                            "right before the declaration it documents")
                if re.search(r"[@\\]param\b", value):
                    raise self._error(line, "describe a parameter with a /// comment on the line before it, "
                                            "not with @param")
                if value.rstrip().endswith("\\"):
                    raise self._error(line, "a /// line must not end with a backslash: in the generated "
                                            "C++ it would carry the comment on to the next line")
                if block and block.last != line - 1:
                    raise self._error(block.first, _DETACHED)
                block = block or _DocBlock([], line, line)
                block.lines.append(value[3:].strip())
                block.last = line
            elif kind == "comment":
                if block:
                    raise self._error(block.first, _DETACHED)
            else:
                if block:
                    if block.last != line - 1:
                        raise self._error(block.first, _DETACHED)
                    self.docs[len(self.tokens)] = block
                    block = None
                self.tokens.append((kind, value, line))
                code_on_line = True
        if block:
            raise self._error(block.first, _DETACHED)

    # token helpers
    def _peek(self):
        if self.pos < len(self.tokens):
            return self.tokens[self.pos]
        return ("eof", "", self.tokens[-1][2] if self.tokens else 1)   # an error at the end names the last line

    def _next(self):
        tok = self._peek()
        self.pos += 1
        return tok

    def _fail(self, message, tok=None):
        tok = tok or self._peek()
        raise self._error(tok[2], message)

    def _expect(self, kind, value=None):
        tok = self._next()
        if tok[0] == "eof":
            self._fail(f"the description ends where {value or kind} should follow", tok)
        if tok[0] != kind or (value is not None and tok[1] != value):
            self._fail(f"expected {value or kind}, found {tok[1]!r}", tok)
        return tok[1]

    def _doc(self):
        """The doc comment of the declaration that starts at the next token."""
        block = self.docs.pop(self.pos, None)
        return "\n".join(block.lines) if block else ""

    # grammar
    def parse(self):
        d = Description()
        self.raw_fields = {}       # record name -> [(optional, type name, field, text, doc, line)]
        self.raw_params = {}       # (interface, method) -> [(type name, name, doc, line)]
        while self._peek()[0] != "eof":
            doc = self._doc()
            line = self._peek()[2]
            keyword = self._expect("name")
            if keyword == "enum":
                d.enums.append(self._enum(doc, line))
            elif keyword == "external":
                if doc:
                    self._fail("a sibling component's type is documented by that component, "
                               "not by a /// comment here", (None, None, line))
                d.externals.append(self._external(line))
            elif keyword == "intlist":
                d.intlists.append(IntList(self._expect("name"), doc, line))
                self._expect("punct", ";")
            elif keyword == "list":
                name = self._expect("name")
                self._expect("name") == "of" or self._fail("expected 'of'")
                d.lists.append(RecordList(name, self._expect("name"), doc, line))
                self._expect("punct", ";")
            elif keyword == "record":
                d.records.append(self._record(doc, line))
            elif keyword == "interface":
                d.interfaces.append(self._interface(doc, line))
            else:
                self._fail(f"unknown declaration {keyword!r}", (None, None, line))
        if self.docs:
            index, block = min(self.docs.items())
            raise self._error(block.first, f"this /// comment documents nothing: it stands before "
                                           f"{self.tokens[index][1]!r}, which is not a declaration")
        _resolve(d, self)
        return d

    def _enum(self, doc, line):
        name = self._expect("name")
        self._expect("punct", "{")
        values = []
        while self._peek()[1] != "}":
            value_doc = self._doc()
            tok = self._peek()
            value = self._expect("name")
            if not value.startswith(name.upper() + "_"):
                self._fail(f"value {value} of {name} must start with {name.upper()}_", tok)
            values.append(EnumValue(value, value_doc, tok[2]))
            self._expect("punct", ";")
        self._expect("punct", "}")
        return Enum(name, values, doc, line)

    def _external(self, line):
        kind = self._expect("name")
        if kind not in ("record", "enum"):
            self._fail("an external type is a record or an enum")
        qualified = self._expect("name")
        if "::" not in qualified:
            self._fail("an external type names its component: component::Type")
        self._expect("punct", ";")
        ns, name = qualified.split("::")
        if ns not in SIBLINGS:
            raise self._error(line, f"external {kind} {qualified}: the generated code knows the "
                                    f"components {', '.join(SIBLINGS)}, not {ns}")
        return External(kind, ns, name, line)

    def _record(self, doc, line):
        name = self._expect("name")
        self._expect("punct", "{")
        raw = []
        while self._peek()[1] != "}":
            field_doc = self._doc()
            field_line = self._peek()[2]
            optional = False
            if self._peek()[1] == "optional":
                self._next()
                optional = True
            type_name = self._expect("name")
            field_name = self._expect("name")
            self._expect("punct", "=")
            text = self._expect("string")[1:-1]
            self._expect("punct", ";")
            raw.append((optional, type_name, field_name, text, field_doc, field_line))
        self._expect("punct", "}")
        self.raw_fields.setdefault(name, raw)
        return Record(name, [], doc, line)

    def _interface(self, doc, line):
        name = self._expect("name")
        if not re.match(r"I[A-Z]", name):
            self._fail(f"interface {name} must start with I")
        self._expect("name", "owner")
        owner = self._expect("name")
        if owner not in ("server", "client"):
            self._fail("owner is server or client")
        self._expect("name", "release")
        release = int(self._expect("number"))
        root = self._peek()[1] == "root"
        if root:
            self._next()
        self._expect("punct", "{")
        methods = []
        while self._peek()[1] != "}":
            method_doc = self._doc()
            method_line = self._peek()[2]
            result = self._expect("name")
            method = self._expect("name")
            self._expect("punct", "(")
            params = []
            while self._peek()[1] != ")":
                param_doc = self._doc()
                param_line = self._peek()[2]
                params.append((self._expect("name"), self._expect("name"), param_doc, param_line))
                if self._peek()[1] == ",":
                    self._next()
            self._expect("punct", ")")
            self._expect("punct", "=")
            method_id = int(self._expect("number"))
            self._expect("punct", ";")
            methods.append(Method(method, method_id, len(methods) + 1, [],
                                  None if result == "void" else result, method_doc, method_line))
            self.raw_params.setdefault((name, method), params)
        self._expect("punct", "}")
        return Interface(name, owner, release, methods, doc, root, line)


# --------------------------------------------------------------- the checks

class _Names:
    """Names that must be unique in one scope; the first declaration's line is kept."""

    def __init__(self, parser):
        self.parser = parser
        self.seen = {}             # name -> (line, what)

    def add(self, name, line, what, message):
        """message(first line, first what) is the error when `name` is taken."""
        if name in self.seen:
            raise self.parser._error(line, message(*self.seen[name]))
        self.seen[name] = (line, what)


def _resolve(d, parser):
    """Turn type names into Types and check the whole description."""
    kinds = {}
    types = _Names(parser)

    def declare(name, kind, what, line):
        if name in PRIMITIVES:
            raise parser._error(line, f"{what} {name} has the name of a built-in type")
        types.add(name, line, what, lambda first, _: f"{what} {name} is declared twice (first at line {first})")
        kinds[name] = kind

    for e in d.enums:
        declare(e.name, "enum", "enum", e.line)
    for x in d.externals:
        declare(f"{x.namespace}::{x.name}", "external_" + x.kind, "external " + x.kind, x.line)
    for l in d.intlists:
        declare(l.name, "intlist", "intlist", l.line)
    for r in d.records:
        declare(r.name, "record", "record", r.line)
    for l in d.lists:
        declare(l.name, "list", "list", l.line)
    for l in d.lists:
        if kinds.get(l.element) != "record":
            raise parser._error(l.line, f"list {l.name} of unknown record {l.element}")
    for i in d.interfaces:
        declare(i.name, "interface", "interface", i.line)

    _check_enums(d, parser)

    def type_of(name, line, allow_interface):
        if name in PRIMITIVES:
            return Type(name, name)
        kind = kinds.get(name)
        if kind is None or (kind == "interface" and not allow_interface):
            raise parser._error(line, f"unknown type {name}")
        element = d.list_named(name).element if kind == "list" else None
        return Type(kind, name, element)

    for r in d.records:
        fields, texts = _Names(parser), _Names(parser)
        for optional, type_name, name, text, doc, line in parser.raw_fields[r.name]:
            fields.add(name, line, name, lambda first, _: (
                f"field {name} is declared twice in record {r.name} (first at line {first})"))
            texts.add(text, line, name, lambda first, other: (
                f'text name "{text}" of {r.name}.{name} is already that of {r.name}.{other} (line {first})'))
            r.fields.append(Field(name, text, type_of(type_name, line, False), optional, doc, line))
        if not r.fields:
            raise parser._error(r.line, f"record {r.name} has no fields")
        _check_accessors(r, parser)
    _check_cycles(d, parser)

    roots = [i for i in d.interfaces if i.root]
    if not roots:
        raise parser._error(d.interfaces[0].line if d.interfaces else 1, "no interface is the root")
    if len(roots) > 1:
        raise parser._error(roots[1].line, f"interface {roots[1].name} is a second root "
                                           f"(the first is {roots[0].name} at line {roots[0].line})")
    ids = _Names(parser)
    ids.add(0, 1, "the root request", None)
    expected_release = 1
    for i in d.interfaces:
        if not i.methods:
            raise parser._error(i.line, f"interface {i.name} has no methods")
        _check_id(ids, i.release_id, i.line, f"the release id of {i.name}")
        if i.release_id != expected_release:
            raise parser._error(i.line, f"{i.name} has release id {i.release_id}, expected {expected_release}")
        expected_release = i.release_id + len(i.methods) + 1
        methods = _Names(parser)
        for m in i.methods:
            methods.add(m.name, m.line, m.name, lambda first, _: (
                f"method {m.name} is declared twice in interface {i.name} (first at line {first})"))
            _check_id(ids, m.id, m.line, f"the method id of {i.name}.{m.name}")
            if m.id != i.release_id + m.slot:
                raise parser._error(m.line, f"{i.name}.{m.name} has id {m.id}, "
                                            f"but its place makes it {i.release_id + m.slot}")
            params = _Names(parser)
            for type_name, name, doc, line in parser.raw_params[(i.name, m.name)]:
                params.add(name, line, name, lambda first, _: (
                    f"parameter {name} is declared twice in {i.name}.{m.name} (first at line {first})"))
                t = type_of(type_name, line, True)
                if t.is_external:
                    raise parser._error(line, f"parameter {name} of {i.name}.{m.name}: a method cannot take "
                                              f"a sibling component's type ({t.name}); wrap it in a record")
                m.params.append(Param(name, t, doc, line))
            if m.result is not None and kinds.get(m.result) != "interface":
                raise parser._error(m.line, f"{i.name}.{m.name} returns unknown {m.result}")

    _check_cpp_names(d, parser)


def _check_id(ids, number, line, what):
    ids.add(number, line, what, lambda first, other: f"{what} is {number}, already {other} (line {first})")


def _check_enums(d, parser):
    """Enumerators are unscoped C++ names: unique within and across enumerations."""
    values = _Names(parser)
    for e in d.enums:
        if not e.values:
            raise parser._error(e.line, f"enum {e.name} has no values")
        for v in e.values:
            values.add(v.name, v.line, e.name, lambda first, other: (
                f"value {v.name} is declared twice in enum {e.name} (first at line {first})" if other == e.name
                else f"value {v.name} of enum {e.name} is already a value of enum {other} (line {first})"))


def _check_accessors(r, parser):
    """Two fields must not make the same accessor or constructor parameter
    (Foo and OrDefaultFoo both make getOrDefaultFoo; Foo and foo the parameter
    foo), nor a name every record has or a C++ keyword (Default makes the
    parameter default)."""
    members = _Names(parser)
    for fixed in RECORD_MEMBERS:
        members.add(fixed, 0, None, None)
    for f in r.fields:
        parameter = f.name[0].lower() + f.name[1:]
        if parameter in CPP_KEYWORDS:
            raise parser._error(f.line, f"field {f.name} of record {r.name} makes the constructor parameter "
                                        f"{parameter}, a C++ keyword")
        made = [f"get{f.name}", f"set{f.name}", parameter]
        if f.optional:
            made += [f"getOrDefault{f.name}", f"has{f.name}", f"clear{f.name}"]
        for name in made:
            members.add(name, f.line, f.name, lambda first, other: (
                f"field {f.name} of record {r.name} makes the name {name}, " +
                (f"which field {other} (line {first}) makes too" if other else "which every record has")))


def _check_cycles(d, parser):
    """A record must not hold itself, directly or through other records and
    lists: its default value would never end and its layout would need itself."""
    state = {}                 # record name -> "open" while visited, "done" after

    def nested(f):
        return f.type.name if f.type.kind == "record" else f.type.element if f.type.kind == "list" else None

    def visit(record, path):
        state[record.name] = "open"
        for f in record.fields:
            inner = nested(f)
            if inner is None:
                continue
            step = path + [(record, f)]
            if state.get(inner) == "open":
                start = next(k for k, (r, _) in enumerate(step) if r.name == inner)
                cycle = step[start:]
                chain = " -> ".join(f"{r.name}.{g.name}" for r, g in cycle)
                raise parser._error(cycle[0][1].line, f"record {inner} contains itself: {chain} -> {inner}")
            if state.get(inner) is None:
                visit(d.record(inner), step)
        state[record.name] = "done"

    for r in d.records:
        if r.name not in state:
            visit(r, [])


def _check_cpp_names(d, parser):
    """The C++ names the generated code derives from the description must not
    meet: a record Set and an interface ISet would both make SetMarshaller,
    methods foo and Foo the same method id constant."""
    space, method_ids = _Names(parser), _Names(parser)

    def add(names, cpp, line, what):
        names.add(cpp, line, what, lambda first, other: (
            f"{what} makes the C++ name {cpp}, which {other} (line {first}) makes too"))

    for e in d.enums:
        for cpp in (e.name, f"{e.name}Marshaller"):
            add(space, cpp, e.line, f"enum {e.name}")
        for v in e.values:
            add(space, v.name, v.line, f"value {v.name} of enum {e.name}")
    for kind, items in (("intlist", d.intlists), ("list", d.lists), ("record", d.records)):
        for x in items:
            for cpp in [x.name, f"{x.name}Marshaller"] + ([f"{x.name}Impl"] if kind == "record" else []):
                add(space, cpp, x.line, f"{kind} {x.name}")
    add(method_ids, "kRootRequest", 1, "the root request")
    for i in d.interfaces:
        for cpp in (i.name, f"{i.short}Proxy", f"{i.short}Stub", f"{i.short}Marshaller"):
            add(space, cpp, i.line, f"interface {i.name}")
        add(method_ids, f"k{i.short}Release", i.line, f"interface {i.name}")
        for m in i.methods:
            add(method_ids, f"k{i.short}{m.name[0].upper()}{m.name[1:]}", m.line, f"method {i.name}.{m.name}")
            for name, line, what in [(m.name, m.line, f"method {i.name}.{m.name}")] + [
                    (p.name, p.line, f"parameter {p.name} of {i.name}.{m.name}") for p in m.params]:
                if name in CPP_KEYWORDS:
                    raise parser._error(line, f"{what}: {name} is a C++ keyword")


def load(path):
    with open(path, encoding="utf-8") as f:
        return parse(f.read(), path)


def parse(text, path="<description>"):
    return _Parser(text, path).parse()
