// The objects a client prints through: its printer (IPrinter), the sets it
// opens (ISet) and their sheets (ISheet).
//
// Each call turns into an order for the engine and returns at once; the
// engine reports progress later, on its own thread, through the progress
// monitors that came with the calls:
//   sheet monitor (openSheet)   reportComplete1 when the sheet is printed,
//                               with the ink it used; reportFailed otherwise
//   set monitor (openSet) and   reportComplete2 when the set is delivered to
//   delimit monitor             its output, with the set's ink; reportFailed
//                               when any of its sheets failed
// The operations and commands whose meaning the interface leaves to the
// device (printerOperation1..6, setOperation1..2, printerCommand1..4,
// sheetCommand) are logged; those with a monitor are acknowledged with an
// empty reportComplete1 through the client's queue.
//
// Each object is named in the log as the client and korvel-inspect see it:
// by its id on the connection ("Printer#2 of c3"). The id exists only once
// the object's reference has been sent, so it is looked up when first needed.
#ifndef KORVEL_TOOLS_PRINTD_JOB_OBJECTS_H
#define KORVEL_TOOLS_PRINTD_JOB_OBJECTS_H

#include "printd/calls.h"
#include "printd/clients.h"
#include "printd/engine.h"
#include "printd/log.h"

#include <vemra/iface/korvel/korvel.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace printd {

// "Printer#2 of c3": the name of one of the simulator's objects on its
// client's connection, found once the object has been sent.
class ObjectName {
 public:
  ObjectName(const char* interfaceName, std::shared_ptr<Client> client)
      : interfaceName_(interfaceName), client_(std::move(client)) {}
  std::string Of(const void* object);

 private:
  const char* const interfaceName_;
  const std::shared_ptr<Client> client_;
  std::mutex mutex_;
  std::string name_;
};

class SimPrinter : public korvel::IPrinter {
 public:
  // `client`: whose printer it is (its work is dropped when the client goes).
  SimPrinter(std::shared_ptr<Engine> engine, std::shared_ptr<Log> log, std::shared_ptr<Clients> clients,
             std::shared_ptr<Client> client);

  std::shared_ptr<korvel::ISet> openSet(std::shared_ptr<korvel::IProgressMonitor> progressMonitor,
                                        const korvel::SetAttributes& setAttributes) override;
  void printerOperation1(std::shared_ptr<korvel::IProgressMonitor> progressMonitor) override;
  void printerOperation2(std::shared_ptr<korvel::IProgressMonitor> progressMonitor, bool flag) override;
  void printerOperation3(std::shared_ptr<korvel::IProgressMonitor> progressMonitor) override;
  void printerOperation4(const std::string& text, std::shared_ptr<korvel::IProgressMonitor> progressMonitor) override;
  void printerOperation5(std::shared_ptr<korvel::IProgressMonitor> progressMonitor, bool flag,
                         korvel::PauseReason pauseReason) override;
  void printerOperation6(std::shared_ptr<korvel::IProgressMonitor> progressMonitor,
                         korvel::PauseReason pauseReason) override;
  void printerCommand1() override;
  void printerCommand2() override;
  void printerCommand3() override;
  void printerCommand4() override;

 private:
  void Acknowledge(const char* operation, const std::shared_ptr<korvel::IProgressMonitor>& monitor,
                   const Arguments& arguments);
  std::string Name() { return name_.Of(static_cast<korvel::IPrinter*>(this)); }

  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<Log> log_;
  const std::shared_ptr<Clients> clients_;
  const std::shared_ptr<Client> client_;
  ObjectName name_;
  std::atomic<int> sets_{0};   // the sets opened through this printer
};

class SimSet : public korvel::ISet {
 public:
  SimSet(std::shared_ptr<Engine> engine, std::shared_ptr<Log> log, std::shared_ptr<Clients> clients,
         std::shared_ptr<Client> client, std::uint64_t id, std::shared_ptr<korvel::IProgressMonitor> setMonitor);

  void updateAttributes(const korvel::SetAttributes& setAttributes) override;
  void setOperation1(const std::string& text, std::shared_ptr<korvel::IProgressMonitor> progressMonitor) override;
  std::shared_ptr<korvel::ISheet> openSheet(std::shared_ptr<korvel::IProgressMonitor> progressMonitor,
                                            const korvel::SheetAttributes& sheetAttributes,
                                            const korvel::MediaAttributes& mediaAttributes) override;
  void delimitSet(std::shared_ptr<korvel::IProgressMonitor> progressMonitor, korvel::SetDelimiter setDelimiter,
                  korvel::StackEject stackEject) override;
  void setOperation2(std::shared_ptr<korvel::IProgressMonitor> progressMonitor, bool flag) override;

 private:
  // Also tells the engine the set's name, the first time it is known.
  std::string Name();

  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<Log> log_;
  const std::shared_ptr<Clients> clients_;
  const std::shared_ptr<Client> client_;
  const std::uint64_t id_;
  ObjectName name_;
  std::atomic<bool> named_{false};
  const std::shared_ptr<korvel::IProgressMonitor> setMonitor_;
  std::atomic<int> sheets_{0};
};

class SimSheet : public korvel::ISheet {
 public:
  SimSheet(std::shared_ptr<Engine> engine, std::shared_ptr<Log> log, std::shared_ptr<Client> client,
           std::uint64_t id);

  void submitPage1(const korvel::PageAttributes& pageAttributes) override;
  void submitPage2(const korvel::PageAttributes& pageAttributes) override;
  void sheetCommand(bool flag) override;

 private:
  std::string Name() { return name_.Of(static_cast<korvel::ISheet*>(this)); }

  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<Log> log_;
  const std::shared_ptr<Client> client_;
  const std::uint64_t id_;
  ObjectName name_;
};

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_JOB_OBJECTS_H
