// korvel_load_peer: the processes of the load and fault tests.
//
//   korvel_load_peer server
//       Offers an EchoDevice at the address of CONDUIT_ADDRESS_KORVEL (and
//       those of CONDUIT_LISTEN_KORVEL), writes "listening ADDRESS" for each
//       and then "ready"; it lets in the members of group
//       KORVEL_LOAD_ALLOW_GROUP and the user KORVEL_LOAD_ALLOW_USER besides its
//       own user, when those are set. Each "status" line on its input is answered with a
//       status block; at the end of its input it withdraws the server, waits
//       (bounded) for every object to be released, writes a last status block
//       and exits 0 when nothing went wrong and nothing is left.
//   korvel_load_peer client ID THREADS SECONDS
//       Connects once and runs the workload on THREADS threads for SECONDS,
//       client thread numbers ID*100+t; writes its counts and exits 0 when
//       every check held, no iteration was lost and every callback object it
//       made was released.
//   korvel_load_peer stall-client
//       Connects, registers, and calls printerOperation1 with a monitor that
//       writes "in-callback" and blocks for good when called back.
//
// Status block: "count ID N" per method served, "live PRINTERS SETS SHEETS",
// "callbacks N", "mismatches N", "heap BYTES" (allocated, not freed),
// "problem TEXT"..., "end-status". The client
// writes the same counts, then "calls", "callbacks", "errors", "iterations",
// "lost", "live CLIENTS SUSPENDCLIENTS MONITORS", "p50-us N" and "p99-us N"
// (the time of one iteration of the workload), problems and "end-client".
#include "support/echo.h"

#include <lumo/trace.h>
#include <vemra/iface/korvel/korvel.h>
#include <vemra/proglibs/conduit/connector.h>
#include <vemra/proglibs/conduit/settings.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace hardening;

void PrintCounts(const MethodCounts& methods) {
  for (int id = 0; id < kMethodIds; ++id) {
    const long n = methods.calls[static_cast<std::size_t>(id)].load();
    if (n != 0) std::printf("count %d %ld\n", id, n);
  }
}

void PrintProblems(std::mutex& lock, const std::vector<std::string>& problems) {
  const std::lock_guard<std::mutex> hold(lock);
  for (const std::string& problem : problems) std::printf("problem %s\n", problem.c_str());
}

long ServerLive() { return Server().printers.Live() + Server().sets.Live() + Server().sheets.Live(); }

void PrintStatus() {
  ServerTally& tally = Server();
  PrintCounts(tally.methods);
  std::printf("live %ld %ld %ld\n", tally.printers.Live(), tally.sets.Live(), tally.sheets.Live());
  std::printf("callbacks %ld\nmismatches %ld\n", tally.callbacks.load(), tally.mismatches.load());
  std::printf("heap %zu\n", mallinfo2().uordblks);   // bytes allocated and not freed
  PrintProblems(tally.lock, tally.problems);
  std::printf("end-status\n");
  std::fflush(stdout);
}

int RunServer() {
  namespace conduit = vemra::proglibs::conduit;
  conduit::SocketSettings settings = conduit::GetSocketSettings();
  if (const char* group = std::getenv("KORVEL_LOAD_ALLOW_GROUP")) {
    settings.allowedPeerGroups.push_back(static_cast<unsigned>(std::strtoul(group, nullptr, 10)));
  }
  if (const char* user = std::getenv("KORVEL_LOAD_ALLOW_USER")) {
    settings.allowedPeerUsers.push_back(static_cast<unsigned>(std::strtoul(user, nullptr, 10)));
  }
  conduit::SetSocketSettings(settings);
  EchoDevice::Offer(std::make_shared<EchoDevice>());
  for (const std::string& at : vemra::proglibs::conduit::ListeningAddresses("KORVEL")) {
    std::printf("listening %s\n", at.c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "status") PrintStatus();
  }
  EchoDevice::Withdraw();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ServerLive() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  PrintStatus();
  return Server().mismatches.load() == 0 && ServerLive() == 0 ? 0 : 1;
}

int RunClient(int id, int threads, double seconds) {
  std::shared_ptr<K::IPrintDevice> device;
  try {
    device = K::IPrintDevice::Connect();
  } catch (const std::exception& error) {
    std::printf("problem connect: %s\nend-client\n", error.what());
    return 3;
  }
  if (!device) {
    std::printf("problem connect: no device\nend-client\n");
    return 3;
  }
  std::atomic<long> iterations{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> workers;
  std::vector<std::vector<long>> times(static_cast<std::size_t>(threads));   // of each iteration, in microseconds
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      int sequence = 0;
      std::vector<long>& mine = times[static_cast<std::size_t>(t)];
      for (auto now = std::chrono::steady_clock::now(); now < until;) {
        try {
          if (RunIteration(device, id * 100 + t, sequence) == Outcome::kLost) return;
        } catch (const std::exception& error) {
          Client().Problem(std::string("call failed: ") + error.what());
        }
        const auto then = std::chrono::steady_clock::now();
        mine.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(then - now).count()));
        now = then;
        iterations.fetch_add(1);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  std::vector<long> all;
  for (const auto& mine : times) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  const auto percentile = [&](double p) { return all.empty() ? -1L : all[static_cast<std::size_t>(p * (all.size() - 1))]; };
  device.reset();   // its release too is a call
  ClientTally& tally = Client();
  PrintCounts(tally.methods);
  const long live = tally.clients.Live() + tally.suspendClients.Live() + tally.monitors.Live();
  std::printf("calls %ld\ncallbacks %ld\nerrors %ld\niterations %ld\nlost %ld\n", tally.methods.Total(),
              tally.callbacks.load(), tally.errors.load(), iterations.load(), tally.lost.load());
  std::printf("live %ld %ld %ld\n", tally.clients.Live(), tally.suspendClients.Live(), tally.monitors.Live());
  std::printf("p50-us %ld\np99-us %ld\n", percentile(0.5), percentile(0.99));
  PrintProblems(tally.lock, tally.problems);
  {
    const std::lock_guard<std::mutex> hold(tally.lock);
    for (const std::string& where : tally.losses) std::printf("lost-at %s\n", where.c_str());
  }
  std::printf("end-client\n");
  std::fflush(stdout);
  return tally.errors.load() == 0 && tally.lost.load() == 0 && live == 0 ? 0 : 1;
}

int RunStallingClient() {
  std::shared_ptr<K::IPrintDevice> device = K::IPrintDevice::Connect();
  std::shared_ptr<K::IPrinter> printer = device ? device->registerClient(MakeQuietClient()) : nullptr;
  if (!printer) {
    std::printf("problem no printer\n");
    return 3;
  }
  std::printf("registered\n");
  std::fflush(stdout);
  printer->printerOperation1(MakeStallingMonitor());   // does not come back
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  // The runtime's reports go to standard error; standard output carries the
  // lines the test reads.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "server") return RunServer();
  if (args.size() == 4 && args[0] == "client") {
    return RunClient(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()), std::atof(args[3].c_str()));
  }
  if (args.size() == 1 && args[0] == "stall-client") return RunStallingClient();
  std::fprintf(stderr, "usage: %s server | client ID THREADS SECONDS | stall-client\n", argv[0]);
  return 2;
}
