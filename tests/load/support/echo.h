// The server and client objects of the load and fault tests.
//
// Every call carries a unique value, a token "a:b" (a: the calling client
// process and thread, b: a sequence number), in a text or record field. The
// server's objects (EchoDevice, EchoPrinter, EchoSet, EchoSheet) call back
// the progress monitor of each call with the value that call carried (or a
// value derived from its arguments); the client's monitor, made for that one
// call, checks that it is called back exactly once, with exactly that value.
// A call answered to the wrong caller, lost, or called back twice shows. The
// values that come back through no callback (pages, attributes) are checked
// at the server against the token of the set or sheet they are sent to.
//
// Both sides count their calls per method id and their living objects per
// kind, so a run can compare what the clients sent with what the server
// served and check that everything was released.
#ifndef KORVEL_TESTS_LOAD_SUPPORT_ECHO_H
#define KORVEL_TESTS_LOAD_SUPPORT_ECHO_H

#include <vemra/iface/korvel/korvel.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hardening {

namespace K = vemra::iface::Korvel;

constexpr int kMethodIds = 44;   // 0 (root) to 43

struct Token {
  int a = 0;
  int b = 0;
};
std::string TokenText(Token token);
// False for a text that is not "a:b".
bool ParseToken(const std::string& text, Token& token);
// The result a monitor is called back with for `token`.
K::CompleteResult ResultFor(Token token);

// Living objects of one kind, counted by their constructors and destructors.
struct Census {
  std::atomic<long> made{0};
  std::atomic<long> gone{0};
  long Live() const { return made.load() - gone.load(); }
};

// Calls per method id, safe to raise from many threads.
struct MethodCounts {
  std::array<std::atomic<long>, kMethodIds> calls{};
  void Count(int methodId) { calls[static_cast<std::size_t>(methodId)].fetch_add(1, std::memory_order_relaxed); }
  long Total() const;
};

// ---- the server's side

struct ServerTally {
  MethodCounts methods;
  Census printers, sets, sheets;
  std::atomic<long> callbacks{0};        // callbacks made
  std::atomic<long> mismatches{0};       // values that reached the wrong set or sheet
  std::mutex lock;
  std::vector<std::string> problems;     // the first few, guarded by `lock`
  void Problem(const std::string& text);
};
ServerTally& Server();

class EchoDevice : public K::IPrintDevice {
 public:
  std::shared_ptr<K::IPrinter> registerClient(std::shared_ptr<K::IPrintDeviceClient> client) override;
  void unregisterClient(std::shared_ptr<K::IPrintDeviceClient> client) override;
  void registerSuspendClient(std::shared_ptr<K::IPrinterSuspendClient> suspendClient) override;
  void unregisterSuspendClient(std::shared_ptr<K::IPrinterSuspendClient> suspendClient) override;
  void notifyReconditionAction(K::ReconditionActionType reconditionActionType) override;

  // The protected registration of IPrintDevice: serves on runtime threads
  // at the address the runtime's settings name.
  static void Offer(std::shared_ptr<EchoDevice> device) { RegisterServer(std::move(device)); }
  static void Withdraw() { UnregisterServer(); }
};

// ---- the client's side

struct ClientTally {
  MethodCounts methods;
  Census clients, suspendClients, monitors;
  std::atomic<long> callbacks{0};   // callbacks received as expected
  std::atomic<long> errors{0};
  std::atomic<long> lost{0};        // iterations ended by a lost connection
  std::mutex lock;
  std::vector<std::string> problems;   // the first few, guarded by `lock`
  std::vector<std::string> losses;     // where the first few iterations were lost, guarded by `lock`
  void Problem(const std::string& text);
  void Lost(const std::string& where);
};
ClientTally& Client();

// What one iteration of the workload ended with.
enum class Outcome { kDone, kLost };

// One iteration through every interface on `device`, as client thread `a`
// with sequence numbers from `sequence` on: registers a client and a suspend
// client, opens a set and a sheet, calls every method of every server
// interface (the callback interfaces are called back by the server) and
// releases everything. Each check that fails is counted in Client().errors
// unless the connection was lost (an empty result), which ends the
// iteration with kLost; a lost connection is never an error here.
Outcome RunIteration(const std::shared_ptr<K::IPrintDevice>& device, int a, int& sequence);

// A monitor whose every report blocks its calling thread for good after
// writing "in-callback" to standard output; for a client that is killed
// while the server calls back into it.
std::shared_ptr<K::IProgressMonitor> MakeStallingMonitor();
// A client that ignores its events; counted in Client().clients.
std::shared_ptr<K::IPrintDeviceClient> MakeQuietClient();

}  // namespace hardening

#endif  // KORVEL_TESTS_LOAD_SUPPORT_ECHO_H
