// Implementations of the seven interfaces that accept anything: every method
// takes whatever it is given, writes the records it received as text (so the
// text forms see every decoded value), and the three methods with a result
// answer with a new object of the same kind. Each counts its living objects,
// so that a harness can check that everything was released.
#ifndef KORVEL_FUZZ_COMMON_ACCEPT_ALL_H
#define KORVEL_FUZZ_COMMON_ACCEPT_ALL_H

#include <vemra/iface/korvel/korvel.h>

#include <atomic>
#include <memory>

namespace korvel_fuzz {

namespace K = vemra::iface::Korvel;

// Objects of the classes below that are alive.
int LiveImplementations();

// When set, every method that receives a progress monitor calls it back
// once (its failure, a lost or refused call, is ignored).
void SetCallBackMonitors(bool callBack);

std::shared_ptr<K::IPrintDevice> MakeAcceptingDevice();
std::shared_ptr<K::IPrintDeviceClient> MakeAcceptingClient();
std::shared_ptr<K::IPrinterSuspendClient> MakeAcceptingSuspendClient();
std::shared_ptr<K::IPrinter> MakeAcceptingPrinter();
std::shared_ptr<K::ISet> MakeAcceptingSet();
std::shared_ptr<K::ISheet> MakeAcceptingSheet();
std::shared_ptr<K::IProgressMonitor> MakeAcceptingMonitor();

}  // namespace korvel_fuzz

#endif  // KORVEL_FUZZ_COMMON_ACCEPT_ALL_H
