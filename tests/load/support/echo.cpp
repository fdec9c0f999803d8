#include "support/echo.h"

#include "common/samples.h"
#include "support/quiet_client.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <utility>

namespace hardening {

using namespace vemra::iface::Korvel;

// The format must stay in step with ParseToken: Token{7, 12} becomes "7:12".
std::string TokenText(Token token) { return std::to_string(token.a) + ":" + std::to_string(token.b); }

// Leaves `token` untouched when the text does not parse.
bool ParseToken(const std::string& text, Token& token) {
  int a = 0, b = 0;
  char colon = 0, extra = 0;
  // The last %c catches trailing characters: "7:12" converts 3 items, "7:12x" converts 4 and "7"
  // just 1. "7-12" also converts 3, which is why the separator is checked as well.
  if (std::sscanf(text.c_str(), "%d%c%d%c", &a, &colon, &b, &extra) != 3 || colon != ':') return false;
  token = Token{a, b};
  return true;
}

// Server and client both build the result from the token with this function, so comparing two
// results for equality shows whether an answer carries the right token.
CompleteResult ResultFor(Token token) {
  CompleteResult result;
  result.setConsumables({ConsumableEntry(CONSUMABLETYPE_FRONT_SIDE_INK_BLACK, Integer64(token.a, token.b))});
  return result;
}

// The counters are loaded one after another, so the sum is exact only once no more calls are being
// counted.
long MethodCounts::Total() const {
  long total = 0;
  for (const auto& count : calls) total += count.load();
  return total;
}

namespace {

// Stops at ten texts so that a failing run cannot grow the list without bound. `lock` must be the
// mutex that guards this same list.
void Keep(std::mutex& lock, std::vector<std::string>& problems, const std::string& text) {
  const std::lock_guard<std::mutex> hold(lock);
  if (problems.size() < 10) problems.push_back(text);
}

}  // namespace

// The counter has no limit, unlike the list: after 15 problems mismatches is 15 and ten texts are
// kept.
void ServerTally::Problem(const std::string& text) {
  mismatches.fetch_add(1);
  Keep(lock, problems, text);
}

void ClientTally::Problem(const std::string& text) {
  errors.fetch_add(1);
  Keep(lock, problems, text);
}

// Losses are kept apart from errors, so a run can tell a broken connection from a wrong answer.
// The message goes to standard error because standard output may carry lines that another process
// parses.
void ClientTally::Lost(const std::string& where) {
  std::fprintf(stderr, "client %d: an iteration ended with the connection lost: %s\n", static_cast<int>(getpid()),
               where.c_str());
  lost.fetch_add(1);
  Keep(lock, losses, where);
}

ServerTally& Server() {
  static ServerTally* tally = new ServerTally;   // outlives every runtime thread
  return *tally;
}

ClientTally& Client() {
  // Never deleted, so objects released late in the process can still reach their census.
  // Initialisation of a local static is thread-safe, so the first call may come from any thread.
  static ClientTally* tally = new ClientTally;
  return *tally;
}

// ---- the server's objects

namespace {

// Base class that counts constructions in `made` and destructions in `gone`; the difference is the
// number of objects alive. Copying is deleted because an implicit copy would raise `gone` later
// without having raised `made`. The census is held by reference and must outlive the object.
template <class Census>
struct Counted {
  explicit Counted(Census& census) : census_(census) { census_.made.fetch_add(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { census_.gone.fetch_add(1); }

 private:
  Census& census_;
};

// A call back into the client. A lost connection returns at once; an error
// reply (the client refused the call) is a problem of the run.
void CallBack(const char* what, const std::function<void()>& call) {
  // Counted before the attempt, so failed call backs are included. Relaxed order is enough because
  // no other data depends on this counter.
  Server().callbacks.fetch_add(1, std::memory_order_relaxed);
  try {
    call();
  } catch (const std::exception& error) {
    // The exception ends here, so the calling server method carries on and still returns its set,
    // sheet or printer.
    Server().Problem(std::string(what) + ": call back failed: " + error.what());
  }
}

// The records' getters are not const: read a copy.
template <class Record>
Record Copy(const Record& record) {
  return record;
}

// Text without a token is recorded as a problem and a default token is returned, so the caller's
// own comparison may then record a second one.
Token TokenOf(const std::string& text, const char* where) {
  Token token;
  if (!ParseToken(text, token)) Server().Problem(std::string(where) + ": no token in \"" + text + "\"");
  return token;
}

// The owner is the caller number from the token that opened the sheet, and pages are checked
// against it.
class EchoSheet : public ISheet, Counted<Census> {
 public:
  explicit EchoSheet(int owner) : Counted(Server().sheets), owner_(owner) {}
  void submitPage1(const PageAttributes& page) override { Page(37, page); }
  void submitPage2(const PageAttributes& page) override { Page(38, page); }
  void sheetCommand(bool) override { Server().methods.Count(39); }

 private:
  // Both submit methods share this check and differ in the method id. On the sheet of 901,
  // "901:14" with bitmap id 14 passes; "902:14", or bitmap id 15, is a problem.
  void Page(int methodId, const PageAttributes& page) {
    Server().methods.Count(methodId);
    PageAttributes copy = page;
    const std::string text = copy.getRipUnitId();
    const Token token = TokenOf(text, "submitPage");
    if (token.a != owner_ || copy.getBitmapId() != token.b) {
      Server().Problem("page " + text + " reached the sheet of " + std::to_string(owner_));
    }
  }
  const int owner_;
};

// Remembers the caller number given to openSet, so that attributes sent by another caller are
// noticed.
class EchoSet : public ISet, Counted<Census> {
 public:
  explicit EchoSet(int owner) : Counted(Server().sets), owner_(owner) {}
  void updateAttributes(const SetAttributes& set) override {
    Server().methods.Count(31);
    SetAttributes copy = set;
    const std::string text = copy.getFileName();
    const Token token = TokenOf(text, "updateAttributes");
    // The two halves travel in different fields, the file name and the job id, so a record mixed
    // from two calls is noticed too.
    if (token.a != owner_ || copy.getJobId() != token.b) {
      Server().Problem("attributes " + text + " reached the set of " + std::to_string(owner_));
    }
  }
  void setOperation1(const std::string& text, std::shared_ptr<IProgressMonitor> monitor) override {
    Server().methods.Count(32);
    const Token token = TokenOf(text, "setOperation1");
    // The monitor is called from within the method, before it returns; Iteration looks for the
    // report as soon as its own call is back.
    CallBack("setOperation1", [&] { monitor->reportComplete1(ResultFor(token)); });
  }
  std::shared_ptr<ISheet> openSheet(std::shared_ptr<IProgressMonitor> monitor, const SheetAttributes& sheet,
                                    const MediaAttributes& media) override {
    Server().methods.Count(33);
    const std::string text = Copy(media).getMediaName();
    const Token token = TokenOf(text, "openSheet");
    // The client writes the same token text into both records, so a difference means that they do
    // not belong to one call.
    if (Copy(sheet).getOutputLocation() != text) Server().Problem("openSheet: sheet and media disagree");
    // The one method that answers through reportComplete2; a client monitor that gets the result
    // through another report counts it as wrong.
    CallBack("openSheet", [&] { monitor->reportComplete2(ResultFor(token)); });
    return std::make_shared<EchoSheet>(token.a);
  }
  void delimitSet(std::shared_ptr<IProgressMonitor> monitor, SetDelimiter delimiter, StackEject eject) override {
    Server().methods.Count(34);
    // Packs both arguments into one number so that the client can check both: delimiter 2 and
    // eject 1 give 17. Values stay distinct as long as eject is below 8. Iteration repeats this
    // formula, so change both together.
    CallBack("delimitSet", [&] { monitor->reportFailed(static_cast<FailedResult>(delimiter * 8 + eject)); });
  }
  void setOperation2(std::shared_ptr<IProgressMonitor> monitor, bool flag) override {
    Server().methods.Count(35);
    CallBack("setOperation2",
             [&] { monitor->reportFailed(flag ? FAILEDRESULT_SEPARATED : FAILEDRESULT_NOT_SEPARATED); });
  }

 private:
  const int owner_;
};

// Has no owner, since registerClient carries no token; the caller number first appears in openSet.
class EchoPrinter : public IPrinter, Counted<Census> {
 public:
  EchoPrinter() : Counted(Server().printers) {}
  std::shared_ptr<ISet> openSet(std::shared_ptr<IProgressMonitor> monitor, const SetAttributes& set) override {
    Server().methods.Count(19);
    const Token token = TokenOf(Copy(set).getFileName(), "openSet");
    CallBack("openSet", [&] { monitor->reportComplete1(ResultFor(token)); });
    // The set takes its owner from this token, and later updates are compared with it.
    return std::make_shared<EchoSet>(token.a);
  }
  void printerOperation1(std::shared_ptr<IProgressMonitor> monitor) override {
    Server().methods.Count(20);
    CallBack("printerOperation1", [&] { monitor->reportFailed(FAILEDRESULT_FUSED_ONCE); });
  }
  void printerOperation2(std::shared_ptr<IProgressMonitor> monitor, bool flag) override {
    Server().methods.Count(21);
    CallBack("printerOperation2",
             [&] { monitor->reportFailed(flag ? FAILEDRESULT_SEPARATED : FAILEDRESULT_NOT_SEPARATED); });
  }
  void printerOperation3(std::shared_ptr<IProgressMonitor> monitor) override {
    Server().methods.Count(22);
    CallBack("printerOperation3", [&] { monitor->reportFailed(FAILEDRESULT_FUSER_TWICE); });
  }
  void printerOperation4(const std::string& text, std::shared_ptr<IProgressMonitor> monitor) override {
    Server().methods.Count(23);
    const Token token = TokenOf(text, "printerOperation4");
    CallBack("printerOperation4", [&] { monitor->reportComplete1(ResultFor(token)); });
  }
  void printerOperation5(std::shared_ptr<IProgressMonitor> monitor, bool flag, PauseReason reason) override {
    Server().methods.Count(24);
    // The flag takes the lowest bit, so both arguments can be checked: reason 3 with a true flag
    // gives 7. Iteration expects the same formula.
    CallBack("printerOperation5", [&] { monitor->reportFailed(static_cast<FailedResult>(reason * 2 + flag)); });
  }
  void printerOperation6(std::shared_ptr<IProgressMonitor> monitor, PauseReason reason) override {
    Server().methods.Count(25);
    // Iteration computes the same offset for its expected value; reason 3 comes back as 103.
    CallBack("printerOperation6", [&] { monitor->reportFailed(static_cast<FailedResult>(100 + reason)); });
  }
  void printerCommand1() override { Server().methods.Count(26); }
  void printerCommand2() override { Server().methods.Count(27); }
  void printerCommand3() override { Server().methods.Count(28); }
  void printerCommand4() override { Server().methods.Count(29); }
};

}  // namespace

std::shared_ptr<IPrinter> EchoDevice::registerClient(std::shared_ptr<IPrintDeviceClient> client) {
  Server().methods.Count(2);
  // The call back comes before the printer is returned, because Iteration checks for notifyEvent1
  // right after registerClient.
  CallBack("registerClient", [&] { client->notifyEvent1(); });
  return std::make_shared<EchoPrinter>();
}

void EchoDevice::unregisterClient(std::shared_ptr<IPrintDeviceClient> client) {
  Server().methods.Count(3);
  CallBack("unregisterClient", [&] { client->notifyEvent2(); });
}

void EchoDevice::registerSuspendClient(std::shared_ptr<IPrinterSuspendClient> suspendClient) {
  Server().methods.Count(4);
  CallBack("registerSuspendClient",
           [&] { suspendClient->reportRuntimeContradictions(korvel_fuzz::SampleContradictions()); });
}

void EchoDevice::unregisterSuspendClient(std::shared_ptr<IPrinterSuspendClient> suspendClient) {
  Server().methods.Count(5);
  CallBack("unregisterSuspendClient", [&] { suspendClient->reportReconditionActions(korvel_fuzz::SampleActions()); });
}

// Has no answer to send, so its arrival shows only in the method count.
void EchoDevice::notifyReconditionAction(ReconditionActionType) { Server().methods.Count(6); }

// ---- the client's objects

namespace {

// Counts call backs by kind. The server objects here send events 1 and 2, so anything in `others`
// is an unexpected event. The counters are atomic, so call backs may arrive on a different thread
// from the one that checks them.
class CountingClient : public IPrintDeviceClient, Counted<Census> {
 public:
  CountingClient() : Counted(Client().clients) {}
  void notifyEvent1() override { registered.fetch_add(1); }
  void notifyEvent2() override { unregistered.fetch_add(1); }
  void notifyEvent3() override { others.fetch_add(1); }
  void notifyEvent4() override { others.fetch_add(1); }
  void notifyEvent5() override { others.fetch_add(1); }
  void notifyEvent6() override { others.fetch_add(1); }
  void notifyEvent7() override { others.fetch_add(1); }
  std::atomic<int> registered{0}, unregistered{0}, others{0};
};

// Compares each list with the sample that the server also sends. Arrivals and wrong contents are
// counted separately, so a check can demand exactly one call back with the right content.
class CountingSuspendClient : public IPrinterSuspendClient, Counted<Census> {
 public:
  CountingSuspendClient() : Counted(Client().suspendClients) {}
  void reportRuntimeContradictions(const RuntimeContradictionList& list) override {
    contradictions.fetch_add(1);
    if (!(list == korvel_fuzz::SampleContradictions())) wrong.fetch_add(1);
  }
  void reportReconditionActions(const ReconditionActionList& list) override {
    actions.fetch_add(1);
    if (!(list == korvel_fuzz::SampleActions())) wrong.fetch_add(1);
  }
  std::atomic<int> contradictions{0}, actions{0}, wrong{0};
};

// A monitor made for one call, expecting one report.
class ExpectingMonitor : public IProgressMonitor, Counted<Census> {
 public:
  // Selects which report is expected; result_ matters for the two complete kinds and failure_ for
  // kFailed.
  enum class Report { kComplete1, kComplete2, kFailed };
  ExpectingMonitor(Report report, CompleteResult result) : Counted(Client().monitors), report_(report), result_(std::move(result)) {}
  ExpectingMonitor(FailedResult failure) : Counted(Client().monitors), report_(Report::kFailed), failure_(failure) {}

  // The kind is tested first, so the right result through the wrong method still counts as wrong,
  // and the unused result_ of a failure monitor is not compared.
  void reportComplete1(const CompleteResult& result) override { Got(report_ == Report::kComplete1 && result == result_); }
  void reportComplete2(const CompleteResult& result) override { Got(report_ == Report::kComplete2 && result == result_); }
  void reportFailed(FailedResult failure) override { Got(report_ == Report::kFailed && failure == failure_); }

  int Received() const { return received_.load(); }
  int Wrong() const { return wrong_.load(); }

 private:
  // Each report counts as received, right or wrong, so a correct report that arrives twice is
  // noticed by its count of 2.
  void Got(bool expected) {
    received_.fetch_add(1);
    if (!expected) wrong_.fetch_add(1);
  }
  const Report report_;
  const CompleteResult result_;
  const FailedResult failure_ = FAILEDRESULT_UNSPECIFIED;
  std::atomic<int> received_{0}, wrong_{0};
};

// Needs the device to be a PrintDeviceProxy. A null pointer or another implementation gives false,
// and the checks in Iteration then treat the connection as lost.
bool Connected(const std::shared_ptr<IPrintDevice>& device) {
  auto proxy = std::dynamic_pointer_cast<PrintDeviceProxy>(device);
  return proxy && proxy->GetConnectionHandler()->IsConnected();
}

// One pass through the interfaces on behalf of one thread. Each step depends on objects from
// earlier steps, and a detected loss ends the pass at once, since later steps would have nothing
// to work with.
class Iteration {
 public:
  Iteration(std::shared_ptr<IPrintDevice> device, int a, int& sequence)
      : device_(std::move(device)), a_(a), sequence_(sequence) {}

  Outcome Run() {
    auto client = std::make_shared<CountingClient>();
    Call(2);
    std::shared_ptr<IPrinter> printer = device_->registerClient(client);
    // A null object is taken as a lost connection and not as a wrong answer, so it goes to the
    // losses.
    if (!printer) return Lost("registerClient returned no printer");
    Check(client->registered == 1, "registerClient: the client was not called back once");

    auto suspend = std::make_shared<CountingSuspendClient>();
    Call(4);
    device_->registerSuspendClient(suspend);
    Check(suspend->contradictions == 1 && suspend->wrong == 0, "registerSuspendClient: wrong call back");
    Call(6);
    device_->notifyReconditionAction(RECONDITIONACTIONTYPE_REMOVE_SHEETS);

    Token token = Next();
    SetAttributes attributes = korvel_fuzz::SampleSetAttributes();
    // The token goes in twice, as text and as job id: for Token{901, 5} the name is "901:5" and
    // the id 5.
    attributes.setFileName(TokenText(token));
    attributes.setJobId(token.b);
    auto monitor = Complete1(token);
    Call(19);
    std::shared_ptr<ISet> set = printer->openSet(monitor, attributes);
    if (!set) return Lost("openSet returned no set");
    if (!Expect(monitor, "openSet")) return Lost("openSet: no call back");

    // A method id, the failure value the server must report, and the call itself. The expected
    // values repeat what EchoPrinter and EchoSet compute, so both sides must change together.
    struct Operation {
      int id;
      FailedResult failure;
      std::function<void(const std::shared_ptr<IProgressMonitor>&)> call;
    };
    const std::vector<Operation> operations{
        {20, FAILEDRESULT_FUSED_ONCE, [&](const auto& m) { printer->printerOperation1(m); }},
        {21, FAILEDRESULT_SEPARATED, [&](const auto& m) { printer->printerOperation2(m, true); }},
        {22, FAILEDRESULT_FUSER_TWICE, [&](const auto& m) { printer->printerOperation3(m); }},
        {24, static_cast<FailedResult>(PAUSEREASON_ERROR_RECOVERY * 2 + 1),
         [&](const auto& m) { printer->printerOperation5(m, true, PAUSEREASON_ERROR_RECOVERY); }},
        {25, static_cast<FailedResult>(100 + PAUSEREASON_QA_MEDIA_CHANGED),
         [&](const auto& m) { printer->printerOperation6(m, PAUSEREASON_QA_MEDIA_CHANGED); }},
        {35, FAILEDRESULT_NOT_SEPARATED, [&](const auto& m) { set->setOperation2(m, false); }},
        {34, static_cast<FailedResult>(SETDELIMITER_END_OF_COPYSET * 8 + STACKEJECT_IF_REQUESTED),
         [&](const auto& m) { set->delimitSet(m, SETDELIMITER_END_OF_COPYSET, STACKEJECT_IF_REQUESTED); }},
    };
    for (const Operation& operation : operations) {
      // A fresh monitor for each call keeps a late or repeated report from being credited to the
      // next operation.
      auto failed = std::make_shared<ExpectingMonitor>(operation.failure);
      Call(operation.id);
      operation.call(failed);
      if (!Expect(failed, "method " + std::to_string(operation.id))) return Lost("a printer or set operation: no call back");
    }

    token = Next();
    monitor = Complete1(token);
    Call(23);
    printer->printerOperation4(TokenText(token), monitor);
    if (!Expect(monitor, "printerOperation4")) return Lost("printerOperation4: no call back");
    // These commands carry no monitor, so nothing is checked here; whether they arrived shows when
    // client and server method counts are compared.
    for (int id = 26; id <= 29; ++id) {
      Call(id);
      switch (id) {
        case 26: printer->printerCommand1(); break;
        case 27: printer->printerCommand2(); break;
        case 28: printer->printerCommand3(); break;
        default: printer->printerCommand4(); break;
      }
    }

    // The token must be new but keep the same caller number, since the set compares that number
    // with its owner.
    token = Next();
    attributes.setFileName(TokenText(token));
    attributes.setJobId(token.b);
    Call(31);
    set->updateAttributes(attributes);
    token = Next();
    monitor = Complete1(token);
    Call(32);
    set->setOperation1(TokenText(token), monitor);
    if (!Expect(monitor, "setOperation1")) return Lost("setOperation1: no call back");

    token = Next();
    SheetAttributes sheetAttributes = korvel_fuzz::SampleSheetAttributes();
    MediaAttributes media = korvel_fuzz::SampleMediaAttributes();
    sheetAttributes.setOutputLocation(TokenText(token));
    media.setMediaName(TokenText(token));
    // Built directly because Complete1 makes monitors that expect the other complete report.
    monitor = std::make_shared<ExpectingMonitor>(ExpectingMonitor::Report::kComplete2, ResultFor(token));
    Call(33);
    std::shared_ptr<ISheet> sheet = set->openSheet(monitor, sheetAttributes, media);
    if (!sheet) return Lost("openSheet returned no sheet");
    if (!Expect(monitor, "openSheet")) return Lost("openSheet: no call back");
    for (int id = 37; id <= 38; ++id) {
      // Each page gets its own token, with the bitmap id equal to the second half as
      // EchoSheet::Page requires.
      token = Next();
      PageAttributes page = korvel_fuzz::SamplePageAttributes();
      page.setRipUnitId(TokenText(token));
      page.setBitmapId(token.b);
      Call(id);
      if (id == 37) {
        sheet->submitPage1(page);
      } else {
        sheet->submitPage2(page);
      }
    }
    Call(39);
    sheet->sheetCommand(true);

    Call(5);
    device_->unregisterSuspendClient(suspend);
    // The unregister calls return nothing and take no progress monitor, and Check stays silent on
    // a lost connection, so without this test a loss here would pass as a finished iteration.
    if (!Connected(device_)) return Lost("unregisterSuspendClient: connection lost");
    Check(suspend->actions == 1 && suspend->wrong == 0, "unregisterSuspendClient: wrong call back");
    Call(3);
    device_->unregisterClient(client);
    if (!Connected(device_)) return Lost("unregisterClient: connection lost");
    // `others` covers the client's whole registration, so this also catches stray events from
    // earlier steps.
    Check(client->unregistered == 1 && client->others == 0, "unregisterClient: wrong call back");
    return Outcome::kDone;
  }

 private:
  // Uses the number and then advances the caller's counter. A full iteration takes seven tokens,
  // so one that starts at 0 uses 0 to 6 and the next starts at 7.
  Token Next() { return Token{a_, sequence_++}; }
  // Goes before the call it counts, with the same id that the server method counts; otherwise the
  // totals of the two sides would differ.
  void Call(int methodId) { Client().methods.Count(methodId); }
  std::shared_ptr<ExpectingMonitor> Complete1(Token token) {
    return std::make_shared<ExpectingMonitor>(ExpectingMonitor::Report::kComplete1, ResultFor(token));
  }
  // A failed check counts while the connection is alive; after a loss a missing call back is
  // expected, and a later step reports the loss.
  void Check(bool good, const std::string& what) {
    if (!good && Connected(device_)) Client().Problem(what);
  }
  // False when the connection was lost; a wrong or missing call back on a
  // live connection is a problem of the run.
  bool Expect(const std::shared_ptr<ExpectingMonitor>& monitor, const std::string& what) {
    // Success is tested before the connection, so a correct report still counts if the connection
    // broke just after it.
    if (monitor->Received() == 1 && monitor->Wrong() == 0) {
      Client().callbacks.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (!Connected(device_)) return false;
    Client().Problem(what + ": monitor called back " + std::to_string(monitor->Received()) + " times, " +
                     std::to_string(monitor->Wrong()) + " wrong");
    // True despite the problem: the connection is alive, so the iteration can go on.
    return true;
  }
  Outcome Lost(const char* where) {
    Client().Lost(where);
    return Outcome::kLost;
  }

  const std::shared_ptr<IPrintDevice> device_;
  const int a_;
  // Refers to the caller's plain int, so numbering continues across iterations. It must outlive
  // this object and belong to one thread.
  int& sequence_;
};

// Blocks the thread that delivers any report to it. It has no Counted base, so it does not show
// among the live monitors.
class StallingMonitor : public IProgressMonitor {
 public:
  void reportComplete1(const CompleteResult&) override { Stall(); }
  void reportFailed(FailedResult) override { Stall(); }
  void reportComplete2(const CompleteResult&) override { Stall(); }

 private:
  [[noreturn]] static void Stall() {
    static const char line[] = "in-callback\n";
    // Written straight to standard output without stdio buffering, so the line is out before the
    // thread blocks. The -1 leaves off the terminating zero.
    const ssize_t written = write(1, line, sizeof line - 1);
    (void)written;
    // pause returns after a handled signal, so the loop puts the thread back to sleep.
    for (;;) pause();
  }
};

class QuietClient : public test_support::QuietDeviceClient, Counted<Census> {
 public:
  QuietClient() : Counted(Client().clients) {}
};

}  // namespace

// `sequence` also advances when the iteration ends in a loss, so numbers already sent are not used
// again. Concurrent callers need different values of `a` to keep their tokens apart.
Outcome RunIteration(const std::shared_ptr<IPrintDevice>& device, int a, int& sequence) {
  return Iteration(device, a, sequence).Run();
}

std::shared_ptr<IProgressMonitor> MakeStallingMonitor() { return std::make_shared<StallingMonitor>(); }
std::shared_ptr<IPrintDeviceClient> MakeQuietClient() { return std::make_shared<QuietClient>(); }

}  // namespace hardening
