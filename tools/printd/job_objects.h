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
// empty reportComplete1 from the engine thread.
#ifndef KORVEL_TOOLS_PRINTD_JOB_OBJECTS_H
#define KORVEL_TOOLS_PRINTD_JOB_OBJECTS_H

#include "printd/calls.h"
#include "printd/engine.h"
#include "printd/log.h"

#include <vemra/iface/korvel/korvel.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace printd {

class SimPrinter : public korvel::IPrinter {
 public:
  // `owner`: the client's connection, to drop its work when it goes.
  SimPrinter(std::shared_ptr<Engine> engine, std::shared_ptr<Log> log, const void* owner, int number);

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

  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<Log> log_;
  const void* const owner_;
  const std::string name_;
};

class SimSet : public korvel::ISet {
 public:
  SimSet(std::shared_ptr<Engine> engine, std::shared_ptr<Log> log, std::uint64_t id,
         std::shared_ptr<korvel::IProgressMonitor> setMonitor);

  void updateAttributes(const korvel::SetAttributes& setAttributes) override;
  void setOperation1(const std::string& text, std::shared_ptr<korvel::IProgressMonitor> progressMonitor) override;
  std::shared_ptr<korvel::ISheet> openSheet(std::shared_ptr<korvel::IProgressMonitor> progressMonitor,
                                            const korvel::SheetAttributes& sheetAttributes,
                                            const korvel::MediaAttributes& mediaAttributes) override;
  void delimitSet(std::shared_ptr<korvel::IProgressMonitor> progressMonitor, korvel::SetDelimiter setDelimiter,
                  korvel::StackEject stackEject) override;
  void setOperation2(std::shared_ptr<korvel::IProgressMonitor> progressMonitor, bool flag) override;

 private:
  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<Log> log_;
  const std::uint64_t id_;
  const std::string name_;
  const std::shared_ptr<korvel::IProgressMonitor> setMonitor_;
  std::atomic<int> sheets_{0};
};

class SimSheet : public korvel::ISheet {
 public:
  SimSheet(std::shared_ptr<Engine> engine, std::shared_ptr<Log> log, std::uint64_t id, std::string name);

  void submitPage1(const korvel::PageAttributes& pageAttributes) override;
  void submitPage2(const korvel::PageAttributes& pageAttributes) override;
  void sheetCommand(bool flag) override;

 private:
  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<Log> log_;
  const std::uint64_t id_;
  const std::string name_;
};

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_JOB_OBJECTS_H
