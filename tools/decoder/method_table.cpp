#include "decoder/method_table.h"

#include <cstdio>

namespace decoder {

std::string ReferenceText(conduit::ByteStream& stream, const char* interfaceName) {
  const int id = conduit::GetInt32(stream.Read(4));
  return std::string(interfaceName) + "#" + std::to_string(id);
}

std::string QuotedText(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

#include "decoder_methods.inc"

const std::vector<const MethodInfo*>& AllMethods() {
  static const std::vector<const MethodInfo*> all = [] {
    std::vector<const MethodInfo*> list;
    for (const MethodInfo& method : kMethods) list.push_back(&method);
    return list;
  }();
  return all;
}

const MethodInfo* MethodById(int id) {
  for (const MethodInfo& method : kMethods) {
    if (method.id == id) return &method;
  }
  return nullptr;
}

const MethodInfo* MethodByName(const std::string& text) {
  for (const MethodInfo& method : kMethods) {
    if (text == method.name || text == std::string(method.interfaceName) + "." + method.name ||
        text == std::to_string(method.id)) {
      return &method;
    }
  }
  return nullptr;
}

std::string MethodName(int moduleId, int methodId) {
  if (moduleId == 0) {
    if (methodId == 0) return "root request";
    if (const MethodInfo* method = MethodById(methodId)) return std::string(method->interfaceName) + "." + method->name;
    if (const InterfaceInfo* released = InterfaceByReleaseId(methodId)) return std::string(released->name) + ".release";
  }
  if (moduleId < 0) return "(too short for a method)";
  return "module " + std::to_string(moduleId) + ", method " + std::to_string(methodId);
}

const InterfaceInfo* InterfaceByReleaseId(int id) {
  for (const InterfaceInfo& info : kInterfaces) {
    if (info.releaseId == id) return &info;
  }
  return nullptr;
}

}  // namespace decoder
