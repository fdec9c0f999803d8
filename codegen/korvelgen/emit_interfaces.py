"""The remote interfaces: interfaces, proxies, stubs, references and brokers.

Writes the public headers interfaces.h, brokers.h, reference_marshallers.h,
proxies.h and stubs.h, and the sources korvelproxy.inc, korvelstub.inc,
korvelmarshaller_references.inc and brokers.inc. What is the same for every
method or interface lives in the hand-written proxy_support.h,
stub_support.h and src/reference_support.h; the templates here write one
short function per method and one switch per stub.
"""

from .cpp import HEADER_BANNER, NS, block, marshaller, param_decl, takes_wire, upper_first

INTERFACES_H = "include/vemra/iface/korvel/interfaces.h"
BROKERS_H = "include/vemra/iface/korvel/brokers.h"
REFERENCES_H = "include/vemra/iface/korvel/reference_marshallers.h"
PROXIES_H = "include/vemra/iface/korvel/proxies.h"
STUBS_H = "include/vemra/iface/korvel/stubs.h"
PROXY_INC = "src/korvelproxy.inc"
STUB_INC = "src/korvelstub.inc"
REFERENCES_INC = "src/korvelmarshaller_references.inc"
BROKERS_INC = "src/brokers.inc"

# Longest line the emitter writes before it breaks a size sum over lines.
LINE = 110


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
    include_lines = "".join(f"#include {i}\n" for i in includes)
    if include_lines:
        include_lines += "\n"
    return f"{HEADER_BANNER}{intro}{include_lines}namespace {NS} {{\n\n{body}}}  // namespace {NS}\n"


def _param_decl(t):
    """A parameter as the interface passes it; a list is named by its own type name."""
    return f"const {t.name}&" if t.kind == "list" else param_decl(t)


def _params(m):
    return ", ".join(f"{_param_decl(p.type)} {p.name}" for p in m.params)


def _result(m):
    return f"std::shared_ptr<{m.result}>" if m.result else "void"


def _full(i, cls, member):
    return f"{NS}::{i.short}{cls}::{member}"


def _owner_text(i):
    if i.owner == "server":
        return "Implemented by the server; clients reach it through its proxy."
    return "Implemented by a client and handed to the server, which calls back through its proxy."


# ---------------------------------------------------------------- interfaces.h

_ENTRY_POINTS = """\
  // Client: the proxy of the root object of the server registered as
  // "KORVEL" (in this process or at the default address), made with a new
  // brokers record. Any thread. ConnectError when no server answers; an
  // empty pointer after a fatal report when the server sent no usable
  // reply. A server of another interface version is reported and its
  // proxy returned all the same.
  static std::shared_ptr<IPrintDevice> Connect();
  // As Connect, with the caller's brokers record, which makes every proxy
  // and stub of the connection. A record without a broker is reported and
  // nothing is done (empty pointer).
  static std::shared_ptr<IPrintDevice> ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers);

 protected:
  // Server: offers `implementation` as the root object of "KORVEL" and
  // serves on runtime threads; replaces an earlier registration's
  // implementation. For the server's own class, which derives from
  // IPrintDevice. An empty implementation is reported and not registered.
  static void RegisterServer(std::shared_ptr<IPrintDevice> implementation);
  // As RegisterServer, with the caller's brokers record (which must hold a broker).
  static void RegisterServerUsingBrokers(std::shared_ptr<IPrintDevice> implementation,
                                         std::shared_ptr<InterfaceBrokers> brokers);
  // Withdraws the server and drops the implementation.
  static void UnregisterServer();
"""


def _interface_decl(i):
    methods = "".join(f"  virtual {_result(m)} {m.name}({_params(m)}) = 0;\n" for m in i.methods)
    entry = f"\n{_ENTRY_POINTS}" if i.root else ""
    return (f"// {_owner_text(i)}\n"
            f"class KORVEL_EXPORT {i.name} {{\n public:\n{methods}  virtual ~{i.name}();\n{entry}}};\n\n")


def _interfaces_h(d):
    intro = block("""
        // The seven remote interfaces. Each is an abstract class without data;
        // objects are held and passed as shared pointers. A call on a proxy
        // blocks until the other side has served it; arguments are copied into
        // the request before it leaves, so the caller keeps its values.
        """)
    forward = "struct InterfaceBrokers;\n" + "".join(f"class {i.name};\n" for i in d.interfaces) + "\n"
    body = forward + "".join(_interface_decl(i) for i in d.interfaces)
    includes = ["<vemra/iface/korvel/enums.h>", "<vemra/iface/korvel/export.h>", "<vemra/iface/korvel/records.h>",
                "", "<memory>", "<string>", "<vector>"]
    return _header(INTERFACES_H, intro, includes, body)


# ---------------------------------------------------------------- brokers.h

def _broker_decls(i):
    s = i.short
    return block(f"""
          virtual std::shared_ptr<conduit::IProxy> make{s}Proxy(int objectId,
                                                              std::shared_ptr<conduit::ConnectionHandler> connection,
                                                              std::shared_ptr<InterfaceBrokers> brokers);
          virtual std::shared_ptr<conduit::IStub> make{s}Stub(void* object, int objectId,
                                                            std::shared_ptr<conduit::ConnectionHandler> connection,
                                                            std::shared_ptr<InterfaceBrokers> brokers,
                                                            std::shared_ptr<{i.name}> implementation);
          virtual std::shared_ptr<{i.name}> get{s}Instance(std::shared_ptr<conduit::IStub> stub);
        """)


def _brokers_h(d):
    intro = block("""
        // InterfaceBroker: the factory of every proxy and stub of a connection,
        // and the way back from a stub to the local object behind it.
        //
        // Per interface X, in this order:
        //   makeXProxy(id, connection, brokers)  a new XProxy, seen as IProxy
        //   makeXStub(object, id, connection, brokers, implementation)
        //                                        a new XStub owned by a shared pointer
        //   getXInstance(stub)                   the implementation behind an XStub,
        //                                        empty for any other stub
        // Override any of them to have other classes made; the brokers record
        // that holds the broker is handed on to everything made through it. The
        // runtime calls the factories on its own threads: an override must keep
        // no changing state or guard it. Nothing here locks or throws on its own.
        """)
    body = ("class KORVEL_EXPORT InterfaceBroker {\n public:\n  InterfaceBroker();\n  virtual ~InterfaceBroker();\n\n"
            + "\n".join(block(_broker_decls(i), 2) for i in d.interfaces) + "};\n\n")
    includes = ["<vemra/iface/korvel/export.h>", "<vemra/iface/korvel/interface_brokers.h>",
                "<vemra/iface/korvel/interfaces.h>", "<vemra/iface/korvel/wire.h>", "", "<memory>"]
    return _header(BROKERS_H, intro, includes, body)


# ---------------------------------------------------------------- reference_marshallers.h

def _reference_decl(i):
    t = f"std::shared_ptr<{i.name}>"
    return block(f"""
        struct KORVEL_EXPORT {i.short}Marshaller {{
          static int SizeOf(const {t}& value);
          static void Encode(conduit::ByteStream& stream, const {t}& value, const WireContext& wire);
          static {t} Decode(conduit::ByteStream& stream, const WireContext& wire);
          static void Encode(std::shared_ptr<conduit::ByteStream> stream, const {t}& value,
                             std::shared_ptr<conduit::ConnectionHandler> connection,
                             std::shared_ptr<InterfaceBrokers> brokers);
          static {t} Decode(std::shared_ptr<conduit::ByteStream> stream,
                            std::shared_ptr<conduit::ConnectionHandler> connection,
                            std::shared_ptr<InterfaceBrokers> brokers);
        }};

        """)


def _references_h(d):
    owners = "\n".join(f'//   {i.short + "Marshaller":32} {i.name:24} {i.owner:7} "{i.short}"' for i in d.interfaces)
    intro = block("""
        // The marshallers of interface references. A reference is 4 bytes: the
        // object's id on the connection, signed little-endian. SizeOf is 4
        // whatever the pointer holds. Stateless; any thread.
        //
        // The objects of each interface live on one side (IsServer() of the
        // connection tells which side this is):
        //   Marshaller                       Interface                Side    Name in the runtime
        """) + owners + "\n" + block("""
        //
        // Encode on the owning side makes (or finds) the object's stub; on the
        // other side the object must be a proxy of this connection and its id is
        // written. An empty pointer, or a value that is not a proxy of this
        // connection, has no wire form: it is refused with a fatal report and
        // nothing is written, so the message stays short and the runtime refuses
        // to send it. Decode gives, on the owning side, the very object that was
        // sent, and on the other side the proxy for the id (one per id); when it
        // cannot, it reports "Failed to decode <Name>" and returns an empty
        // pointer. StreamError passes through when fewer than 4 bytes remain.
        """)
    body = "".join(_reference_decl(i) for i in d.interfaces)
    includes = ["<vemra/iface/korvel/export.h>", "<vemra/iface/korvel/interfaces.h>", "<vemra/iface/korvel/wire.h>",
                "", "<memory>"]
    return _header(REFERENCES_H, intro, includes, body)


# ---------------------------------------------------------------- proxies.h

def _proxy_decl(i):
    c = f"{i.short}Proxy"
    methods = "".join(f"  {_result(m)} {m.name}({_params(m)}) override;\n" for m in i.methods)
    return block(f"""
        // The stand-in for a remote {i.name}. Made by the brokers when a reference
        // to such an object arrives; fetches the module id of "korvel" from the
        // connection (ProtocolError when it carries none).
        class KORVEL_EXPORT {c} : public {i.name}, public conduit::IProxy {{
         public:
          {c}(int objectId, std::shared_ptr<conduit::ConnectionHandler> connection,
              {" " * len(c)}std::shared_ptr<InterfaceBrokers> brokers);

        """) + methods + block(f"""

          // Gives the held references back (Release), once, whatever happens.
          ~{c}() override;
          // The connection the remote object lives on.
          virtual std::shared_ptr<conduit::ConnectionHandler> GetConnectionHandler();
          // Sends the release request and leaves the connection's table. Called
          // by the destructor; calling it otherwise gives the references back twice.
          virtual void Release();
          int GetObjectId() override;
          void IncreaseReferenceCount() override;

         private:
          detail::ProxyCore core_;
        }};

        """)


def _proxies_h(d):
    intro = block("""
        // The proxies: one per interface, the caller's side of a remote object.
        //
        // A method call sizes one request exactly, sends it and waits for the
        // reply (every method waits, also those without a result); it may come
        // from any thread and holds no lock while it waits. When the connection
        // is lost, a method without result returns normally and a method with a
        // result makes a fatal report and returns an empty pointer. Exceptions of
        // the runtime (RemoteError when the other side failed) pass through.
        //
        // A proxy counts the references it received; when its last owner drops
        // it, it gives them back in one release request and leaves the
        // connection's table. It keeps its connection alive.
        """)
    body = "".join(_proxy_decl(i) for i in d.interfaces)
    includes = ["<vemra/iface/korvel/export.h>", "<vemra/iface/korvel/interfaces.h>",
                "<vemra/iface/korvel/proxy_support.h>", "<vemra/iface/korvel/wire.h>", "", "<memory>", "<string>",
                "<vector>"]
    return _header(PROXIES_H, intro, includes, body)


# ---------------------------------------------------------------- stubs.h

def _stub_decl(i):
    c = f"{i.short}Stub"
    served = f"the release id {i.release_id} and the method ids {i.methods[0].id} to {i.methods[-1].id}"
    if i.root:
        served += ", and id 0, the root request (a reference to the implementation and the interface version)"
    return block(f"""
        // Serves {served}
        // for a local {i.name}. Made by the brokers, owned by the runtime's
        // stub table through a shared pointer; keeps the implementation alive.
        // `implementation` must not be empty.
        class KORVEL_EXPORT {c} : public conduit::IStub, public std::enable_shared_from_this<{c}> {{
         public:
          {c}(void* object, int objectId, std::shared_ptr<conduit::ConnectionHandler> connection,
              {" " * len(c)}std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<{i.name}> implementation);
          ~{c}() override;

          int GetObjectId() override;
          void* GetObject() override;
          // An unknown method id is reported ("Unsupported method") and answered
          // with no reply; the implementation is not called.
          std::shared_ptr<conduit::ByteStream> Receive(std::shared_ptr<conduit::ByteStream> request,
                                                       std::shared_ptr<conduit::ConnectionHandler> connection) override;
          void IncreaseReferenceCount() override;
          // The count left; below 0 it is reported and returned as it is.
          int DecreaseReferenceCount(int count) override;
          bool AcceptsModule(int moduleId) override;

          // The local object the calls reach.
          std::shared_ptr<{i.name}> GetImplementation();

         private:
          detail::StubCore<{i.name}> core_;
        }};

        """)


def _stubs_h(d):
    intro = block("""
        // The stubs: one per interface, the owner's side of an object made known
        // to the other side of a connection.
        //
        // Receive reads the method id, decodes the arguments, gives the request
        // back, calls the implementation and answers with a reply of exactly the
        // result's size (0 bytes for a method without result). It runs on the
        // runtime's threads; the implementation must be ready for whatever
        // concurrency the runtime allows. Exceptions of the implementation and of
        // the marshallers pass to the runtime, which answers the caller with an
        // error.
        """)
    body = "".join(_stub_decl(i) for i in d.interfaces)
    includes = ["<vemra/iface/korvel/export.h>", "<vemra/iface/korvel/interfaces.h>",
                "<vemra/iface/korvel/stub_support.h>", "<vemra/iface/korvel/wire.h>", "", "<memory>"]
    return _header(STUBS_H, intro, includes, body)


# ---------------------------------------------------------------- korvelproxy.inc

def _size_sum(m):
    if not m.params:
        return "0"
    return " + ".join(f"{marshaller(p.type)}::SizeOf({p.name})" for p in m.params)


def _request_line(m):
    line = f"  std::shared_ptr<conduit::ByteStream> request = core_.Request({m.id}, {_size_sum(m)});"
    if len(line) <= LINE:
        return line + "\n"
    terms = [f"{marshaller(p.type)}::SizeOf({p.name})" for p in m.params]
    indent = " " * len(f"      core_.Request({m.id}, ")
    joined = (" +\n" + indent).join(terms)
    return f"  std::shared_ptr<conduit::ByteStream> request =\n      core_.Request({m.id}, {joined});\n"


def _encode_line(p):
    if takes_wire(p.type):
        return f"  {marshaller(p.type)}::Encode(*request, {p.name}, wire);\n"
    return f"  {marshaller(p.type)}::Encode(*request, {p.name});\n"


def _lost_text(i, m):
    return (f"The connection was lost unexpectedly during method call but "
            f"'{i.short}.{m.name}' has a return value or out params!")


def _proxy_method(i, m):
    c = f"{i.short}Proxy"
    needs_wire = m.result is not None or any(takes_wire(p.type) for p in m.params)
    text = f"{_result(m)} {c}::{m.name}({_params(m)}) {{\n"
    if not m.params and m.result is None:
        return text + f"  core_.SendWithoutResult(core_.Request({m.id}, 0));\n}}\n\n"
    if needs_wire:
        text += "  const WireContext wire = core_.Wire();\n"
    text += _request_line(m)
    text += "".join(_encode_line(p) for p in m.params)
    if m.result is None:
        return text + "  core_.SendWithoutResult(std::move(request));\n}\n\n"
    result_marshaller = f"{m.result[1:]}Marshaller"
    return text + block(f"""
          const std::shared_ptr<conduit::ByteStream> reply = core_.Send(std::move(request));
          if (!reply) {{
            KORVEL_FATAL("korvelproxy", "{_full(i, "Proxy", m.name)}",
                         "{_lost_text(i, m)}");
            return nullptr;
          }}
          std::shared_ptr<{m.result}> result = {result_marshaller}::Decode(*reply, wire);
          core_.Free(reply);
          return result;
        }}

        """)


def _proxy_members(i):
    c = f"{i.short}Proxy"
    pad = " " * (len(c) * 2 + 3)
    return block(f"""
        // ---- {c}

        {i.name}::~{i.name}() = default;

        {c}::{c}(int objectId, std::shared_ptr<conduit::ConnectionHandler> connection,
        {pad}std::shared_ptr<InterfaceBrokers> brokers)
            : core_(objectId, std::move(connection), std::move(brokers)) {{}}

        {c}::~{c}() {{
          core_.ReleaseOnDestruction([this] {{ {c}::Release(); }});
        }}

        std::shared_ptr<conduit::ConnectionHandler> {c}::GetConnectionHandler() {{ return core_.Connection(); }}

        void {c}::Release() {{ core_.Release({i.release_id}); }}

        int {c}::GetObjectId() {{ return core_.ObjectId(); }}

        void {c}::IncreaseReferenceCount() {{ core_.IncreaseReferenceCount(); }}

        """) + "".join(_proxy_method(i, m) for m in i.methods)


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
    text = (f"std::shared_ptr<conduit::ByteStream> {_handler_name(m)}({i.name}& implementation, "
            f"detail::StubCall& call) {{\n")
    text += "".join(_decode_line(p) for p in m.params)
    text += "  call.ArgumentsDecoded();\n"
    if m.result is None:
        return text + f"  implementation.{m.name}({args});\n  return call.EmptyReply();\n}}\n\n"
    return text + f"  return call.Reply<{m.result[1:]}Marshaller>(implementation.{m.name}({args}));\n}}\n\n"


def _switch(i):
    cases = ""
    if i.root:
        cases += "    case 0:\n      return ServeRootRequest(core_.Implementation(), call);\n"
    cases += (f"    case {i.release_id}:\n"
              f"      return detail::ServeRelease(call, shared_from_this(), core_.Connection(), \"{i.short}\");\n")
    for m in i.methods:
        cases += f"    case {m.id}:\n      return {_handler_name(m)}(implementation, call);\n"
    return cases


def _stub_members(i):
    c = f"{i.short}Stub"
    pad = " " * (len(c) * 2 + 3)
    handlers = "".join(_handler(i, m) for m in i.methods)
    return (f"// ---- {c}\n\nnamespace {{\n\n{handlers}}}  // namespace\n\n" + block(f"""
        {c}::{c}(void* object, int objectId, std::shared_ptr<conduit::ConnectionHandler> connection,
        {pad}std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<{i.name}> implementation)
            : core_(object, objectId, std::move(connection), std::move(brokers), std::move(implementation)) {{}}

        {c}::~{c}() = default;

        int {c}::GetObjectId() {{ return core_.ObjectId(); }}

        void* {c}::GetObject() {{ return core_.Object(); }}

        std::shared_ptr<conduit::ByteStream> {c}::Receive(std::shared_ptr<conduit::ByteStream> request,
        {" " * (len(c) * 2 + 40)}std::shared_ptr<conduit::ConnectionHandler> connection) {{
          detail::StubCall call(std::move(request), std::move(connection), core_.Brokers());
          {i.name}& implementation = *core_.Implementation();
          switch (call.MethodId()) {{
        """) + _switch(i) + block(f"""
            default:
              break;
          }}
          KORVEL_FATAL("korvelstub", "{_full(i, "Stub", "Receive")}", "Unsupported method");
          return nullptr;
        }}

        void {c}::IncreaseReferenceCount() {{ core_.IncreaseReferenceCount(); }}

        int {c}::DecreaseReferenceCount(int count) {{
          const int left = core_.DecreaseReferenceCount(count);
          if (left < 0) {{
            KORVEL_FATAL("korvelstub", "{_full(i, "Stub", "DecreaseReferenceCount")}", "Negative reference count");
          }}
          return left;
        }}

        bool {c}::AcceptsModule(int) {{ return true; }}

        std::shared_ptr<{i.name}> {c}::GetImplementation() {{ return core_.Implementation(); }}

        """))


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
    enc = f"{NS}::{m}::Encode"
    pad = " " * (len(m) * 2 + 12)
    return block(f"""
        // ---- {m}

        int {m}::SizeOf(const {t}&) {{ return refs::kReferenceSize; }}

        void {m}::Encode(conduit::ByteStream& stream, const {t}& value, const WireContext& wire) {{
          switch (refs::Encode<{s}Reference>(stream, value, wire)) {{
            case refs::Encoded::kWritten:
              return;
            case refs::Encoded::kEmpty:
              KORVEL_FATAL("korvelmarshaller", "{enc}", "Cannot encode an empty {s} reference");
              return;
            case refs::Encoded::kNotAProxyOfThisConnection:
              KORVEL_FATAL("korvelmarshaller", "{enc}", "Cannot encode a {s} that is not a proxy of this connection");
              return;
            case refs::Encoded::kNoStub:
              KORVEL_FATAL("korvelmarshaller", "{enc}", "Cannot encode a {s}: no stub was made for it");
              return;
          }}
        }}

        {t} {m}::Decode(conduit::ByteStream& stream, const WireContext& wire) {{
          {t} object = refs::Decode<{s}Reference>(stream, wire);
          if (!object) {{
            KORVEL_FATAL("korvelmarshaller", "{NS}::{m}::Decode", "Failed to decode {s}");
          }}
          return object;
        }}

        void {m}::Encode(std::shared_ptr<conduit::ByteStream> stream, const {t}& value,
        {pad}std::shared_ptr<conduit::ConnectionHandler> connection, std::shared_ptr<InterfaceBrokers> brokers) {{
          Encode(*stream, value, WireContext{{connection, brokers}});
        }}

        {t} {m}::Decode(std::shared_ptr<conduit::ByteStream> stream,
        {" " * (len(t) + len(m) + 11)}std::shared_ptr<conduit::ConnectionHandler> connection,
        {" " * (len(t) + len(m) + 11)}std::shared_ptr<InterfaceBrokers> brokers) {{
          return Decode(*stream, WireContext{{connection, brokers}});
        }}

        """)


def _references_inc(d):
    intro = "// The marshallers of interface references; included by korvelmarshaller.cpp.\n"
    includes = ['"reference_support.h"', '"report.h"', "", "<vemra/iface/korvel/brokers.h>",
                "<vemra/iface/korvel/proxies.h>", "<vemra/iface/korvel/reference_marshallers.h>", "", "<string>"]
    include_lines = "".join(f"#include {x}\n" if x else "\n" for x in includes)
    traits = "".join(_reference_traits(i) for i in d.interfaces)
    body = (f"namespace {{\n\n// What the reference helpers need to know of each interface.\n{traits}}}  // namespace\n\n"
            + "".join(_reference_marshaller(i) for i in d.interfaces))
    return f"{HEADER_BANNER}{intro}{include_lines}\nnamespace {NS} {{\n\n{body}}}  // namespace {NS}\n"


# ---------------------------------------------------------------- brokers.inc

def _broker_defaults(i):
    s = i.short
    return block(f"""
        std::shared_ptr<conduit::IProxy> InterfaceBroker::make{s}Proxy(int objectId,
            std::shared_ptr<conduit::ConnectionHandler> connection, std::shared_ptr<InterfaceBrokers> brokers) {{
          return std::make_shared<{s}Proxy>(objectId, std::move(connection), std::move(brokers));
        }}

        std::shared_ptr<conduit::IStub> InterfaceBroker::make{s}Stub(void* object, int objectId,
            std::shared_ptr<conduit::ConnectionHandler> connection, std::shared_ptr<InterfaceBrokers> brokers,
            std::shared_ptr<{i.name}> implementation) {{
          return std::make_shared<{s}Stub>(object, objectId, std::move(connection), std::move(brokers),
                                      {" " * len(s)}std::move(implementation));
        }}

        std::shared_ptr<{i.name}> InterfaceBroker::get{s}Instance(std::shared_ptr<conduit::IStub> stub) {{
          const std::shared_ptr<{s}Stub> own = std::dynamic_pointer_cast<{s}Stub>(std::move(stub));
          return own ? own->GetImplementation() : nullptr;
        }}

        """)


def _brokers_inc(d):
    intro = "// The default operations of InterfaceBroker; included by brokers.cpp.\n"
    return _source(intro, [], "".join(_broker_defaults(i) for i in d.interfaces))
