#include "decoder/capture_view.h"

#include "decoder/message.h"

#include <vemra/proglibs/conduit/capture.h>

#include <ctime>
#include <iomanip>
#include <map>
#include <sstream>
#include <tuple>

namespace decoder {

namespace capture = vemra::proglibs::conduit::capture;

namespace {

std::string TimeText(std::int64_t nanoseconds) {
  const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1000000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::ostringstream out;
  out << std::put_time(&local, "%H:%M:%S") << '.' << std::setw(6) << std::setfill('0')
      << (nanoseconds % 1000000000) / 1000;
  return out.str();
}

// What a reply needs from its request.
struct Pending {
  CallTarget target;
  std::string call;   // "Printer#2.openSet"
};

using CallKey = std::tuple<std::uint32_t, capture::End, std::uint64_t>;

std::string CallName(const DecodedMessage& request) {
  const std::string object = "#" + std::to_string(request.objectId);
  switch (request.target.kind) {
    case CallTarget::kRoot:
      return "root request";
    case CallTarget::kRelease:
      return request.target.interface->name + object + ".release";
    case CallTarget::kMethod:
      return request.target.method->interfaceName + object + "." + request.target.method->name;
    case CallTarget::kUnknown:
      break;
  }
  return "method " + std::to_string(request.methodId) + " of object " + std::to_string(request.objectId);
}

}  // namespace

ViewSummary ShowCapture(const std::string& path, std::ostream& out, const ViewOptions& options) {
  ViewSummary summary;
  std::map<CallKey, Pending> pending;
  try {
    capture::Reader reader(path);
    capture::Record record;
    while (reader.Next(record)) {
      ++summary.messages;
      const capture::End sender = record.Sender();
      out << "#" << summary.messages << "  " << TimeText(record.timeNanoseconds) << "  connection "
          << record.connection << "  " << capture::ToText(sender) << " -> "
          << capture::ToText(capture::Record::Other(sender)) << "  " << capture::ToText(record.kind) << ", call "
          << record.callId << "  (" << record.message.size() << " bytes)\n";
      if (options.hex) out << "    bytes: " << HexText(record.message) << '\n';
      const CallKey key(record.connection, record.Caller(), record.callId);
      std::string problem;
      if (record.kind == capture::Kind::kRequest) {
        const DecodedMessage request = DecodeRequest(record.message);
        out << "    " << (request.headerComplete ? "[" + ModuleName(request.moduleId) + "] " : "")
            << RequestText(request) << '\n';
        problem = request.problem;
        pending[key] = Pending{request.target, request.headerComplete ? CallName(request) : "?"};
      } else {
        const auto found = pending.find(key);
        const Pending asked = found != pending.end() ? found->second : Pending{};
        if (found != pending.end()) pending.erase(found);
        const std::string to = asked.call.empty() ? "an unseen request" : asked.call;
        if (record.kind == capture::Kind::kErrorReply) {
          out << "    error in " << to << ": " << std::string(record.message.begin(), record.message.end()) << '\n';
        } else {
          const DecodedMessage reply = DecodeReply(record.message, asked.target);
          out << "    " << to << " " << ReplyText(reply) << '\n';
          problem = reply.problem;
        }
      }
      if (!problem.empty()) {
        ++summary.undecoded;
        out << "    ! " << problem << '\n';
      }
    }
  } catch (const vemra::proglibs::conduit::CaptureError& error) {
    summary.damage = error.what();
  }
  return summary;
}

}  // namespace decoder
