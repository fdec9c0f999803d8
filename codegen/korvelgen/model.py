"""The interface description: its parser and the checked model the emitters read.

The description language is small on purpose (see idl/korvel.idl for its
grammar). The parser turns it into plain objects and checks everything a
C++ compiler would not: value prefixes, method ids, unknown types, repeated
names. An error names the line, so a typo in the description fails the build
with a readable message instead of producing code that misbehaves.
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
class Enum:
    name: str
    values: List[str]
    doc: str = ""


@dataclass
class External:
    kind: str                  # "record" or "enum"
    namespace: str
    name: str


@dataclass
class IntList:
    name: str
    doc: str = ""


@dataclass
class RecordList:
    name: str
    element: str
    doc: str = ""


@dataclass
class Field:
    name: str                  # UpperCamelCase, as in getName/setName
    text: str                  # name in the text form
    type: Type
    optional: bool


@dataclass
class Record:
    name: str
    fields: List[Field]
    doc: str = ""

    @property
    def optional_fields(self):
        return [f for f in self.fields if f.optional]


@dataclass
class Param:
    name: str
    type: Type


@dataclass
class Method:
    name: str
    id: int
    slot: int                  # 1-based place in the interface
    params: List[Param]
    result: Optional[str]      # interface name (IPrinter) or None


@dataclass
class Interface:
    name: str                  # IPrintDevice
    owner: str                 # "server" or "client": the side its objects live on
    release_id: int
    methods: List[Method]
    doc: str = ""
    root: bool = False         # served at object id 0 and reached by the connector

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
        """Records ordered so that every nested record comes before its users."""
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
    (?P<doc>///[^\n]*)
  | (?P<comment>//[^\n]*)
  | (?P<space>[ \t\r]+)
  | (?P<newline>\n)
  | (?P<string>"[^"\n]*")
  | (?P<number>-?\d+)
  | (?P<name>[A-Za-z_][A-Za-z_0-9]*(?:::[A-Za-z_][A-Za-z_0-9]*)*)
  | (?P<punct>[{}();,=])
""", re.VERBOSE)

PRIMITIVES = ("int", "bool", "string")


class _Parser:
    def __init__(self, text, path):
        self.path = path
        self.tokens = []           # (kind, value, line)
        self.pending_doc = []
        line = 1
        pos = 0
        while pos < len(text):
            m = _TOKEN.match(text, pos)
            if not m:
                raise DescriptionError(f"{path}:{line}: unexpected character {text[pos]!r}")
            kind = m.lastgroup
            value = m.group(kind)
            if kind == "newline":
                line += 1
            elif kind not in ("space", "comment"):
                self.tokens.append((kind, value, line))
            pos = m.end()
        self.pos = 0

    # token helpers
    def _peek(self):
        while self.pos < len(self.tokens) and self.tokens[self.pos][0] == "doc":
            self.pending_doc.append(self.tokens[self.pos][1][3:].strip())
            self.pos += 1
        return self.tokens[self.pos] if self.pos < len(self.tokens) else ("eof", "", -1)

    def _next(self):
        tok = self._peek()
        self.pos += 1
        return tok

    def _fail(self, message, tok=None):
        tok = tok or self._peek()
        raise DescriptionError(f"{self.path}:{tok[2]}: {message}")

    def _expect(self, kind, value=None):
        tok = self._next()
        if tok[0] != kind or (value is not None and tok[1] != value):
            self._fail(f"expected {value or kind}, found {tok[1]!r}", tok)
        return tok[1]

    def _take_doc(self):
        doc = " ".join(self.pending_doc)
        self.pending_doc = []
        return doc

    # grammar
    def parse(self):
        d = Description()
        self.raw_fields = {}       # record name -> [(optional, type name, field, text, line)]
        self.raw_params = {}
        while self._peek()[0] != "eof":
            keyword = self._expect("name")
            if keyword == "enum":
                d.enums.append(self._enum())
            elif keyword == "external":
                d.externals.append(self._external())
            elif keyword == "intlist":
                d.intlists.append(IntList(self._expect("name"), self._take_doc()))
                self._expect("punct", ";")
            elif keyword == "list":
                name = self._expect("name")
                self._expect("name") == "of" or self._fail("expected 'of'")
                d.lists.append(RecordList(name, self._expect("name"), self._take_doc()))
                self._expect("punct", ";")
            elif keyword == "record":
                d.records.append(self._record())
            elif keyword == "interface":
                d.interfaces.append(self._interface())
            else:
                self._fail(f"unknown declaration {keyword!r}")
        _resolve(d, self)
        return d

    def _enum(self):
        doc = self._take_doc()
        name = self._expect("name")
        self._expect("punct", "{")
        values = []
        while self._peek()[1] != "}":
            tok = self._peek()
            value = self._expect("name")
            if not value.startswith(name.upper() + "_"):
                self._fail(f"value {value} of {name} must start with {name.upper()}_", tok)
            values.append(value)
            self._expect("punct", ";")
        self._expect("punct", "}")
        return Enum(name, values, doc)

    def _external(self):
        kind = self._expect("name")
        if kind not in ("record", "enum"):
            self._fail("an external type is a record or an enum")
        qualified = self._expect("name")
        if "::" not in qualified:
            self._fail("an external type names its component: component::Type")
        self._expect("punct", ";")
        ns, name = qualified.split("::")
        return External(kind, ns, name)

    def _record(self):
        doc = self._take_doc()
        name = self._expect("name")
        self._expect("punct", "{")
        raw = []
        while self._peek()[1] != "}":
            line = self._peek()[2]
            optional = False
            if self._peek()[1] == "optional":
                self._next()
                optional = True
            type_name = self._expect("name")
            field_name = self._expect("name")
            self._expect("punct", "=")
            text = self._expect("string")[1:-1]
            self._expect("punct", ";")
            raw.append((optional, type_name, field_name, text, line))
        self._expect("punct", "}")
        self.raw_fields[name] = raw
        return Record(name, [], doc)

    def _interface(self):
        doc = self._take_doc()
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
            line = self._peek()[2]
            result = self._expect("name")
            method = self._expect("name")
            self._expect("punct", "(")
            params = []
            while self._peek()[1] != ")":
                params.append((self._expect("name"), self._expect("name"), line))
                if self._peek()[1] == ",":
                    self._next()
            self._expect("punct", ")")
            self._expect("punct", "=")
            method_id = int(self._expect("number"))
            self._expect("punct", ";")
            slot = len(methods) + 1
            if method_id != release + slot:
                raise DescriptionError(
                    f"{self.path}:{line}: {name}.{method} has id {method_id}, "
                    f"but its place makes it {release + slot}")
            methods.append(Method(method, method_id, slot, [],
                                  None if result == "void" else result))
            self.raw_params[(name, method)] = params
        self._expect("punct", "}")
        return Interface(name, owner, release, methods, doc, root)


def _resolve(d, parser):
    """Turn type names into Types and check the whole description."""
    kinds = {}

    def declare(name, kind):
        if name in kinds:
            raise DescriptionError(f"{parser.path}: {name} is declared twice")
        kinds[name] = kind

    for e in d.enums:
        declare(e.name, "enum")
    for x in d.externals:
        declare(f"{x.namespace}::{x.name}", "external_" + x.kind)
    for l in d.intlists:
        declare(l.name, "intlist")
    for r in d.records:
        declare(r.name, "record")
    for l in d.lists:
        declare(l.name, "list")
        if kinds.get(l.element) != "record":
            raise DescriptionError(f"{parser.path}: list {l.name} of unknown record {l.element}")
    for i in d.interfaces:
        declare(i.name, "interface")

    def type_of(name, line, allow_interface):
        if name in PRIMITIVES:
            return Type(name, name)
        kind = kinds.get(name)
        if kind is None or (kind == "interface" and not allow_interface):
            raise DescriptionError(f"{parser.path}:{line}: unknown type {name}")
        element = d.list_named(name).element if kind == "list" else None
        return Type(kind, name, element)

    for r in d.records:
        seen = set()
        for optional, type_name, name, text, line in parser.raw_fields[r.name]:
            if name in seen:
                raise DescriptionError(f"{parser.path}:{line}: {r.name}.{name} declared twice")
            seen.add(name)
            r.fields.append(Field(name, text, type_of(type_name, line, False), optional))

    if sum(1 for i in d.interfaces if i.root) != 1:
        raise DescriptionError(f"{parser.path}: exactly one interface is the root")
    expected_release = 1
    for i in d.interfaces:
        if i.release_id != expected_release:
            raise DescriptionError(
                f"{parser.path}: {i.name} has release id {i.release_id}, expected {expected_release}")
        expected_release = i.release_id + len(i.methods) + 1
        for m in i.methods:
            for type_name, name, line in parser.raw_params[(i.name, m.name)]:
                m.params.append(Param(name, type_of(type_name, line, True)))
            if m.result is not None and kinds.get(m.result) != "interface":
                raise DescriptionError(f"{parser.path}: {i.name}.{m.name} returns unknown {m.result}")


def load(path):
    with open(path, encoding="utf-8") as f:
        return _Parser(f.read(), path).parse()
