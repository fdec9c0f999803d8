#include "printd/job_objects.h"

#include "common/peer.h"
#include "common/recovery.h"

#include <vemra/proglibs/conduit/runtime_view.h>

namespace printd {

using namespace vemra::iface::Korvel;
using korvel_tools::Name;

namespace {

// The monitor's callbacks for an order: each posts its report to the
// monitor's client and tells whether that client is still there.
std::function<bool(const CompleteResult&)> Completed(const std::shared_ptr<Clients>& clients,
                                                     const std::shared_ptr<IProgressMonitor>& monitor, bool set) {
  if (!monitor) return nullptr;
  return [clients, monitor, set](const CompleteResult& result) {
    const char* method = set ? "reportComplete2" : "reportComplete1";
    return CallBack(*clients, monitor, method, {{"completeResult", Brief(ToString(result))}},
                    [result, set](IProgressMonitor& m) {
                      if (set) {
                        m.reportComplete2(result);
                      } else {
                        m.reportComplete1(result);
                      }
                    });
  };
}

std::function<bool(FailedResult)> Failed(const std::shared_ptr<Clients>& clients,
                                         const std::shared_ptr<IProgressMonitor>& monitor) {
  if (!monitor) return nullptr;
  return [clients, monitor](FailedResult reason) {
    return CallBack(*clients, monitor, "reportFailed", {{"failedResult", ToString(reason)}},
                    [reason](IProgressMonitor& m) { m.reportFailed(reason); });
  };
}

}  // namespace

std::string ObjectName::Of(const void* object) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!name_.empty()) return name_;
  const int id = conduit::ExportedId(client_->Connection(), object, interfaceName_);
  const std::string name = std::string(interfaceName_) + (id > 0 ? "#" + std::to_string(id) : "(not sent yet)") +
                           " of " + client_->ShortName();
  if (id > 0) name_ = name;
  return name;
}

// ---- SimPrinter

SimPrinter::SimPrinter(std::shared_ptr<Engine> engine, std::shared_ptr<Log> log, std::shared_ptr<Clients> clients,
                       std::shared_ptr<Client> client)
    : engine_(std::move(engine)),
      log_(std::move(log)),
      clients_(std::move(clients)),
      client_(client),
      name_("Printer", std::move(client)) {}

std::shared_ptr<ISet> SimPrinter::openSet(std::shared_ptr<IProgressMonitor> progressMonitor,
                                          const SetAttributes& setAttributes) {
  const std::string name = Name();
  LogCall(*log_, *client_, name, "openSet",
          {{"progressMonitor", korvel_tools::Name(progressMonitor)}, {"setAttributes", Brief(ToString(setAttributes))}});
  SetAttributes attributes = setAttributes;   // the getters are not const
  SetOrder order;
  order.output = attributes.getOutputLocation();
  order.staple = attributes.getStaplePosition();
  if (attributes.hasFolding()) order.folding = attributes.getFolding();
  order.owner = client_->Owner();
  order.client = client_->ShortName();
  // The job's name as the client gave it: its engine parameters', else the set's file name.
  if (attributes.hasEngineJobParameters()) order.job = attributes.getEngineJobParameters().getJobName();
  if (order.job.empty()) order.job = attributes.getFileName();
  const std::string job = order.job;
  // The engine holds the monitor until the set ends, on its own thread: it
  // is let go by its client's worker (ReleasedByItsClient).
  const auto monitor = ReleasedByItsClient(*clients_, progressMonitor);
  order.delivered = Completed(clients_, monitor, true);
  order.failed = Failed(clients_, monitor);
  const std::uint64_t id = engine_->OpenSet(std::move(order));
  // Which of this printer's sets it is, and of which job.
  const int ordinal = ++sets_;
  log_->Write(Log::kJobs, name + " opens its set " + std::to_string(ordinal) +
                              (attributes.hasSetSize()
                                   ? " of " + korvel_tools::Count(attributes.getSetSize(), "sheet", "sheets")
                                   : std::string()) +
                              (job.empty() ? std::string() : " for job \"" + job + "\""));
  return std::make_shared<SimSet>(engine_, log_, clients_, client_, id, monitor);
}

void SimPrinter::Acknowledge(const char* operation, const std::shared_ptr<IProgressMonitor>& monitor,
                             const Arguments& arguments) {
  LogCall(*log_, *client_, Name(), operation, arguments);
  if (const auto done = Completed(clients_, monitor, false)) done(CompleteResult());
}

void SimPrinter::printerOperation1(std::shared_ptr<IProgressMonitor> progressMonitor) {
  Acknowledge("printerOperation1", progressMonitor, {{"progressMonitor", korvel_tools::Name(progressMonitor)}});
}

void SimPrinter::printerOperation2(std::shared_ptr<IProgressMonitor> progressMonitor, bool flag) {
  Acknowledge("printerOperation2", progressMonitor,
              {{"progressMonitor", korvel_tools::Name(progressMonitor)}, {"flag", ToString(flag)}});
}

void SimPrinter::printerOperation3(std::shared_ptr<IProgressMonitor> progressMonitor) {
  Acknowledge("printerOperation3", progressMonitor, {{"progressMonitor", korvel_tools::Name(progressMonitor)}});
}

void SimPrinter::printerOperation4(const std::string& text, std::shared_ptr<IProgressMonitor> progressMonitor) {
  Acknowledge("printerOperation4", progressMonitor,
              {{"text", text}, {"progressMonitor", korvel_tools::Name(progressMonitor)}});
}

void SimPrinter::printerOperation5(std::shared_ptr<IProgressMonitor> progressMonitor, bool flag,
                                   PauseReason pauseReason) {
  Acknowledge("printerOperation5", progressMonitor,
              {{"progressMonitor", korvel_tools::Name(progressMonitor)}, {"flag", ToString(flag)},
               {"pauseReason", ToString(pauseReason)}});
}

void SimPrinter::printerOperation6(std::shared_ptr<IProgressMonitor> progressMonitor, PauseReason pauseReason) {
  Acknowledge("printerOperation6", progressMonitor,
              {{"progressMonitor", korvel_tools::Name(progressMonitor)}, {"pauseReason", ToString(pauseReason)}});
}

void SimPrinter::printerCommand1() { LogCall(*log_, *client_, Name(), "printerCommand1"); }
void SimPrinter::printerCommand2() { LogCall(*log_, *client_, Name(), "printerCommand2"); }
void SimPrinter::printerCommand3() { LogCall(*log_, *client_, Name(), "printerCommand3"); }
void SimPrinter::printerCommand4() { LogCall(*log_, *client_, Name(), "printerCommand4"); }

// ---- SimSet

SimSet::SimSet(std::shared_ptr<Engine> engine, std::shared_ptr<Log> log, std::shared_ptr<Clients> clients,
               std::shared_ptr<Client> client, std::uint64_t id, std::shared_ptr<IProgressMonitor> setMonitor)
    : engine_(std::move(engine)),
      log_(std::move(log)),
      clients_(std::move(clients)),
      client_(client),
      id_(id),
      name_("Set", std::move(client)),
      setMonitor_(std::move(setMonitor)) {}

std::string SimSet::Name() {
  std::string name = name_.Of(static_cast<ISet*>(this));
  if (!named_.load() && name.find('#') != std::string::npos && !named_.exchange(true)) engine_->NameSet(id_, name);
  return name;
}

void SimSet::updateAttributes(const SetAttributes& setAttributes) {
  LogCall(*log_, *client_, Name(), "updateAttributes", {{"setAttributes", Brief(ToString(setAttributes))}});
  SetAttributes attributes = setAttributes;
  engine_->UpdateSetOutput(id_, attributes.getOutputLocation());
}

void SimSet::setOperation1(const std::string& text, std::shared_ptr<IProgressMonitor> progressMonitor) {
  LogCall(*log_, *client_, Name(), "setOperation1",
          {{"text", text}, {"progressMonitor", korvel_tools::Name(progressMonitor)}});
  if (const auto done = Completed(clients_, progressMonitor, false)) done(CompleteResult());
}

std::shared_ptr<ISheet> SimSet::openSheet(std::shared_ptr<IProgressMonitor> progressMonitor,
                                          const SheetAttributes& sheetAttributes,
                                          const MediaAttributes& mediaAttributes) {
  LogCall(*log_, *client_, Name(), "openSheet",
          {{"progressMonitor", korvel_tools::Name(progressMonitor)},
           {"sheetAttributes", Brief(ToString(sheetAttributes))},
           {"mediaAttributes", Brief(ToString(mediaAttributes))}});
  SheetAttributes sheet = sheetAttributes;
  MediaAttributes media = mediaAttributes;
  SheetOrder order;
  order.mediaName = media.getMediaName();
  order.inputTrays = sheet.getInputTrays();
  order.plexity = sheet.getPlexity();
  order.punched = sheet.getPunchCount() != PUNCH_NONE;
  const auto monitor = ReleasedByItsClient(*clients_, progressMonitor);
  order.printed = Completed(clients_, monitor, false);
  order.failed = Failed(clients_, monitor);
  const std::uint64_t id = engine_->AddSheet(id_, std::move(order));
  ++sheets_;
  return std::make_shared<SimSheet>(engine_, log_, client_, id);
}

void SimSet::delimitSet(std::shared_ptr<IProgressMonitor> progressMonitor, SetDelimiter setDelimiter,
                        StackEject stackEject) {
  LogCall(*log_, *client_, Name(), "delimitSet",
          {{"progressMonitor", korvel_tools::Name(progressMonitor)},
           {"setDelimiter", ToString(setDelimiter)},
           {"stackEject", ToString(stackEject)}});
  // The set's own monitor hears of the delivery anyway; another monitor given
  // here hears of it too.
  const bool sameMonitor = progressMonitor == setMonitor_;
  const auto monitor = sameMonitor ? nullptr : ReleasedByItsClient(*clients_, progressMonitor);
  engine_->CloseSet(id_, Completed(clients_, monitor, true), Failed(clients_, monitor));
}

void SimSet::setOperation2(std::shared_ptr<IProgressMonitor> progressMonitor, bool flag) {
  LogCall(*log_, *client_, Name(), "setOperation2",
          {{"progressMonitor", korvel_tools::Name(progressMonitor)}, {"flag", ToString(flag)}});
  if (const auto done = Completed(clients_, progressMonitor, false)) done(CompleteResult());
}

// ---- SimSheet

SimSheet::SimSheet(std::shared_ptr<Engine> engine, std::shared_ptr<Log> log, std::shared_ptr<Client> client,
                   std::uint64_t id)
    : engine_(std::move(engine)), log_(std::move(log)), client_(client), id_(id), name_("Sheet", std::move(client)) {}

void SimSheet::submitPage1(const PageAttributes& pageAttributes) {
  LogCall(*log_, *client_, Name(), "submitPage1", {{"pageAttributes", Brief(ToString(pageAttributes))}});
  engine_->AddPage(id_, Side::kFront, PageAttributes(pageAttributes).getTonerSaving());
}

void SimSheet::submitPage2(const PageAttributes& pageAttributes) {
  LogCall(*log_, *client_, Name(), "submitPage2", {{"pageAttributes", Brief(ToString(pageAttributes))}});
  engine_->AddPage(id_, Side::kBack, PageAttributes(pageAttributes).getTonerSaving());
}

void SimSheet::sheetCommand(bool flag) { LogCall(*log_, *client_, Name(), "sheetCommand", {{"flag", ToString(flag)}}); }

}  // namespace printd
