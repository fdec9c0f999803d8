// korvel-inspect: shows the messages of the interface in words.
//
//   korvel-inspect session.capture                 a capture file (CONDUIT_CAPTURE, --capture)
//   korvel-inspect --message "01000000 00 02000000 01000000" --request
//   korvel-inspect --message "05000000" --reply --method openSet
//   korvel-inspect --methods                       the method table
//   korvel-inspect --timeline session.json session.capture
//                                                  the session for a trace viewer (Perfetto)
//   korvel-inspect --live 127.0.0.1:8080           the runtime's view of a running server
//                                                  (korvel-printd --console 8080)
//
// Each message is decoded as far as it goes: a message that does not decode
// shows what came before the fault and the reason.
#include "common/version.h"
#include "common/help.h"
#include "common/usage.h"
#include "decoder/capture_view.h"
#include "decoder/live.h"
#include "decoder/message.h"
#include "decoder/method_table.h"
#include "decoder/timeline.h"

#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <string>

namespace {

using namespace decoder;

int ShowMessage(const std::string& hex, bool reply, const std::string& methodName, bool root) {
  Bytes bytes;
  if (!ParseHex(hex, bytes)) {
    std::cerr << "korvel-inspect: --message takes hex digits (an even number; blanks and colons are ignored)\n";
    return 2;
  }
  DecodedMessage decoded;
  if (!reply) {
    decoded = DecodeRequest(bytes);
    std::cout << (decoded.headerComplete ? "[" + ModuleName(decoded.moduleId) + "] " : "") << RequestText(decoded)
              << '\n';
  } else {
    CallTarget target;
    if (root) {
      target.kind = CallTarget::kRoot;
    } else {
      target.method = MethodByName(methodName);
      if (target.method == nullptr) {
        std::cerr << "korvel-inspect: no method \"" << methodName << "\" (see --methods)\n";
        return 2;
      }
      target.kind = CallTarget::kMethod;
    }
    decoded = DecodeReply(bytes, target);
    std::cout << (root ? std::string("root request") : std::string(target.method->interfaceName) + "." +
                                                           target.method->name)
              << " " << ReplyText(decoded) << '\n';
  }
  if (decoded.problem.empty()) return 0;
  std::cout << "! " << decoded.problem << '\n';
  return 1;
}

// The exit status of a failed --live, from ShowLive's reason: the address
// is the one thing it refuses before it connects (a usage mistake); no
// console, or an answer that is no runtime view, is 1.
int LiveStatus(const std::string& problem) {
  return problem.rfind("--live takes", 0) == 0 ? korvel_tools::kUsageStatus : 1;
}

void ListMethods() {
  for (const MethodInfo* method : AllMethods()) {
    std::cout << method->id << "  " << method->interfaceName << "." << method->name << "(";
    for (int i = 0; i < method->parameterCount; ++i) {
      std::cout << (i ? ", " : "") << method->parameters[i].name << ": " << method->parameters[i].type;
    }
    std::cout << ")" << (method->result ? std::string(" -> I") + method->result : std::string()) << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "korvel-inspect: decodes the messages of the print-device interface. Give it a capture\n"
      "file (written by a program run with CONDUIT_CAPTURE=<file> or --capture <file>), or one\n"
      "message in hex. It shows per message the direction, the object, the interface and method\n"
      "and every argument in its text form, and pairs each reply with its request."};
  app.footer("Exit status: 0 everything decoded (or shown); 1 a message or the file did not decode\n"
             "fully, or no console answered --live with the runtime's view; 2 usage (a bad option, a\n"
             "file that cannot be read or written, a --live address that is none).");
  app.get_formatter()->column_width(korvel_tools::kHelpOptionColumn);
  std::string file, hex, method, timeline, live;
  bool request = false, reply = false, root = false, bytes = false, methods = false;
  auto* fileOption = app.add_option("capture", file, "capture file to show")->check(CLI::ExistingFile);
  auto* hexOption = app.add_option("--message", hex, "one message in hex, instead of a capture file");
  auto* requestFlag = app.add_flag("--request", request, "the message is a request (from its object id on)");
  auto* replyFlag = app.add_flag("--reply", reply, "the message is a reply; say to which --method");
  app.add_option("--method", method, korvel_tools::Fold("for --reply: the method it answers (openSet, Printer.openSet or its id)"));
  app.add_flag("--root", root, "for --reply: it answers the root request");
  app.add_flag("--bytes", bytes, "also show each message of a capture in hex");
  auto* methodsFlag = app.add_flag("--methods", methods, korvel_tools::Fold("list the interface's methods with their ids and stop"));
  auto* timelineOption =
      app.add_option("--timeline", timeline,
                     korvel_tools::Fold("write the capture as a timeline to this file (Chrome trace events, for Perfetto or "
                                        "chrome://tracing) instead of showing it"));
  auto* liveOption = app.add_option("--live", live,
                                    korvel_tools::Fold("show the runtime's view of a running server from its console "
                                                       "(PORT, HOST:PORT or http://HOST:PORT)"));
  timelineOption->needs(fileOption);
  liveOption->excludes(fileOption)->excludes(hexOption)->excludes(methodsFlag);
  fileOption->excludes(hexOption);
  requestFlag->excludes(replyFlag);
  requestFlag->needs(hexOption);
  replyFlag->needs(hexOption);
  methodsFlag->excludes(fileOption)->excludes(hexOption);
  app.set_version_flag("--version", korvel_tools::VersionText("korvel-inspect"),
                       korvel_tools::Fold("show the versions of the program, the interface and the runtime protocol"));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return korvel_tools::UsageExit(app, error, "korvel-inspect");
  }

  if (methods) {
    ListMethods();
    return 0;
  }
  if (!live.empty()) {
    const std::string problem = ShowLive(live, std::cout);
    if (problem.empty()) return 0;
    std::cerr << "korvel-inspect: " << problem << '\n';
    return LiveStatus(problem);
  }
  if (!timeline.empty()) {
    std::ofstream out(timeline, std::ios::trunc);
    if (!out) {
      std::cerr << "korvel-inspect: cannot write " << timeline << '\n';
      return 2;
    }
    const TimelineSummary summary = WriteTimeline(file, out);
    out.close();
    std::cout << "wrote " << timeline << ": " << summary.calls << (summary.calls == 1 ? " call, " : " calls, ")
              << summary.instants << (summary.instants == 1 ? " instant event" : " instant events") << '\n';
    if (!summary.damage.empty()) {
      std::cerr << "korvel-inspect: " << summary.damage << '\n';
      return 1;
    }
    return 0;
  }
  if (!hex.empty() || hexOption->count() > 0) {
    if (!request && !reply) {
      std::cerr << "korvel-inspect: say whether the message is a --request or a --reply\n";
      return 2;
    }
    if (reply && method.empty() && !root) {
      std::cerr << "korvel-inspect: a reply decodes only with the --method it answers (or --root)\n";
      return 2;
    }
    return ShowMessage(hex, reply, method, root);
  }
  if (file.empty()) {
    std::cerr << app.help();
    return 2;
  }
  ViewOptions options;
  options.hex = bytes;
  const ViewSummary summary = ShowCapture(file, std::cout, options);
  std::cout << summary.messages << " messages";
  if (summary.undecoded > 0) std::cout << ", " << summary.undecoded << " not fully decoded";
  std::cout << '\n';
  if (!summary.damage.empty()) {
    std::cerr << "korvel-inspect: " << summary.damage << '\n';
    return 1;
  }
  return summary.undecoded > 0 ? 1 : 0;
}
