// Writes the seed corpora of the fuzz targets from real encoded messages:
//   korvel_fuzz_seeds <folder>
// makes <folder>/stub_requests, <folder>/records, <folder>/lists and
// <folder>/socket_frames.
//
// Requests are those that real proxies send over the in-process pair for
// every method of every interface, with sample arguments, plus the release
// and root requests; records and lists are the encodings of sample values;
// socket frames are the handshake records and requests as the socket
// transport frames them.
#include "common/accept_all.h"
#include "common/codecs.h"
#include "common/samples.h"
#include "common/stub_harness.h"

#include "socket/frame.h"
#include "socket/handshake.h"

#include <vemra/iface/korvel/korvel.h>
#include <vemra/proglibs/conduit/loopback.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace conduit = vemra::proglibs::conduit;
namespace fs = std::filesystem;
using namespace vemra::iface::Korvel;
using korvel_fuzz::Bytes;

// Makes the folder on demand, so callers need not create it first, and replaces a file of the same
// name, so names must be unique within a folder. Binary mode keeps a 0x0A byte from being
// translated on platforms that do so.
void WriteSeed(const fs::path& folder, const std::string& name, const Bytes& bytes) {
  fs::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives back what the `to` end sees of an object living at the `from` end. The reference is
// encoded there and decoded here from a second stream over the same bytes, so reading starts at
// the first byte. Swapping the two ends would put the object on the wrong side.
template <class Marshaller, class I>
std::shared_ptr<I> Pass(const std::shared_ptr<I>& object, const std::shared_ptr<conduit::ConnectionHandler>& from,
                        const std::shared_ptr<conduit::ConnectionHandler>& to,
                        const std::shared_ptr<InterfaceBrokers>& brokers) {
  auto stream = std::make_shared<conduit::ByteStream>(4);
  Marshaller::Encode(stream, object, from, brokers);
  return Marshaller::Decode(std::make_shared<conduit::ByteStream>(stream->Data(), stream->Size()), to, brokers);
}

class RequestRecorder {
 public:
  RequestRecorder() {
    // The callback holds its own reference to the log and does not capture `this`, so a message
    // seen while the recorder is being destroyed still finds a live log.
    auto log = log_;
    pair_ = conduit::MakeLoopbackPair(korvel_fuzz::HarnessModules(), [log](const conduit::Message& message) {
      const std::lock_guard<std::mutex> hold(log->lock);
      // Replies pass through the same callback; without this test they would be kept as if they
      // were requests.
      if (!message.isReply) log->requests.push_back(message.bytes);
    });
  }
  ~RequestRecorder() { pair_.client->Close(); }

  const std::shared_ptr<conduit::ConnectionHandler>& client() const { return pair_.client; }
  const std::shared_ptr<conduit::ConnectionHandler>& server() const { return pair_.server; }

  // The first request that `call` sends, as a stub of kind `kind` sees it.
  Bytes Record(int kind, const std::function<void()>& call) {
    {
      // Held only for the clearing. The callback takes the same non-recursive lock while `call`
      // runs, so holding it across the call would hang.
      const std::lock_guard<std::mutex> hold(log_->lock);
      log_->requests.clear();
    }
    call();
    const std::lock_guard<std::mutex> hold(log_->lock);
    Bytes seed{static_cast<unsigned char>(kind)};
    // The first four bytes are the object id, which the kind byte replaces; module id, method id
    // and arguments stay. A 9-byte request without arguments thus gives a 6-byte seed. Later
    // requests, such as those sent while the first is being served, are dropped. If nothing was
    // sent, the seed is the kind byte alone.
    if (!log_->requests.empty()) seed.insert(seed.end(), log_->requests.front().begin() + 4, log_->requests.front().end());
    return seed;
  }

 private:
  // Holds whole messages, object id included; `lock` guards `requests`, since a message may be
  // seen on another thread than the one that records.
  struct Log {
    std::mutex lock;
    std::vector<Bytes> requests;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  conduit::LoopbackPair pair_;
};

// Builds by hand the same layout that Record yields for a request without arguments: kind, module
// id, then the method id in four bytes, low byte first. Header(4, 19) is 04 01 13 00 00 00.
Bytes Header(int kind, int methodId) {
  Bytes bytes{static_cast<unsigned char>(kind), 1};   // "korvel" is module 1 of the pair
  unsigned char four[4];
  conduit::PutInt32(four, methodId);
  bytes.insert(bytes.end(), four, four + 4);
  return bytes;
}

void WriteStubSeeds(const fs::path& folder) {
  // Declared before the proxies so that it is destroyed after them: a proxy sends its release
  // request from its destructor, and the pair should still be open then.
  RequestRecorder wire;
  const auto brokers = MakeInterfaceBrokers();
  const auto& client = wire.client();
  const auto& server = wire.server();

  // The client's view of the server's objects and the server's of the client's.
  auto device = Pass<PrintDeviceMarshaller>(korvel_fuzz::MakeAcceptingDevice(), server, client, brokers);
  auto printer = Pass<PrinterMarshaller>(korvel_fuzz::MakeAcceptingPrinter(), server, client, brokers);
  auto set = Pass<SetMarshaller>(korvel_fuzz::MakeAcceptingSet(), server, client, brokers);
  auto sheet = Pass<SheetMarshaller>(korvel_fuzz::MakeAcceptingSheet(), server, client, brokers);
  const auto clientObject = korvel_fuzz::MakeAcceptingClient();
  const auto suspendObject = korvel_fuzz::MakeAcceptingSuspendClient();
  const auto monitorObject = korvel_fuzz::MakeAcceptingMonitor();
  auto clientProxy = Pass<PrintDeviceClientMarshaller>(clientObject, client, server, brokers);
  auto suspendProxy = Pass<PrinterSuspendClientMarshaller>(suspendObject, client, server, brokers);
  auto monitorProxy = Pass<ProgressMonitorMarshaller>(monitorObject, client, server, brokers);

  struct Seed {
    // Index into kStubNames and the first byte of the seed, so it must match the interface that
    // `call` invokes.
    int kind;
    std::string name;
    std::function<void()> call;
  };
  // The lambdas capture the proxies and objects above by reference, so they may run only inside
  // this function. A name becomes part of a file name, hence the "-default" suffix where one
  // method appears twice for the same kind.
  const std::vector<Seed> seeds{
      {0, "registerClient", [&] { device->registerClient(clientObject); }},
      {0, "unregisterClient", [&] { device->unregisterClient(clientObject); }},
      {0, "registerSuspendClient", [&] { device->registerSuspendClient(suspendObject); }},
      {0, "unregisterSuspendClient", [&] { device->unregisterSuspendClient(suspendObject); }},
      {0, "notifyReconditionAction", [&] { device->notifyReconditionAction(RECONDITIONACTIONTYPE_REMOVE_SHEETS); }},
      {1, "notifyEvent1", [&] { clientProxy->notifyEvent1(); }},
      {1, "notifyEvent7", [&] { clientProxy->notifyEvent7(); }},
      {2, "reportRuntimeContradictions",
       [&] { suspendProxy->reportRuntimeContradictions(korvel_fuzz::SampleContradictions()); }},
      {2, "reportReconditionActions", [&] { suspendProxy->reportReconditionActions(korvel_fuzz::SampleActions()); }},
      {3, "openSet", [&] { printer->openSet(monitorObject, korvel_fuzz::SampleSetAttributes()); }},
      {3, "openSet-default", [&] { printer->openSet(monitorObject, SetAttributes()); }},
      {3, "printerOperation1", [&] { printer->printerOperation1(monitorObject); }},
      {3, "printerOperation2", [&] { printer->printerOperation2(monitorObject, true); }},
      {3, "printerOperation3", [&] { printer->printerOperation3(monitorObject); }},
      {3, "printerOperation4", [&] { printer->printerOperation4("warm up", monitorObject); }},
      {3, "printerOperation5", [&] { printer->printerOperation5(monitorObject, true, PAUSEREASON_ERROR_RECOVERY); }},
      {3, "printerOperation6", [&] { printer->printerOperation6(monitorObject, PAUSEREASON_QA_MEDIA_CHANGED); }},
      {3, "printerCommand1", [&] { printer->printerCommand1(); }},
      {3, "printerCommand4", [&] { printer->printerCommand4(); }},
      {4, "updateAttributes", [&] { set->updateAttributes(korvel_fuzz::SampleSetAttributes()); }},
      {4, "setOperation1", [&] { set->setOperation1("proof", monitorObject); }},
      {4, "openSheet",
       [&] {
         set->openSheet(monitorObject, korvel_fuzz::SampleSheetAttributes(), korvel_fuzz::SampleMediaAttributes());
       }},
      {4, "openSheet-default", [&] { set->openSheet(monitorObject, SheetAttributes(), MediaAttributes()); }},
      {4, "delimitSet", [&] { set->delimitSet(monitorObject, SETDELIMITER_END_OF_JOB, STACKEJECT_IF_REQUESTED); }},
      {4, "setOperation2", [&] { set->setOperation2(monitorObject, false); }},
      {5, "submitPage1", [&] { sheet->submitPage1(korvel_fuzz::SamplePageAttributes()); }},
      {5, "submitPage2", [&] { sheet->submitPage2(PageAttributes()); }},
      {5, "sheetCommand", [&] { sheet->sheetCommand(true); }},
      {6, "reportComplete1", [&] { monitorProxy->reportComplete1(korvel_fuzz::SampleCompleteResult()); }},
      {6, "reportFailed", [&] { monitorProxy->reportFailed(FAILEDRESULT_FUSER_TWICE); }},
      {6, "reportComplete2", [&] { monitorProxy->reportComplete2(CompleteResult()); }},
  };
  for (const Seed& seed : seeds) {
    Bytes request = wire.Record(seed.kind, seed.call);
    const std::string name = std::string(korvel_fuzz::kStubNames[seed.kind]) + "-" + seed.name;
    WriteSeed(folder, name, request);
    // Only the first byte differs between the two files of a call. Indexing is valid even when
    // nothing was recorded, because Record puts the kind in first.
    request[0] |= korvel_fuzz::kThroughRuntimeBit;
    WriteSeed(folder, name + "-dispatched", request);
  }
  // Release requests with a count of 1, the root request, a monitor call
  // back, and an id no interface has.
  const int releaseIds[korvel_fuzz::kStubCount] = {1, 7, 15, 18, 30, 36, 40};
  for (int kind = 0; kind < korvel_fuzz::kStubCount; ++kind) {
    Bytes release = Header(kind, releaseIds[kind]);
    // The count as four bytes, low byte first. With the six header bytes this makes 10, which is
    // the 13-byte release request with its 4-byte object id replaced by the kind byte.
    release.insert(release.end(), {1, 0, 0, 0});
    WriteSeed(folder, std::string(korvel_fuzz::kStubNames[kind]) + "-release", release);
  }
  WriteSeed(folder, "PrintDevice-root", Header(0, 0));
  Bytes callBack = wire.Record(3, [&] { printer->printerOperation1(monitorObject); });
  callBack[0] |= korvel_fuzz::kCallBackBit;
  WriteSeed(folder, "Printer-printerOperation1-callback", callBack);
  WriteSeed(folder, "Set-unknown-method", Header(4, 19));
}

// The first byte of a seed is the codec's index, which the records target reduces modulo the
// number of codecs, so index i selects codec i again. This holds for at most 256 codecs. Inserting
// a codec before others shifts their numbers, and seeds written earlier then select a different
// type.
void WriteCodecSeeds(const fs::path& folder, const std::vector<korvel_fuzz::Codec>& codecs) {
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    const std::vector<Bytes> samples = codecs[i].samples();
    for (std::size_t k = 0; k < samples.size(); ++k) {
      Bytes seed{static_cast<unsigned char>(i)};
      seed.insert(seed.end(), samples[k].begin(), samples[k].end());
      // Named by the codec number that the seed's first byte selects; a
      // failing input names its type when it is replayed.
      char number[16];
      // Two digits keep the files in codec order when sorted by name: sample 0 of codec 3 becomes
      // "codec03-0".
      std::snprintf(number, sizeof number, "codec%02zu-", i);
      WriteSeed(folder, number + std::to_string(k), seed);
    }
  }
}

namespace detail = vemra::proglibs::conduit::detail;

// The length field counts the payload alone, without the header. The payload may contain zero
// bytes, as its size comes from the string and not from a terminator.
void AppendFrame(Bytes& out, detail::FrameKind kind, std::uint64_t callId, const std::string& payload) {
  detail::FrameHeader header;
  header.length = static_cast<std::uint32_t>(payload.size());
  header.kind = kind;
  header.callId = callId;
  unsigned char head[detail::kFrameHeaderSize];
  detail::EncodeHeader(header, head);
  out.insert(out.end(), head, head + detail::kFrameHeaderSize);
  out.insert(out.end(), payload.begin(), payload.end());
}

void WriteSocketSeeds(const fs::path& folder) {
  const std::vector<std::string> modules{"korvel", "jobtune", "gearhand", "pixelforms"};
  const std::string hello = detail::EncodeHello("KORVEL", modules);
  const std::string root(13, '\0');   // object id 0, module 0, method 0, as the connector sends it
  const unsigned char serverLimit = 0x02 * 4;   // a frame limit of 1 MiB
  const unsigned char clientLimit = 0x01 | serverLimit;

  Bytes session{serverLimit};
  AppendFrame(session, detail::FrameKind::kHello, 0, hello);
  AppendFrame(session, detail::FrameKind::kRequest, 1, root.substr(0, 9));
  AppendFrame(session, detail::FrameKind::kOneWay, 0, root);
  AppendFrame(session, detail::FrameKind::kReply, 2, "");
  AppendFrame(session, detail::FrameKind::kError, 3, "no object with id 7");
  WriteSeed(folder, "server-session", session);

  // A network connection's session: pings and pongs between the calls.
  Bytes network{static_cast<unsigned char>(serverLimit | 0x20)};
  AppendFrame(network, detail::FrameKind::kHello, 0, hello);
  AppendFrame(network, detail::FrameKind::kPing, 0, "");
  AppendFrame(network, detail::FrameKind::kRequest, 1, root.substr(0, 9));
  AppendFrame(network, detail::FrameKind::kPong, 0, "");
  AppendFrame(network, detail::FrameKind::kReply, 2, "");
  WriteSeed(folder, "server-network-session-with-heartbeats", network);

  Bytes other{0x00};
  AppendFrame(other, detail::FrameKind::kHello, 0, detail::EncodeHello("OTHER", {"korvel", "unknown"}));
  WriteSeed(folder, "server-hello-of-another-component", other);

  Bytes large{serverLimit};
  detail::FrameHeader header;
  header.length = 90000;   // more than the reader's buffer, and more than arrives
  header.kind = detail::FrameKind::kRequest;
  header.callId = 9;
  unsigned char head[detail::kFrameHeaderSize];
  detail::EncodeHeader(header, head);
  large.insert(large.end(), head, head + detail::kFrameHeaderSize);
  large.insert(large.end(), 100, 0x5A);
  WriteSeed(folder, "server-large-frame-cut-short", large);
  large[0] |= 0x10;   // the harness pads with zeros: the frame arrives whole
  AppendFrame(large, detail::FrameKind::kReply, 10, "");
  WriteSeed(folder, "server-large-frame-whole", large);

  Bytes welcome{clientLimit};
  AppendFrame(welcome, detail::FrameKind::kWelcome, 0, detail::EncodeWelcome(modules, "BD2C419DADE8D826E1A347CE67FAEF20"));
  AppendFrame(welcome, detail::FrameKind::kReply, 1, "");
  WriteSeed(folder, "client-welcome", welcome);

  Bytes refusal{clientLimit};
  AppendFrame(refusal, detail::FrameKind::kRefusal, 0, detail::EncodeRefusal("this is a server of component X"));
  WriteSeed(folder, "client-refusal", refusal);

  Bytes missing{clientLimit};
  AppendFrame(missing, detail::FrameKind::kWelcome, 0, detail::EncodeWelcome({"korvel"}, ""));
  WriteSeed(folder, "client-welcome-without-a-module", missing);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  // Comes before the stub seeds, whose calls already run through the harness.
  korvel_fuzz::QuietReports();
  const fs::path root(argv[1]);
  WriteStubSeeds(root / "stub_requests");
  // The records target picks from this same RecordCodecs() list, which is what keeps the codec
  // numbers in the seeds valid. Files of an earlier run are overwritten but not removed, so a
  // renamed seed leaves its old file behind.
  WriteCodecSeeds(root / "records", korvel_fuzz::RecordCodecs());
  WriteCodecSeeds(root / "lists", korvel_fuzz::ListCodecs());
  WriteSocketSeeds(root / "socket_frames");
  return 0;
}
