// The handshake that opens every socket connection.
//
// The client speaks first, one hello frame:
//   u32 magic, u32 runtime protocol version, string component, u32 count,
//   count × string module
// (strings as the runtime writes them: an int length, then the bytes). The
// server answers with one frame, a welcome:
//   u32 magic, u32 version, u32 count, count × string module, string checksum
// or a refusal:
//   u32 magic, u32 version, string reason
// and closes the connection after a refusal. The connection's module
// numbering is the client's list on both ends; the server refuses a client
// of another component, of another protocol version, or one that asks for a
// module the server does not serve.
//
// Internal to the runtime; thread-safe (no shared state).
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_HANDSHAKE_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_HANDSHAKE_H

#include "socket/frame.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vemra::proglibs::conduit::detail {

constexpr std::uint32_t kHandshakeMagic = 0x4B4E4443;   // "CDNK" on the wire
constexpr std::uint32_t kProtocolVersion = 1;
// No handshake frame may be larger (the peer is not yet trusted with more).
constexpr std::size_t kHandshakeFrameLimit = 32 * 1024;

struct Hello {
  std::uint32_t version = 0;
  std::string component;
  std::vector<std::string> modules;
};

struct Welcome {
  std::vector<std::string> modules;   // the server's
  std::string checksum;
};

std::string EncodeHello(const std::string& component, const std::vector<std::string>& modules);
std::string EncodeWelcome(const std::vector<std::string>& modules, const std::string& checksum);
std::string EncodeRefusal(const std::string& reason);

// False, with the reason in `fault`, for a payload that is not a hello of
// this runtime (a wrong magic number, a truncated or malformed record).
bool DecodeHello(ByteStream& payload, Hello& hello, std::string& fault);

// The reason to refuse `hello`, or empty to accept it.
std::string CheckHello(const Hello& hello, const std::string& component, const std::vector<std::string>& modules);

// The client's half on a connected channel: sends the hello and reads the
// answer within `timeout`. ConnectError naming the component and the
// address when the server refuses, answers with something else or not in
// time. Bytes after the answer stay in `reader`.
Welcome ClientHandshake(Channel& channel, FrameReader& reader, const std::string& component,
                        const std::string& address, const std::vector<std::string>& modules,
                        std::chrono::milliseconds timeout);

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_HANDSHAKE_H
