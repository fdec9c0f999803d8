"""The remote interfaces: interfaces, proxies, stubs, references and brokers.

Writes the public headers interfaces.h, brokers.h, reference_marshallers.h,
proxies.h and stubs.h, and the sources korvelproxy.inc, korvelstub.inc,
korvelmarshaller_references.inc and brokers.inc. What is the same for every
method or interface lives in the hand-written proxy_support.h,
stub_support.h and src/reference_support.h; the templates here write one
short function per method and one switch per stub.

Templates are dedented blocks; a line that holds only `@name@` is replaced by
a signature or call wrapped at that line's indentation (see _fill).
"""

from .cpp import HEADER_BANNER, NS, block, doc, marshaller, paragraphs, param_decl, takes_wire, upper_first

INTERFACES_H = "include/vemra/iface/korvel/interfaces.h"
BROKERS_H = "include/vemra/iface/korvel/brokers.h"
REFERENCES_H = "include/vemra/iface/korvel/reference_marshallers.h"
PROXIES_H = "include/vemra/iface/korvel/proxies.h"
STUBS_H = "include/vemra/iface/korvel/stubs.h"
PROXY_INC = "src/korvelproxy.inc"
STUB_INC = "src/korvelstub.inc"
REFERENCES_INC = "src/korvelmarshaller_references.inc"
BROKERS_INC = "src/brokers.inc"

# Longest line the emitter writes when it can break it.
LINE = 110

PROXY_PARAMS = ["int objectId", "std::shared_ptr<conduit::ConnectionHandler> connection",
                "std::shared_ptr<InterfaceBrokers> brokers"]
RECEIVE_PARAMS = ["std::shared_ptr<conduit::ByteStream> request",
                  "std::shared_ptr<conduit::ConnectionHandler> connection"]


def outputs(d):
    return {
        INTERFACES_H: _interfaces_h(d),
        BROKERS_H: _brokers_h(d),
        REFERENCES_H: _references_h(d),
        PROXIES_H: _proxies_h(d),
        STUBS_H: _stubs_h(d),
        PROXY_INC: _proxy_inc(d),
        STUB_INC: _stub_inc(d),
        REFERENCES_INC: _references_inc(d),
        BROKERS_INC: _brokers_inc(d),
    }


# ---------------------------------------------------------------- helpers

def _guard(path):
    return "VEMRA_IFACE_KORVEL_" + path.split("/")[-1].replace(".", "_").upper()


def _header(path, intro, includes, body):
    guard = _guard(path)
    include_lines = "".join(f"#include {i}\n" if i else "\n" for i in includes)
    return (f"{HEADER_BANNER}{intro}#ifndef {guard}\n#define {guard}\n\n{include_lines}\n"
            f"namespace {NS} {{\n\n{body}}}  // namespace {NS}\n\n#endif  // {guard}\n")


def _source(intro, includes, body):
    include_lines = "".join(f"#include {i}\n" if i else "\n" for i in includes)
    if include_lines:
        include_lines += "\n"
    return f"{HEADER_BANNER}{intro}{include_lines}namespace {NS} {{\n\n{body}}}  // namespace {NS}\n"


def _wrap(head, items, tail, indent=""):
    """`head`, the items separated by commas, then `tail`: on one line when it
    fits, else wrapped with the items aligned after `head`, or four spaces in
    when `head` itself is long."""
    one = f"{indent}{head}{', '.join(items)}{tail}"
    if len(one) <= LINE or not items:
        return one
    column = len(indent) + len(head)
    lines, current = [], indent + head
    if column > 60:
        column = len(indent) + 4
        lines, current = [indent + head.rstrip()], " " * column
    for k, item in enumerate(items):
        piece = item + (", " if k < len(items) - 1 else tail)
        if current.strip() and not current.endswith("(") and len(current) + len(piece.rstrip()) > LINE:
            lines.append(current.rstrip())
            current = " " * column
        current += piece
    lines.append(current.rstrip())
    return "\n".join(lines)


def _fill(text, **wrapped):
    """Replaces each line that holds only `@name@` by wrapped[name], a
    (head, items, tail) triple given to _wrap with that line's indentation."""
    out = []
    for line in text.split("\n"):
        marker = line.strip()
        name = marker[1:-1] if len(marker) > 2 and marker[0] == marker[-1] == "@" else None
        if name in wrapped:
            head, items, tail = wrapped[name]
            out.append(_wrap(head, items, tail, line[: len(line) - len(line.lstrip())]))
        else:
            out.append(line)
    return "\n".join(out)


def _fatal(source, function, text):
    """A KORVEL_FATAL call, for _fill."""
    return "KORVEL_FATAL(", [f'"{source}"', f'"{function}"', f'"{text}"'], ");"


def _param_decl(t):
    """A parameter as the interface passes it; a list is named by its own type name."""
    return f"const {t.name}&" if t.kind == "list" else param_decl(t)


def _param_list(m):
    return [f"{_param_decl(p.type)} {p.name}" for p in m.params]


def _result(m):
    return f"std::shared_ptr<{m.result}>" if m.result else "void"


def _full(i, cls, member):
    return f"{NS}::{i.short}{cls}::{member}"


def _stub_params(i):
    return ["void* object", "int objectId", "std::shared_ptr<conduit::ConnectionHandler> connection",
            "std::shared_ptr<InterfaceBrokers> brokers", f"std::shared_ptr<{i.name}> implementation"]


def _owner_text(i):
    if i.owner == "server":
        return "Implemented by the server; clients reach it through its proxy."
    return "Implemented by a client and handed to the server, which calls back through its proxy."


# ---------------------------------------------------------------- interfaces.h

_ENTRY_POINTS = """\
  /// Client: the proxy of the root object of the server registered as
  /// "KORVEL" (in this process or at the default address), made with a new
  /// brokers record. Any thread. ConnectError when no server answers; an
  /// empty pointer after a fatal report when the server sent no usable
  /// reply. A server of another interface version is reported and its
  /// proxy returned all the same.
  static std::shared_ptr<IPrintDevice> Connect();
  /// As Connect, with the caller's brokers record, which makes every proxy
  /// and stub of the connection. A record without a broker is reported and
  /// nothing is done (empty pointer).
  static std::shared_ptr<IPrintDevice> ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers);

 protected:
  /// Server: offers `implementation` as the root object of "KORVEL" and
  /// serves on runtime threads. For the server's own class, which derives
  /// from IPrintDevice. An empty implementation is reported and not
  /// registered; while a server of "KORVEL" stands, the runtime refuses a
  /// second one (ConnectError) and the first keeps serving.
  static void RegisterServer(std::shared_ptr<IPrintDevice> implementation);
  /// As RegisterServer, with the caller's brokers record (which must hold a broker).
  static void RegisterServerUsingBrokers(std::shared_ptr<IPrintDevice> implementation,
                                         std::shared_ptr<InterfaceBrokers> brokers);
  /// Withdraws the server (its connections are closed) and drops the implementation.
  static void UnregisterServer();
"""


def _method_doc(m):
    """The method's description, then its parameters' (those that have one)."""
    params = "\n".join(f"@param {p.name} {p.doc}" for p in m.params if p.doc)
    return paragraphs(m.doc, params)


def _interface_decl(i):
    methods = "".join(doc(_method_doc(m), 2) +
                      _wrap(f"virtual {_result(m)} {m.name}(", _param_list(m), ") = 0;", "  ") + "\n"
                      for m in i.methods)
    entry = f"\n{_ENTRY_POINTS}" if i.root else ""
    return (doc(paragraphs(i.doc, _owner_text(i))) +
            f"class KORVEL_EXPORT {i.name} {{\n public:\n{methods}"
            f"  /// Objects go with their last owner: interfaces are held and passed as shared pointers.\n"
            f"  virtual ~{i.name}();\n{entry}}};\n\n")


def _release_id(i):
    return f"MethodId::k{i.short}Release"


def _method_id(i, m):
    return f"MethodId::k{i.short}{upper_first(m.name)}"


def _method_ids(d):
    """The wire's method ids as named constants, so that requests and dispatch read by name."""
    lines = ["/// Method ids on the wire. They are numbered across the component: each",
             "/// interface has its release id, then one id per method in slot order.",
             "namespace MethodId {",
             "inline constexpr int kRootRequest = 0;  ///< The root request, answered by the root interface's stub."]
    for i in d.interfaces:
        lines.append(f"// {i.name}")
        lines.append(f"inline constexpr int k{i.short}Release = {i.release_id};  ///< The release request of its proxies.")
        lines += [f"inline constexpr int k{i.short}{upper_first(m.name)} = {m.id};  ///< {i.name}::{m.name}"
                  for m in i.methods]
    return "\n".join(lines) + "\n}  // namespace MethodId\n\n"


def _interfaces_h(d):
    intro = block("""
        /// @file
        /// The seven remote interfaces. Each is an abstract class without data;
        /// objects are held and passed as shared pointers. A call on a proxy
        /// blocks until the other side has served it; arguments are copied into
        /// the request before it leaves, so the caller keeps its values.
        """)
    forward = "struct InterfaceBrokers;\n" + "".join(f"class {i.name};\n" for i in d.interfaces) + "\n"
    body = forward + _method_ids(d) + "".join(_interface_decl(i) for i in d.interfaces)
    includes = ["<vemra/iface/korvel/enums.h>", "<vemra/iface/korvel/export.h>", "<vemra/iface/korvel/records.h>",
                "", "<memory>", "<string>", "<vector>"]
    return _header(INTERFACES_H, intro, includes, body)


# ---------------------------------------------------------------- brokers.h

def _broker_decls(i):
    s = i.short
    return "".join(f"  /// {text}\n" + _wrap(head, params, ");", "  ") + "\n" for text, head, params in (
        (f"A new {s}Proxy for the object `objectId` of `connection`.",
         f"virtual std::shared_ptr<conduit::IProxy> make{s}Proxy(", PROXY_PARAMS),
        (f"A new {s}Stub that serves `implementation` as the object `objectId` of `connection`.",
         f"virtual std::shared_ptr<conduit::IStub> make{s}Stub(", _stub_params(i)),
        (f"The {i.name} behind `stub` when it is a {s}Stub; an empty pointer otherwise.",
         f"virtual std::shared_ptr<{i.name}> get{s}Instance(", ["std::shared_ptr<conduit::IStub> stub"])))


def _brokers_h(d):
    intro = block("""
        /// @file
        /// InterfaceBroker: the factory of every proxy and stub of a connection,
        /// and the way back from a stub to the local object behind it.
        ///
        /// Per interface X, in this order:
        ///   makeXProxy(id, connection, brokers)  a new XProxy, seen as IProxy
        ///   makeXStub(object, id, connection, brokers, implementation)
        ///                                        a new XStub owned by a shared pointer
        ///   getXInstance(stub)                   the implementation behind an XStub,
        ///                                        empty for any other stub
        /// Override any of them to have other classes made; the brokers record
        /// that holds the broker is handed on to everything made through it. The
        /// runtime calls the factories on its own threads: an override must keep
        /// no changing state or guard it. Nothing here locks or throws on its own.
        """)
    body = ("/// The factory of every proxy and stub of a connection (see the file's description).\n"
            "class KORVEL_EXPORT InterfaceBroker {\n public:\n"
            "  /// A broker that makes the component's own proxies and stubs.\n  InterfaceBroker();\n"
            "  /// Destroys the broker.\n  virtual ~InterfaceBroker();\n\n"
            + "\n".join(_broker_decls(i) for i in d.interfaces) + "};\n\n")
    includes = ["<vemra/iface/korvel/export.h>", "<vemra/iface/korvel/interface_brokers.h>",
                "<vemra/iface/korvel/interfaces.h>", "<vemra/iface/korvel/wire.h>", "", "<memory>"]
    return _header(BROKERS_H, intro, includes, body)


# ---------------------------------------------------------------- reference_marshallers.h

def _reference_decl(i):
    t = f"std::shared_ptr<{i.name}>"
    return _fill(block(f"""
        /// The wire form of a reference to an {i.name}: the object's id on the connection.
        struct KORVEL_EXPORT {i.short}Marshaller {{
          /// 4, whatever `value` holds.
          static int SizeOf(const {t}& value);
          /// Appends the reference; refuses what has no wire form (see the file's description).
          static void Encode(conduit::ByteStream& stream, const {t}& value, const WireContext& wire);
          /// The object the reference names; an empty pointer after a report when there is none.
          static {t} Decode(conduit::ByteStream& stream, const WireContext& wire);
          /// Encode in the public form: the connection and the brokers as shared pointers.
          @encode@
          /// Decode in the public form: the connection and the brokers as shared pointers.
          @decode@
        }};

        """), encode=("static void Encode(", ["std::shared_ptr<conduit::ByteStream> stream", f"const {t}& value",
                                              "std::shared_ptr<conduit::ConnectionHandler> connection",
                                              "std::shared_ptr<InterfaceBrokers> brokers"], ");"),
        decode=(f"static {t} Decode(", ["std::shared_ptr<conduit::ByteStream> stream",
                                        "std::shared_ptr<conduit::ConnectionHandler> connection",
                                        "std::shared_ptr<InterfaceBrokers> brokers"], ");"))


def _references_h(d):
    owners = "\n".join(f'///   {i.short + "Marshaller":32} {i.name:24} {i.owner:7} "{i.short}"' for i in d.interfaces)
    intro = block("""
        /// @file
        /// The marshallers of interface references. A reference is 4 bytes: the
        /// object's id on the connection, signed little-endian. SizeOf is 4
        /// whatever the pointer holds. Stateless; any thread.
        ///
        /// The objects of each interface live on one side (IsServer() of the
        /// connection tells which side this is):
        ///   Marshaller                       Interface                Side    Name in the runtime
        """) + owners + "\n" + block("""
        ///
        /// Encode on the owning side makes (or finds) the object's stub; on the
        /// other side the object must be a proxy of this connection and its id is
        /// written. An empty pointer, or a value that is not a proxy of this
        /// connection, has no wire form: it is refused with a fatal report and
        /// nothing is written, so the message stays short and the runtime refuses
        /// to send it. Decode gives, on the owning side, the very object that was
        /// sent, and on the other side the proxy for the id (one per id); when it
        /// cannot, it reports `"Failed to decode <Name>"` and returns an empty
        /// pointer. StreamError passes through when fewer than 4 bytes remain.
        """)
    body = "".join(_reference_decl(i) for i in d.interfaces)
    includes = ["<vemra/iface/korvel/export.h>", "<vemra/iface/korvel/interfaces.h>", "<vemra/iface/korvel/wire.h>",
                "", "<memory>"]
    return _header(REFERENCES_H, intro, includes, body)


# ---------------------------------------------------------------- proxies.h

def _proxy_decl(i):
    c = f"{i.short}Proxy"
    methods = "".join(f"  /// Calls {m.name} on the remote object and waits until it has been served.\n" +
                      _wrap(f"{_result(m)} {m.name}(", _param_list(m), ") override;", "  ") + "\n"
                      for m in i.methods)
    head = _fill(block(f"""
        /// The stand-in for a remote {i.name}. Made by the brokers when a reference
        /// to such an object arrives; fetches the module id of "korvel" from the
        /// connection (ProtocolError when it carries none).
        class KORVEL_EXPORT {c} : public {i.name}, public conduit::IProxy {{
         public:
          /// The proxy of the object `objectId` of `connection`; `brokers` makes what its calls return.
          @constructor@

        """), constructor=(f"{c}(", PROXY_PARAMS, ");"))
    tail = "\n" + block(f"""
          /// Gives the held references back (Release), once, whatever happens.
          ~{c}() override;
          /// The connection the remote object lives on.
          virtual std::shared_ptr<conduit::ConnectionHandler> GetConnectionHandler();
          /// Sends the release request and leaves the connection's table. Called
          /// by the destructor; calling it otherwise gives the references back twice.
          virtual void Release();
          /// The remote object's id on the connection.
          int GetObjectId() override;
          /// Counts one more reference received for the remote object.
          void IncreaseReferenceCount() override;

         private:
          detail::ProxyCore core_;
        }};

        """)
    return head + methods + tail


def _proxies_h(d):
    intro = block("""
        /// @file
        /// The proxies: one per interface, the caller's side of a remote object.
        ///
        /// A method call sizes one request exactly, sends it and waits for the
        /// reply (every method waits, also those without a result); it may come
        /// from any thread and holds no lock while it waits. When the connection
        /// is lost, a method without result returns normally and a method with a
        /// result makes a fatal report and returns an empty pointer. Exceptions of
        /// the runtime (RemoteError when the other side failed) pass through.
        ///
        /// A proxy counts the references it received; when its last owner drops
        /// it, it gives them back in one release request and leaves the
        /// connection's table. It keeps its connection alive.
        """)
    body = "".join(_proxy_decl(i) for i in d.interfaces)
    includes = ["<vemra/iface/korvel/export.h>", "<vemra/iface/korvel/interfaces.h>",
                "<vemra/iface/korvel/proxy_support.h>", "<vemra/iface/korvel/wire.h>", "", "<memory>", "<string>",
                "<vector>"]
    return _header(PROXIES_H, intro, includes, body)


# ---------------------------------------------------------------- stubs.h

def _stub_decl(i):
    c = f"{i.short}Stub"
    served = f"/// Serves the release id {i.release_id} and the method ids {i.methods[0].id} to {i.methods[-1].id}"
    if i.root:
        served += (",\n/// and id 0, the root request (a reference to the implementation and the\n"
                   "/// interface version),")
    comment = served + "\n" + block(f"""
        /// for a local {i.name}. Made by the brokers, owned by the runtime's
        /// stub table through a shared pointer; keeps the implementation alive.
        /// `implementation` must not be empty.
        """)
    bases = ["public conduit::IStub", f"public std::enable_shared_from_this<{c}>"]
    return comment + _fill(block(f"""
        @class@
         public:
          /// The stub of `implementation` as the object `objectId` of `connection`, known to the runtime as `object`.
          @constructor@
          /// Drops the stub's share of the implementation.
          ~{c}() override;

          /// The object's id on the connection.
          int GetObjectId() override;
          /// The object's address as the runtime's tables know it.
          void* GetObject() override;
          /// Serves one request and returns its reply. An unknown method id is reported
          /// ("Unsupported method") and answered with no reply; the implementation is not called.
          @receive@
          /// Counts one more reference handed to the other side.
          void IncreaseReferenceCount() override;
          /// The count left; below 0 it is reported and returned as it is.
          int DecreaseReferenceCount(int count) override;
          /// True: the stub serves requests of every module.
          bool AcceptsModule(int moduleId) override;

          /// The local object the calls reach.
          std::shared_ptr<{i.name}> GetImplementation();

         private:
          detail::StubCore<{i.name}> core_;
        }};

        """), constructor=(f"{c}(", _stub_params(i), ");"),
        receive=("std::shared_ptr<conduit::ByteStream> Receive(", RECEIVE_PARAMS, ") override;"),
        **{"class": (f"class KORVEL_EXPORT {c} : ", bases, " {")})


def _stubs_h(d):
    intro = block("""
        /// @file
        /// The stubs: one per interface, the owner's side of an object made known
        /// to the other side of a connection.
        ///
        /// Receive reads the method id, decodes the arguments, gives the request
        /// back, calls the implementation and answers with a reply of exactly the
        /// result's size (0 bytes for a method without result). It runs on the
        /// runtime's threads; the implementation must be ready for whatever
        /// concurrency the runtime allows. Exceptions of the implementation and of
        /// the marshallers pass to the runtime, which answers the caller with an
        /// error.
        """)
    body = "".join(_stub_decl(i) for i in d.interfaces)
    includes = ["<vemra/iface/korvel/export.h>", "<vemra/iface/korvel/interfaces.h>",
                "<vemra/iface/korvel/stub_support.h>", "<vemra/iface/korvel/wire.h>", "", "<memory>"]
    return _header(STUBS_H, intro, includes, body)


# ---------------------------------------------------------------- korvelproxy.inc

def _request_line(i, m):
    line = f"  std::shared_ptr<conduit::ByteStream> request = core_.Request({_method_id(i, m)}, "
    terms = [f"{marshaller(p.type)}::SizeOf({p.name})" for p in m.params]
    one = line + " + ".join(terms) + ");"
    if len(one) <= LINE:
        return one + "\n"
    indent = " " * len(f"      core_.Request({_method_id(i, m)}, ")
    return (f"  std::shared_ptr<conduit::ByteStream> request =\n      core_.Request({_method_id(i, m)}, "
            + (" +\n" + indent).join(terms) + ");\n")


def _encode_line(p):
    if takes_wire(p.type):
        return f"  {marshaller(p.type)}::Encode(*request, {p.name}, wire);\n"
    return f"  {marshaller(p.type)}::Encode(*request, {p.name});\n"


def _lost_text(i, m):
    return (f"The connection was lost unexpectedly during method call but "
            f"'{i.short}.{m.name}' has a return value or out params!")


def _proxy_method(i, m):
    c = f"{i.short}Proxy"
    text = _wrap(f"{_result(m)} {c}::{m.name}(", _param_list(m), ") {") + "\n"
    if not m.params and m.result is None:
        return text + f"  core_.SendWithoutResult(core_.Request({_method_id(i, m)}, 0));\n}}\n\n"
    if m.result is not None or any(takes_wire(p.type) for p in m.params):
        text += "  const WireContext wire = core_.Wire();\n"
    text += _request_line(i, m) + "".join(_encode_line(p) for p in m.params)
    if m.result is None:
        return text + "  core_.SendWithoutResult(std::move(request));\n}\n\n"
    return text + _fill(block(f"""
          const std::shared_ptr<conduit::ByteStream> reply = core_.Send(std::move(request));
          if (!reply) {{
            @report@
            return nullptr;
          }}
          std::shared_ptr<{m.result}> result = {m.result[1:]}Marshaller::Decode(*reply, wire);
          core_.Free(reply);
          return result;
        }}

        """), report=_fatal("korvelproxy", _full(i, "Proxy", m.name), _lost_text(i, m)))


def _proxy_members(i):
    c = f"{i.short}Proxy"
    return _fill(block(f"""
        // ---- {c}

        {i.name}::~{i.name}() = default;

        @constructor@
            : core_(objectId, std::move(connection), std::move(brokers)) {{}}

        {c}::~{c}() {{
          core_.ReleaseOnDestruction([this] {{ {c}::Release(); }});
        }}

        std::shared_ptr<conduit::ConnectionHandler> {c}::GetConnectionHandler() {{
          return core_.Connection();
        }}

        void {c}::Release() {{ core_.Release({_release_id(i)}); }}

        int {c}::GetObjectId() {{ return core_.ObjectId(); }}

        void {c}::IncreaseReferenceCount() {{ core_.IncreaseReferenceCount(); }}

        """), constructor=(f"{c}::{c}(", PROXY_PARAMS, ")")) + "".join(_proxy_method(i, m) for m in i.methods)


def _proxy_inc(d):
    intro = "// The interfaces' destructors and the proxies' members; included by korvelproxy.cpp.\n"
    return _source(intro, [], "".join(_proxy_members(i) for i in d.interfaces))


# ---------------------------------------------------------------- korvelstub.inc

def _handler_name(m):
    return f"Serve{upper_first(m.name)}"


def _decode_line(p):
    if takes_wire(p.type):
        return f"  auto {p.name} = {marshaller(p.type)}::Decode(call.Request(), call.Wire());\n"
    return f"  auto {p.name} = {marshaller(p.type)}::Decode(call.Request());\n"


def _call_arg(p):
    return f"std::move({p.name})" if p.type.kind == "interface" else p.name


def _handler(i, m):
    args = ", ".join(_call_arg(p) for p in m.params)
    text = _wrap(f"std::shared_ptr<conduit::ByteStream> {_handler_name(m)}(",
                 [f"{i.name}& implementation", "detail::StubCall& call"], ") {") + "\n"
    text += "".join(_decode_line(p) for p in m.params)
    text += "  call.ArgumentsDecoded();\n"
    if m.result is None:
        return text + f"  implementation.{m.name}({args});\n  return call.EmptyReply();\n}}\n\n"
    return text + f"  return call.Reply<{m.result[1:]}Marshaller>(implementation.{m.name}({args}));\n}}\n\n"


def _switch(i):
    cases = ""
    if i.root:
        cases += "    case MethodId::kRootRequest:\n      return ServeRootRequest(core_.Implementation(), call);\n"
    cases += (f"    case {_release_id(i)}:\n"
              f"      return detail::ServeRelease(call, shared_from_this(), core_.Connection(), \"{i.short}\");\n")
    for m in i.methods:
        cases += f"    case {_method_id(i, m)}:\n      return {_handler_name(m)}(implementation, call);\n"
    return cases


def _stub_members(i):
    c = f"{i.short}Stub"
    handlers = "".join(_handler(i, m) for m in i.methods)
    opening = _fill(block(f"""
        @constructor@
            : core_(object, objectId, std::move(connection), std::move(brokers), std::move(implementation)) {{}}

        {c}::~{c}() = default;

        int {c}::GetObjectId() {{ return core_.ObjectId(); }}

        void* {c}::GetObject() {{ return core_.Object(); }}

        @receive@
          detail::StubCall call(std::move(request), std::move(connection), core_.Brokers());
          {i.name}& implementation = *core_.Implementation();
          switch (call.MethodId()) {{
        """), constructor=(f"{c}::{c}(", _stub_params(i), ")"),
        receive=(f"std::shared_ptr<conduit::ByteStream> {c}::Receive(", RECEIVE_PARAMS, ") {"))
    closing = _fill(block(f"""
            default:
              break;
          }}
          @unsupported@
          return nullptr;
        }}

        void {c}::IncreaseReferenceCount() {{ core_.IncreaseReferenceCount(); }}

        int {c}::DecreaseReferenceCount(int count) {{
          const int left = core_.DecreaseReferenceCount(count);
          if (left < 0) {{
            @negative@
          }}
          return left;
        }}

        bool {c}::AcceptsModule(int) {{ return true; }}

        std::shared_ptr<{i.name}> {c}::GetImplementation() {{ return core_.Implementation(); }}

        """), unsupported=_fatal("korvelstub", _full(i, "Stub", "Receive"), "Unsupported method"),
        negative=_fatal("korvelstub", _full(i, "Stub", "DecreaseReferenceCount"), "Negative reference count"))
    return f"// ---- {c}\n\nnamespace {{\n\n{handlers}}}  // namespace\n\n{opening}{_switch(i)}{closing}"


def _stub_inc(d):
    intro = "// The stubs' members and their method handlers; included by korvelstub.cpp.\n"
    return _source(intro, [], "".join(_stub_members(i) for i in d.interfaces))


# ---------------------------------------------------------------- korvelmarshaller_references.inc

def _reference_traits(i):
    s = i.short
    return block(f"""
        struct {s}Reference {{
          using Interface = {i.name};
          using Proxy = {s}Proxy;
          static constexpr bool kOwnedByServer = {"true" if i.owner == "server" else "false"};
          static constexpr auto kMakeProxy = &InterfaceBroker::make{s}Proxy;
          static constexpr auto kMakeStub = &InterfaceBroker::make{s}Stub;
          static constexpr auto kGetInstance = &InterfaceBroker::get{s}Instance;
          static const std::string& Name() {{
            static const std::string name("{s}");
            return name;
          }}
        }};

        """)


def _reference_marshaller(i):
    s = i.short
    m = f"{s}Marshaller"
    t = f"std::shared_ptr<{i.name}>"
    encode = f"{NS}::{m}::Encode"
    return _fill(block(f"""
        // ---- {m}

        int {m}::SizeOf(const {t}&) {{ return refs::kReferenceSize; }}

        @nested_encode@
          switch (refs::Encode<{s}Reference>(stream, value, wire)) {{
            case refs::Encoded::kWritten:
              return;
            case refs::Encoded::kEmpty:
              @empty@
              return;
            case refs::Encoded::kNotAProxyOfThisConnection:
              @foreign@
              return;
            case refs::Encoded::kNoStub:
              @no_stub@
              return;
          }}
        }}

        {t} {m}::Decode(conduit::ByteStream& stream, const WireContext& wire) {{
          {t} object = refs::Decode<{s}Reference>(stream, wire);
          if (!object) {{
            @failed@
          }}
          return object;
        }}

        @public_encode@
          Encode(*stream, value, WireContext{{connection, brokers}});
        }}

        @public_decode@
          return Decode(*stream, WireContext{{connection, brokers}});
        }}

        """),
        nested_encode=(f"void {m}::Encode(", ["conduit::ByteStream& stream", f"const {t}& value",
                                              "const WireContext& wire"], ") {"),
        empty=_fatal("korvelmarshaller", encode, f"Cannot encode an empty {s} reference"),
        foreign=_fatal("korvelmarshaller", encode, f"Cannot encode a {s} that is not a proxy of this connection"),
        no_stub=_fatal("korvelmarshaller", encode, f"Cannot encode a {s}: no stub was made for it"),
        failed=_fatal("korvelmarshaller", f"{NS}::{m}::Decode", f"Failed to decode {s}"),
        public_encode=(f"void {m}::Encode(", ["std::shared_ptr<conduit::ByteStream> stream", f"const {t}& value",
                                              "std::shared_ptr<conduit::ConnectionHandler> connection",
                                              "std::shared_ptr<InterfaceBrokers> brokers"], ") {"),
        public_decode=(f"{t} {m}::Decode(", ["std::shared_ptr<conduit::ByteStream> stream",
                                             "std::shared_ptr<conduit::ConnectionHandler> connection",
                                             "std::shared_ptr<InterfaceBrokers> brokers"], ") {"))


def _references_inc(d):
    intro = "// The marshallers of interface references; included by korvelmarshaller.cpp.\n"
    includes = ['"reference_support.h"', '"report.h"', "", "<vemra/iface/korvel/brokers.h>",
                "<vemra/iface/korvel/proxies.h>", "<vemra/iface/korvel/reference_marshallers.h>", "", "<string>"]
    traits = "".join(_reference_traits(i) for i in d.interfaces)
    body = (f"namespace {{\n\n// What the reference helpers need to know of each interface.\n{traits}}}  // namespace\n\n"
            + "".join(_reference_marshaller(i) for i in d.interfaces))
    return _source(intro, includes, body)


# ---------------------------------------------------------------- brokers.inc

def _broker_defaults(i):
    s = i.short
    return _fill(block(f"""
        @make_proxy@
          return std::make_shared<{s}Proxy>(objectId, std::move(connection), std::move(brokers));
        }}

        @make_stub@
          @make_stub_body@
        }}

        @get_instance@
          const std::shared_ptr<{s}Stub> own = std::dynamic_pointer_cast<{s}Stub>(std::move(stub));
          return own ? own->GetImplementation() : nullptr;
        }}

        """),
        make_proxy=(f"std::shared_ptr<conduit::IProxy> InterfaceBroker::make{s}Proxy(", PROXY_PARAMS, ") {"),
        make_stub=(f"std::shared_ptr<conduit::IStub> InterfaceBroker::make{s}Stub(", _stub_params(i), ") {"),
        make_stub_body=(f"return std::make_shared<{s}Stub>(", ["object", "objectId", "std::move(connection)",
                                                               "std::move(brokers)", "std::move(implementation)"],
                        ");"),
        get_instance=(f"std::shared_ptr<{i.name}> InterfaceBroker::get{s}Instance(",
                      ["std::shared_ptr<conduit::IStub> stub"], ") {"))


def _brokers_inc(d):
    intro = "// The default operations of InterfaceBroker; included by brokers.cpp.\n"
    return _source(intro, [], "".join(_broker_defaults(i) for i in d.interfaces))
