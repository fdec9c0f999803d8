// Decoding one message of the interface, as far as it decodes.
//
// A request: object id (4 bytes), module id (1), method id (4), then the
// method's arguments. The method id alone names the interface and method (ids
// are component-wide); an interface's release id is its release request with
// the count of references given back; object 0 with method 0 is the
// connector's root request. A reply holds only the result: an interface
// reference for the three methods with one, the root object and the version
// text for the root request, nothing otherwise.
#ifndef KORVEL_TOOLS_DECODER_MESSAGE_H
#define KORVEL_TOOLS_DECODER_MESSAGE_H

#include "decoder/method_table.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace decoder {

using Bytes = std::vector<unsigned char>;

// What a request is for, once known: enough to decode its reply.
struct CallTarget {
  enum Kind { kUnknown, kRoot, kRelease, kMethod } kind = kUnknown;
  const MethodInfo* method = nullptr;           // for kMethod
  const InterfaceInfo* interface = nullptr;     // for kRelease
};

struct DecodedMessage {
  bool headerComplete = false;
  int objectId = 0;
  int moduleId = -1;
  int methodId = 0;
  CallTarget target;
  std::vector<std::pair<std::string, std::string>> fields;   // arguments, or the reply's parts
  std::string problem;       // why decoding stopped short; empty when all of it decoded
  std::size_t unread = 0;    // bytes left after the last field
};

// The module list a client of the component connects with; a module id is
// an index in it.
const std::vector<std::string>& KorvelModules();

// "korvel" for module id 0 of that list; "module 7" for an id outside it.
std::string ModuleName(int moduleId);

DecodedMessage DecodeRequest(const Bytes& message);
DecodedMessage DecodeReply(const Bytes& message, const CallTarget& target);

// One line: "Printer#2.openSet(progressMonitor=ProgressMonitor#5, setAttributes=SetAttributes; ...)".
std::string RequestText(const DecodedMessage& request);
// One line: "-> Set#6", "-> PrintDevice#1, version \"4.0.0\"", "-> (nothing)".
std::string ReplyText(const DecodedMessage& reply);

std::string HexText(const Bytes& bytes);
// Reads hex digits, ignoring blanks, colons and a leading 0x; false on anything else or an odd count.
bool ParseHex(const std::string& text, Bytes& bytes);

}  // namespace decoder

#endif  // KORVEL_TOOLS_DECODER_MESSAGE_H
