// The interface as the decoder sees it: which method a method id names,
// its parameters, the interface of its result, and how to decode and show
// its arguments. The tables are generated from the interface description
// (codegen/korvelgen/emit_wire_tables.py); this header declares their shape.
#ifndef KORVEL_TOOLS_DECODER_METHOD_TABLE_H
#define KORVEL_TOOLS_DECODER_METHOD_TABLE_H

#include <vemra/iface/korvel/korvel.h>

#include <string>
#include <utility>
#include <vector>

namespace decoder {

namespace korvel = vemra::iface::Korvel;
namespace conduit = vemra::proglibs::conduit;

// The decoded arguments of one message, each as its name and its text, in
// wire order.
class ArgumentSink {
 public:
  void Add(const char* name, std::string text) { arguments_.emplace_back(name, std::move(text)); }
  const std::vector<std::pair<std::string, std::string>>& Arguments() const { return arguments_; }

 private:
  std::vector<std::pair<std::string, std::string>> arguments_;
};

// Reads a method's arguments from `stream`, adding each to `sink` as it is
// decoded; a StreamError stops it at the argument that does not decode.
using DecodeArguments = void (*)(conduit::ByteStream& stream, const korvel::WireContext& wire, ArgumentSink& sink);

struct ParameterInfo {
  const char* name;
  const char* type;   // as the description names it: "IProgressMonitor", "SetAttributes", "bool"
};

struct MethodInfo {
  int id;
  const char* interfaceName;   // without the leading I: "Printer"
  const char* name;            // "openSet"
  const ParameterInfo* parameters;
  int parameterCount;
  const char* result;          // the result's interface ("Set"), or nullptr
  DecodeArguments decode;
};

struct InterfaceInfo {
  const char* name;   // "Printer"
  int releaseId;
  int firstMethodId, lastMethodId;
  bool ownedByServer;
};

// Ids are numbered across the whole component, so an id alone names the
// method and its interface. Null for an id the interface does not have.
const MethodInfo* MethodById(int id);
// "openSet", "Printer.openSet" or a method id in decimal; null when none matches.
const MethodInfo* MethodByName(const std::string& text);
// The interface whose release request has this id, or null.
const InterfaceInfo* InterfaceByReleaseId(int id);
const std::vector<const MethodInfo*>& AllMethods();

// The name of the runtime's (module, method) pair for a request of the
// component's module list: "Printer.openSet", "Set.release", "root request";
// "module 2, method 7" for what the tables do not name.
std::string MethodName(int moduleId, int methodId);

// An interface reference: 4 bytes, the object id. "ProgressMonitor#3".
std::string ReferenceText(conduit::ByteStream& stream, const char* interfaceName);
// A string argument in double quotes, with quotes, backslashes and control
// characters escaped, so that an empty or odd text shows as what it is.
std::string QuotedText(const std::string& text);

}  // namespace decoder

#endif  // KORVEL_TOOLS_DECODER_METHOD_TABLE_H
