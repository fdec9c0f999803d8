#include "decoder/message.h"

#include <cctype>
#include <cstdio>
#include <memory>

namespace decoder {
namespace {

// Records carry no interface references, so their marshallers need neither a
// connection nor a brokers record; these stay empty.
const std::shared_ptr<conduit::ConnectionHandler> kNoConnection;
const std::shared_ptr<korvel::InterfaceBrokers> kNoBrokers;

std::string Leftover(std::size_t bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") + " left over after the last argument";
}

}  // namespace

const std::vector<std::string>& KorvelModules() {
  static const std::vector<std::string> modules{"korvel", "jobtune", "gearhand", "pixelforms"};
  return modules;
}

std::string ModuleName(int moduleId) {
  const auto& modules = KorvelModules();
  if (moduleId >= 0 && static_cast<std::size_t>(moduleId) < modules.size()) return modules[moduleId];
  return "module " + std::to_string(moduleId);
}

DecodedMessage DecodeRequest(const Bytes& message) {
  DecodedMessage decoded;
  conduit::ByteStream stream(message.data(), message.size());
  try {
    decoded.objectId = conduit::IntMarshaller::Decode(stream);
    decoded.moduleId = conduit::ByteMarshaller::Decode(stream);
    decoded.methodId = conduit::IntMarshaller::Decode(stream);
  } catch (const conduit::StreamError& error) {
    decoded.problem = std::string("the header is incomplete: ") + error.what();
    decoded.unread = stream.Remaining();
    return decoded;
  }
  decoded.headerComplete = true;
  if (decoded.methodId == 0 && decoded.objectId == 0) {
    decoded.target.kind = CallTarget::kRoot;
  } else if (const InterfaceInfo* released = InterfaceByReleaseId(decoded.methodId)) {
    decoded.target.kind = CallTarget::kRelease;
    decoded.target.interface = released;
    try {
      decoded.fields.emplace_back("count", std::to_string(conduit::IntMarshaller::Decode(stream)));
    } catch (const conduit::StreamError& error) {
      decoded.problem = std::string("cannot decode count: ") + error.what();
    }
  } else if (const MethodInfo* method = MethodById(decoded.methodId)) {
    decoded.target.kind = CallTarget::kMethod;
    decoded.target.method = method;
    ArgumentSink sink;
    const korvel::WireContext wire{kNoConnection, kNoBrokers};
    try {
      method->decode(stream, wire, sink);
    } catch (const std::exception& error) {
      const std::size_t next = sink.Arguments().size();
      const char* name = next < static_cast<std::size_t>(method->parameterCount) ? method->parameters[next].name : "?";
      decoded.problem = std::string("cannot decode ") + name + ": " + error.what();
    }
    decoded.fields = sink.Arguments();
  } else {
    decoded.problem = "unknown method id " + std::to_string(decoded.methodId);
  }
  decoded.unread = stream.Remaining();
  if (decoded.problem.empty() && decoded.unread > 0) decoded.problem = Leftover(decoded.unread);
  return decoded;
}

DecodedMessage DecodeReply(const Bytes& message, const CallTarget& target) {
  DecodedMessage decoded;
  decoded.headerComplete = true;
  decoded.target = target;
  conduit::ByteStream stream(message.data(), message.size());
  try {
    if (target.kind == CallTarget::kRoot) {
      decoded.fields.emplace_back("root", ReferenceText(stream, "PrintDevice"));
      decoded.fields.emplace_back("version", QuotedText(conduit::StringMarshaller::Decode(stream)));
    } else if (target.kind == CallTarget::kMethod && target.method->result != nullptr) {
      decoded.fields.emplace_back("result", ReferenceText(stream, target.method->result));
    } else if (target.kind == CallTarget::kUnknown) {
      decoded.problem = "its request is not known, so its " + std::to_string(message.size()) +
                        " bytes are not decoded";
      decoded.unread = message.size();
      return decoded;
    }
  } catch (const conduit::StreamError& error) {
    decoded.problem = std::string("cannot decode the result: ") + error.what();
  }
  decoded.unread = stream.Remaining();
  if (decoded.problem.empty() && decoded.unread > 0) {
    decoded.problem = std::to_string(decoded.unread) + " bytes left over after the result";
  }
  return decoded;
}

std::string RequestText(const DecodedMessage& request) {
  if (!request.headerComplete) return "(no header)";
  const std::string object = "#" + std::to_string(request.objectId);
  std::string text;
  switch (request.target.kind) {
    case CallTarget::kRoot:
      return "PrintDevice#0 root request";
    case CallTarget::kRelease:
      text = request.target.interface->name + object + ".release(";
      break;
    case CallTarget::kMethod:
      text = request.target.method->interfaceName + object + "." + request.target.method->name + "(";
      break;
    case CallTarget::kUnknown:
      return "object " + std::to_string(request.objectId) + ", method " + std::to_string(request.methodId) + " (" +
             std::to_string(request.unread) + " bytes not decoded)";
  }
  for (std::size_t i = 0; i < request.fields.size(); ++i) {
    text += (i ? ", " : "") + request.fields[i].first + "=" + request.fields[i].second;
  }
  if (!request.problem.empty() && request.target.kind != CallTarget::kUnknown) {
    text += std::string(request.fields.empty() ? "" : ", ") + "...";
  }
  return text + ")";
}

std::string ReplyText(const DecodedMessage& reply) {
  if (reply.fields.empty()) return reply.problem.empty() ? "-> (nothing)" : "-> ?";
  std::string text = "-> ";
  for (std::size_t i = 0; i < reply.fields.size(); ++i) {
    if (i) text += ", ";
    text += reply.fields[i].first == "result" || reply.fields[i].first == "root"
                ? reply.fields[i].second
                : reply.fields[i].first + " " + reply.fields[i].second;
  }
  return text;
}

std::string HexText(const Bytes& bytes) {
  std::string out;
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    if (i) out += ' ';
    out += digits;
  }
  return out;
}

bool ParseHex(const std::string& text, Bytes& bytes) {
  std::string digits;
  std::size_t start = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) start = 2;
  for (std::size_t i = start; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isxdigit(c)) {
      digits += static_cast<char>(c);
    } else if (!std::isspace(c) && c != ':') {
      return false;
    }
  }
  if (digits.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

}  // namespace decoder
