#include "socket/handshake.h"

#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/marshallers.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

namespace vemra::proglibs::conduit::detail {
namespace {

// Bounds on what a handshake may name, far above any real use.
constexpr std::size_t kMostModules = 256;
constexpr std::size_t kLongestName = 1024;

void PutU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i));
}

void PutText(std::string& out, const std::string& text) {
  PutU32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

std::uint32_t ReadU32(ByteStream& in) {
  const unsigned char* bytes = in.Read(4);
  return static_cast<std::uint32_t>(GetInt32(bytes));
}

std::string ReadText(ByteStream& in, std::size_t longest) {
  const std::uint32_t size = ReadU32(in);
  if (size > longest || size > in.Remaining()) throw StreamError("text of " + std::to_string(size) + " bytes");
  const unsigned char* bytes = in.Read(size);
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

std::vector<std::string> ReadNames(ByteStream& in) {
  const std::uint32_t count = ReadU32(in);
  if (count > kMostModules) throw StreamError(std::to_string(count) + " modules");
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) names.push_back(ReadText(in, kLongestName));
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? std::string("none") : text;
}


}  // namespace

std::string EncodeHello(const std::string& component, const std::vector<std::string>& modules) {
  std::string out;
  PutU32(out, kHandshakeMagic);
  PutU32(out, kProtocolVersion);
  PutText(out, component);
  PutU32(out, static_cast<std::uint32_t>(modules.size()));
  for (const std::string& module : modules) PutText(out, module);
  return out;
}

std::string EncodeWelcome(const std::vector<std::string>& modules, const std::string& checksum) {
  std::string out;
  PutU32(out, kHandshakeMagic);
  PutU32(out, kProtocolVersion);
  PutU32(out, static_cast<std::uint32_t>(modules.size()));
  for (const std::string& module : modules) PutText(out, module);
  PutText(out, checksum);
  return out;
}

std::string EncodeRefusal(const std::string& reason) {
  std::string out;
  PutU32(out, kHandshakeMagic);
  PutU32(out, kProtocolVersion);
  PutText(out, reason.substr(0, kLongestName));
  return out;
}

bool DecodeHello(ByteStream& payload, Hello& hello, std::string& fault) {
  try {
    if (ReadU32(payload) != kHandshakeMagic) {
      fault = "not a conduit client (its hello has the wrong magic number)";
      return false;
    }
    hello.version = ReadU32(payload);
    if (hello.version != kProtocolVersion) return true;   // refused by CheckHello, with the reason
    hello.component = ReadText(payload, kLongestName);
    hello.modules = ReadNames(payload);
    if (payload.Remaining() != 0) throw StreamError(std::to_string(payload.Remaining()) + " bytes too many");
    return true;
  } catch (const StreamError& error) {
    fault = std::string("malformed hello: ") + error.what();
    return false;
  }
}

std::string CheckHello(const Hello& hello, const std::string& component, const std::vector<std::string>& modules) {
  if (hello.version != kProtocolVersion) {
    return "runtime protocol version " + std::to_string(hello.version) + " is not served here (this server speaks " +
           std::to_string(kProtocolVersion) + ")";
  }
  if (hello.component != component) {
    return "this is a server of component " + component + ", not of " + hello.component;
  }
  if (hello.modules.empty()) return "the client asks for no module";
  for (const std::string& module : hello.modules) {
    if (std::find(modules.begin(), modules.end(), module) == modules.end()) {
      return "module \"" + module + "\" is not served here (modules: " + Joined(modules) + ")";
    }
  }
  return {};
}

Welcome ClientHandshake(Channel& channel, FrameReader& reader, const std::string& component,
                        const std::string& address, const std::vector<std::string>& modules,
                        std::chrono::milliseconds timeout) {
  const std::string where = "server for component " + component + " at " + address;
  const std::string hello = EncodeHello(component, modules);
  if (hello.size() > kHandshakeFrameLimit) {
    throw ConnectError("cannot connect to the " + where + ": the module list is too long for a handshake");
  }
  std::string fault;
  FrameHeader header;
  header.kind = FrameKind::kHello;
  const auto deadline = Clock::now() + timeout;
  // Once connected, a failure before the deadline is a refusal (the server,
  // or TLS on either side, ended the handshake); past it, nobody answered.
  const auto fail = [&deadline](const std::string& text) {
    if (Clock::now() >= deadline) throw ConnectError(text);
    throw RefusedError(text);
  };
  if (!WriteFrameBy(channel, header, hello.data(), hello.size(), deadline, fault)) {
    fail("handshake with the " + where + " failed: " + fault);
  }

  reader.SetFrameLimit(kHandshakeFrameLimit);
  reader.SetDeadline(deadline);
  Frame frame;
  const FrameReader::Status status = reader.Read(channel, frame, FrameReader::Wait::Until(deadline), fault);
  reader.ClearDeadline();
  if (status == FrameReader::Status::kClosed) {
    throw RefusedError("handshake with the " + where +
                       " failed: it closed the connection without an answer (the server's log may say why)");
  }
  if (status != FrameReader::Status::kFrame) fail("handshake with the " + where + " failed: " + fault);
  ByteStream& answer = *frame.payload;
  try {
    if (frame.header.kind != FrameKind::kWelcome && frame.header.kind != FrameKind::kRefusal) {
      throw StreamError(std::string("a ") + KindName(frame.header.kind) + " frame instead of an answer");
    }
    if (ReadU32(answer) != kHandshakeMagic) throw StreamError("the wrong magic number");
    const std::uint32_t version = ReadU32(answer);
    if (frame.header.kind == FrameKind::kRefusal) {
      throw RefusedError("the " + where + " refused the connection: " + ReadText(answer, kLongestName));
    }
    if (version != kProtocolVersion) {
      throw RefusedError("the " + where + " speaks runtime protocol version " + std::to_string(version) +
                         ", this client " + std::to_string(kProtocolVersion));
    }
    Welcome welcome;
    welcome.modules = ReadNames(answer);
    welcome.checksum = ReadText(answer, kLongestName);
    for (const std::string& module : modules) {
      if (std::find(welcome.modules.begin(), welcome.modules.end(), module) == welcome.modules.end()) {
        throw RefusedError("the " + where + " does not serve module \"" + module + "\" (modules: " +
                           Joined(welcome.modules) + ")");
      }
    }
    return welcome;
  } catch (const StreamError& error) {
    throw RefusedError("handshake with the " + where + " failed: not a conduit server (" + error.what() + ")");
  }
}

}  // namespace vemra::proglibs::conduit::detail
