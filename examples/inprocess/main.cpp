// korvel-example-inprocess: a print client and a print server in one
// process, joined by the runtime's in-process connection, with every message
// that crosses printed as hex.
//
// The client connects to the server's root object, registers itself, opens a
// set with a progress monitor and a sheet in it, and sends a page. The server
// calls back into the client during some of these calls, so the output also
// shows calls nested inside calls. Each request is printed with its header
// split into its three fields (object id | module id | method id) and the
// method it names; a reply holds only the encoded result (an object reference
// is a 4-byte id), so most replies are empty.
#include <vemra/iface/korvel/korvel.h>
#include <vemra/proglibs/conduit/loopback.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace conduit = vemra::proglibs::conduit;
using namespace vemra::iface::Korvel;

namespace {

// ---- printing the messages

// The method behind each method id; the id of a release request stands
// first in each interface's run.
const char* const kMethodNames[] = {
    "root request",
    "release PrintDevice", "PrintDevice.registerClient", "PrintDevice.unregisterClient",
    "PrintDevice.registerSuspendClient", "PrintDevice.unregisterSuspendClient", "PrintDevice.notifyReconditionAction",
    "release PrintDeviceClient", "PrintDeviceClient.notifyEvent1", "PrintDeviceClient.notifyEvent2",
    "PrintDeviceClient.notifyEvent3", "PrintDeviceClient.notifyEvent4", "PrintDeviceClient.notifyEvent5",
    "PrintDeviceClient.notifyEvent6", "PrintDeviceClient.notifyEvent7",
    "release PrinterSuspendClient", "PrinterSuspendClient.reportRuntimeContradictions",
    "PrinterSuspendClient.reportReconditionActions",
    "release Printer", "Printer.openSet", "Printer.printerOperation1", "Printer.printerOperation2",
    "Printer.printerOperation3", "Printer.printerOperation4", "Printer.printerOperation5", "Printer.printerOperation6",
    "Printer.printerCommand1", "Printer.printerCommand2", "Printer.printerCommand3", "Printer.printerCommand4",
    "release Set", "Set.updateAttributes", "Set.setOperation1", "Set.openSheet", "Set.delimitSet", "Set.setOperation2",
    "release Sheet", "Sheet.submitPage1", "Sheet.submitPage2", "Sheet.sheetCommand",
    "release ProgressMonitor", "ProgressMonitor.reportComplete1", "ProgressMonitor.reportFailed",
    "ProgressMonitor.reportComplete2",
};

// Renders the bytes from `from` up to but not including `to`, both as indexes into `bytes`. The
// range is clipped to the vector, so callers may pass fixed limits such as 9 and 25 without
// checking the length; a `from` at or past the end gives an empty string.
std::string Hex(const std::vector<unsigned char>& bytes, std::size_t from, std::size_t to) {
  std::string text;
  // Holds two hex digits and the terminator; an unsigned char never needs more than two.
  char byte[4];
  for (std::size_t i = from; i < to && i < bytes.size(); ++i) {
    std::snprintf(byte, sizeof byte, "%02x", bytes[i]);
    // The blank goes before each byte but the first, so the text can be joined with " | " without
    // a stray blank.
    if (!text.empty()) text += ' ';
    text += byte;
  }
  return text;
}

// Reads the method id behind the 4-byte object id and the 1-byte module id, at bytes 5 to 8, and
// uses it as an index into kMethodNames. Id 2 gives "PrintDevice.registerClient", id 0 "root
// request". The order of the table is therefore part of the lookup: an entry put in or taken out
// shifts each name after it.
std::string MethodName(const std::vector<unsigned char>& bytes) {
  // A shorter message has no whole method id, and GetInt32 would read past its end.
  if (bytes.size() < 9) return "?";
  const int id = conduit::GetInt32(bytes.data() + 5);
  const int count = static_cast<int>(sizeof kMethodNames / sizeof kMethodNames[0]);
  return id >= 0 && id < count ? kMethodNames[id] : "unknown method " + std::to_string(id);
}

// Prints the messages as they cross, indented by how deeply the calls nest.
class WireLog {
 public:
  // A request prints at the current depth and then raises it; a reply lowers it first, so it lines
  // up with its request. A callback inside a call gives indents of 4 (request), 6 (callback), 6
  // (its reply) and 4 (reply). This counts on one reply message for each request: a request
  // without one would leave later lines a step too far right.
  void operator()(const conduit::Message& message) {
    if (message.isReply) --depth_;
    const std::string indent(static_cast<std::size_t>(2 * depth_ + 4), ' ');
    const char* direction = message.toServer ? "client -> server" : "server -> client";
    if (message.isReply) {
      // At most 24 bytes are shown, so a 30-byte reply prints 24 of them and " ...". An empty
      // reply prints "0 bytes" with no colon.
      std::cout << indent << direction << "  reply    " << message.bytes.size() << " bytes"
                << (message.bytes.empty() ? "" : ": ") << Hex(message.bytes, 0, 24)
                << (message.bytes.size() > 24 ? " ..." : "") << '\n';
      return;
    }
    const std::vector<unsigned char>& b = message.bytes;
    // The cuts at 4, 5 and 9 separate the header fields; arguments start at byte 9 and at most 16
    // of them are shown. A bare 9-byte request therefore ends after the method id, with no last
    // bar.
    std::cout << indent << direction << "  request  " << b.size() << " bytes: " << Hex(b, 0, 4) << " | "
              << Hex(b, 4, 5) << " | " << Hex(b, 5, 9) << (b.size() > 9 ? " | " : "") << Hex(b, 9, 25)
              << (b.size() > 25 ? " ..." : "") << "   " << MethodName(b) << '\n';
    ++depth_;
  }

 private:
  // Number of requests printed whose replies have not yet come, counted over both directions
  // together.
  int depth_ = 0;
};

void Step(const std::string& text) { std::cout << '\n' << text << '\n'; }

// The indent is fixed and does not follow the depth in WireLog, so notes from nested calls stay in
// one column.
void Note(const std::string& side, const std::string& text) { std::cout << "      [" << side << "] " << text << '\n'; }

// ---- the client's callback objects

class Client : public IPrintDeviceClient {
 public:
  // Runs while the client's own registerClient call is still waiting, so the note appears between
  // that call's request and its reply.
  void notifyEvent1() override { Note("client", "notifyEvent1 arrived"); }
  void notifyEvent2() override {}
  void notifyEvent3() override {}
  void notifyEvent4() override {}
  void notifyEvent5() override {}
  void notifyEvent6() override {}
  void notifyEvent7() override {}
};

// RunSession passes one Monitor to openSet, openSheet and delimitSet, so progress from the whole
// set arrives at the same object.
class Monitor : public IProgressMonitor {
 public:
  void reportComplete1(const CompleteResult& result) override {
    // The list is read from a temporary copy because the parameter is const and the getter is not.
    Note("client", "monitor: complete, " + std::to_string(CompleteResult(result).getConsumables().size()) + " consumables reported");
  }
  void reportFailed(FailedResult failed) override { Note("client", "monitor: failed, " + ToString(failed)); }
  void reportComplete2(const CompleteResult&) override { Note("client", "monitor: all sheets delivered"); }
};

// ---- the server's objects

class Sheet : public ISheet {
 public:
  void submitPage1(const PageAttributes& page) override {
    // Getters of text and record fields are not const: read from a copy.
    PageAttributes copy(page);
    Note("server", "page " + std::to_string(copy.getBitmapId()) + " from " + copy.getRipUnitId());
  }
  void submitPage2(const PageAttributes&) override {}
  void sheetCommand(bool flag) override { Note("server", std::string("sheetCommand(") + (flag ? "true" : "false") + ")"); }
};

class Set : public ISet {
 public:
  void updateAttributes(const SetAttributes&) override {}
  void setOperation1(const std::string&, std::shared_ptr<IProgressMonitor>) override {}
  std::shared_ptr<ISheet> openSheet(std::shared_ptr<IProgressMonitor>, const SheetAttributes& sheet,
                                    const MediaAttributes& media) override {
    Note("server", "sheet to " + SheetAttributes(sheet).getOutputLocation() + " on " +
                       MediaAttributes(media).getMediaName());
    // Set keeps no pointer of its own, so the sheet lives only as long as whoever receives this
    // one holds it.
    return std::make_shared<Sheet>();
  }
  void delimitSet(std::shared_ptr<IProgressMonitor> progress, SetDelimiter, StackEject) override {
    Note("server", "set delimited; telling the monitor while the call is still open");
    // Called before the return, so the monitor's request and reply are nested inside delimitSet. A
    // caller has to pass a monitor, as it is used without a test.
    progress->reportComplete2(CompleteResult());
  }
  void setOperation2(std::shared_ptr<IProgressMonitor>, bool) override {}
};

class Printer : public IPrinter {
 public:
  std::shared_ptr<ISet> openSet(std::shared_ptr<IProgressMonitor> progress, const SetAttributes& set) override {
    Note("server", "openSet for job " + std::to_string(set.getJobId()) + "; reporting progress during the call");
    CompleteResult result;
    // One entry, which the client's monitor prints as "1 consumables reported".
    result.setConsumables({ConsumableEntry(CONSUMABLETYPE_FRONT_SIDE_INK_BLACK, Integer64(std::nullopt, 120))});
    // Must come before the return to show a callback inside openSet: the reply with the set's id
    // crosses only after the monitor has answered.
    progress->reportComplete1(result);
    return std::make_shared<Set>();
  }
  void printerOperation1(std::shared_ptr<IProgressMonitor>) override {}
  void printerOperation2(std::shared_ptr<IProgressMonitor>, bool) override {}
  void printerOperation3(std::shared_ptr<IProgressMonitor>) override {}
  void printerOperation4(const std::string&, std::shared_ptr<IProgressMonitor>) override {}
  void printerOperation5(std::shared_ptr<IProgressMonitor>, bool, PauseReason) override {}
  void printerOperation6(std::shared_ptr<IProgressMonitor>, PauseReason) override {}
  void printerCommand1() override { Note("server", "printerCommand1"); }
  void printerCommand2() override {}
  void printerCommand3() override {}
  void printerCommand4() override {}
};

class Device : public IPrintDevice {
 public:
  std::shared_ptr<IPrinter> registerClient(std::shared_ptr<IPrintDeviceClient> client) override {
    Note("server", "a client registered; calling it back at once");
    // Has to precede the move below, which leaves `client` empty.
    client->notifyEvent1();
    // Keeps the proxy beyond this call. There is room for one client: a second registration
    // replaces the first.
    client_ = std::move(client);
    return std::make_shared<Printer>();
  }
  // The argument is ignored; whichever client is stored gets dropped.
  void unregisterClient(std::shared_ptr<IPrintDeviceClient>) override {
    Note("server", "the client unregistered; dropping its proxy sends a release");
    client_.reset();
  }
  void registerSuspendClient(std::shared_ptr<IPrinterSuspendClient>) override {}
  void unregisterSuspendClient(std::shared_ptr<IPrinterSuspendClient>) override {}
  void notifyReconditionAction(ReconditionActionType action) override { Note("server", ToString(action)); }

 private:
  std::shared_ptr<IPrintDeviceClient> client_;
};

// ---- the session

// The server end answers object id 0 with a stub for `device`, made by the
// server's broker, as a registered server does.
void OfferRoot(const conduit::LoopbackPair& pair, const std::shared_ptr<IPrintDevice>& device) {
  // The server end has brokers of its own, apart from those RunSession makes for the client, as
  // two processes would.
  const std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
  // The root is handed over as a raw pointer. The factory captures the shared pointer as well, so
  // the device and the brokers live at least as long as the factory does.
  conduit::SetRootObject(pair.server, device.get(),
                         [device, brokers](void* object, int id, std::shared_ptr<conduit::ConnectionHandler> end) {
                           return brokers->broker->makePrintDeviceStub(object, id, std::move(end), brokers, device);
                         });
}

// What IPrintDevice::Connect does on a connection: the root request (nine
// zero bytes), then the root object's reference and the server's version.
std::shared_ptr<IPrintDevice> ConnectRoot(const std::shared_ptr<conduit::ConnectionHandler>& connection,
                                          const std::shared_ptr<InterfaceBrokers>& brokers) {
  // Nine bytes are 4 for object id 0, 1 for module 0 and 4 for method 0; the size has to match the
  // three encodes below.
  std::shared_ptr<conduit::ByteStream> request = connection->Allocate(9);
  conduit::IntMarshaller::Encode(*request, 0);
  conduit::ByteMarshaller::Encode(*request, 0);
  conduit::IntMarshaller::Encode(*request, 0);
  const std::shared_ptr<conduit::ByteStream> reply = connection->Send(request, true);
  if (!reply) return nullptr;   // the connection was lost
  // Both values come from the same stream, so the reference has to be decoded before the version
  // text that follows it.
  std::shared_ptr<IPrintDevice> device = PrintDeviceMarshaller::Decode(reply, connection, brokers);
  Note("client", "server version " + conduit::StringMarshaller::Decode(*reply));
  return device;
}

// The job id set here is the one Printer::openSet prints, 4711.
SetAttributes ASet() {
  SetAttributes set;
  set.setJobId(4711);
  set.setSetSize(2);
  set.setOutputLocation("stacker 1");
  return set;
}

PageAttributes APage() {
  PageAttributes page;
  page.setBitmapId(1);
  page.setRipUnitId("rip-a");
  return page;
}

// Each step uses the proxy the one before it returned: device, printer, set, sheet. The order of
// the calls is therefore fixed.
void RunSession(const conduit::LoopbackPair& pair) {
  const std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
  Step("1. Connect: the root request, answered with a reference to the device and the version");
  std::shared_ptr<IPrintDevice> device = ConnectRoot(pair.client, brokers);
  if (!device) {
    std::cout << "no root object\n";
    return;
  }
  Step("2. notifyReconditionAction: the header and one 4-byte enumeration value");
  device->notifyReconditionAction(RECONDITIONACTIONTYPE_REMOVE_SHEETS);
  Step("3. registerClient: the client's object travels as an id; the server calls it back during the call");
  // Held here to the end of the session, so the object is still there whenever the server calls
  // back.
  const auto client = std::make_shared<Client>();
  std::shared_ptr<IPrinter> printer = device->registerClient(client);
  Step("4. openSet with a monitor: the server reports progress through the monitor before it returns the set");
  const auto monitor = std::make_shared<Monitor>();
  std::shared_ptr<ISet> set = printer->openSet(monitor, ASet());
  Step("5. openSheet: monitor id, sheet attributes, media attributes; the reply is the sheet's id");
  MediaAttributes media;
  media.setMediaName("Gloss 170");
  SheetAttributes sheetAttributes;
  sheetAttributes.setOutputLocation("top tray");
  std::shared_ptr<ISheet> sheet = set->openSheet(monitor, sheetAttributes, media);
  Step("6. A page, a sheet command and the end of the set");
  sheet->submitPage1(APage());
  sheet->sheetCommand(true);
  set->delimitSet(monitor, SETDELIMITER_END_OF_JOB, STACKEJECT_STACK_COMPLETED);
  Step("7. unregisterClient, then the client drops its proxies: each sends one release with its count");
  // Goes through `device`, so it has to come before the resets.
  device->unregisterClient(client);
  // The resets run from the innermost object outwards and put the releases under step 7, while the
  // connection is still open.
  sheet.reset();
  set.reset();
  printer.reset();
  device.reset();
}

}  // namespace

int main() {
  std::cout << "Korvel in one process: a client and a server over the in-process connection.\n"
               "A request reads: object id | module id | method id | arguments; numbers are little-endian.\n";
  // Passed by reference below, so that one depth_ counts the whole session and no copy keeps its
  // own. Declared before the pair, it also outlives it.
  WireLog log;
  const conduit::LoopbackPair pair =
      conduit::MakeLoopbackPair({"korvel", "jobtune", "gearhand", "pixelforms"}, std::ref(log));
  // Has to come before RunSession, whose first request asks for this root object. Nothing else in
  // main owns the Device; the factory's capture does.
  OfferRoot(pair, std::make_shared<Device>());
  RunSession(pair);
  // Closed only after RunSession has dropped its proxies, since their releases still need the
  // connection.
  pair.client->Close();
  std::cout << "\nDone.\n";
  return 0;
}
