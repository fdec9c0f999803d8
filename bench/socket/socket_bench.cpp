// Calls over the local socket between two processes.
//
// The program starts itself a second time as the server (--serve), which
// offers a conduit server and a raw socket that answers the same frames by
// hand. Baselines and calls run in the same process and the same run, so
// their ratios mean something on any machine:
//   RawRoundTrip / CallRoundTrip              a 9-byte request, 0-byte reply
//   RawNestedRoundTrip / NestedCallRoundTrip  the same, with one callback inside
//   ParallelCalls/threads:1 and :8            calls per second through one connection
//   IdleConnection                            processor time of an idle connection
// allocs_per_call counts the heap allocations of the calling process per call
// (operator new is replaced below); client_cpu_us and server_cpu_us are the
// processor time each process spends per call (all its threads, from the
// kernel's per-process clocks), and for IdleConnection per second of a
// connection that carries nothing. The ratios are printed at the end.
//
// --spin_us=N sets the runtime's spin time (SocketSettings::spinTime) in both
// processes, e.g. 0 to see the figures of threads that sleep at once.
// --server_program=PATH serves with another build of this program (say one
// built from an older commit): the same client against two servers shows
// whether a change moved the server's side or the client's.
//
// Paired ratios. On a shared machine the speed drifts from one second to the
// next, so ratios of figures measured a few seconds apart say little. After
// the benchmarks, the program measures each pair again in many short turns
// taken alternately (--pairs=N turns of --pair_calls=M each, defaults 40 and
// 300): a turn of the baseline, a turn of the call, and so on, and prints the
// median (and range) of the ratios of neighbouring turns. Those are the
// figures to quote. --pairs=0 leaves them out.
#include "common/bench_support.h"

#include <vemra/proglibs/conduit/conduit.h>
#include <vemra/proglibs/conduit/settings.h>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Counts every heap allocation of this process. The replacements pair
// malloc with free; the compiler, seeing operator new and free meet, would
// warn about a mismatch that is none here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<long long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace vemra::proglibs::conduit;
using namespace bench;

const std::string kComponent = "SOCKBENCH";
const std::vector<std::string> kModules = {"sockbench"};

// ---------------------------------------------------------------------------
// Frames by hand, as the raw baseline sends them.

// Reads one frame whole into `buffer`; false when the peer closed.
bool ReadFrame(int fd, unsigned char* buffer, std::size_t capacity, std::size_t& size) {
  std::size_t have = 0;
  std::size_t want = kHeader;
  while (have < want) {
    const ssize_t got = recv(fd, buffer + have, capacity - have, 0);
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
    if (have >= kHeader) want = kHeader + LengthOf(buffer);
  }
  size = have;
  return true;
}

bool SendFrame(int fd, std::uint8_t kind, std::uint64_t call, std::size_t payload) {
  unsigned char frame[kHeader + 16] = {};
  PutHeader(frame, static_cast<std::uint32_t>(payload), kind, call);
  return send(fd, frame, kHeader + payload, MSG_NOSIGNAL) == static_cast<ssize_t>(kHeader + payload);
}

int ConnectTo(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  std::strncpy(target.sun_path, path.c_str(), sizeof target.sun_path - 1);
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("cannot reach " + path);
}

// The raw server: answers a request (kind 1) with a reply; a request whose
// byte 9 is kNested first sends a request back and waits for its reply.
void ServeRaw(const std::string& path) {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  unlink(path.c_str());
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0) {
    std::perror("raw server");
    return;
  }
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::thread([fd] {
      unsigned char buffer[4096];
      std::size_t size = 0;
      while (ReadFrame(fd, buffer, sizeof buffer, size)) {
        if (buffer[kHeader + 5] == kNested) {
          if (!SendFrame(fd, 1, 1, 9) || !ReadFrame(fd, buffer, sizeof buffer, size)) break;
        }
        if (!SendFrame(fd, 3, 1, 0)) break;
      }
      close(fd);
    }).detach();
  }
}

// ---------------------------------------------------------------------------
// The conduit side.

int Serve(const std::string& directory, long spinMicroseconds) {
  SetSpinTime(spinMicroseconds);
  SetAddress(kComponent, "unix:" + directory + "/conduit.socket");
  static int root = 0;
  const auto connector = std::make_shared<BenchConnector>();
  std::thread raw(ServeRaw, directory + "/raw.socket");
  raw.detach();
  connector->RegisterServerImpl(kComponent, true, "BenchRoot", &root, MakeStub(), kModules);
  return 0;
}

// ---------------------------------------------------------------------------
// The client side: one server process, its connections, the benchmarks.

struct Setup {
  std::string directory;
  pid_t server = -1;
  std::shared_ptr<BenchConnector> connector;
  std::shared_ptr<ConnectionHandler> connection;
  std::shared_ptr<IStub> callback;   // object 1 of the connection
  int raw = -1;
  int callbackObject = 0;
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void CountAllocations(benchmark::State& state, long long before) {
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}


void RawRoundTrip(benchmark::State& state) {
  const int fd = TheSetup().raw;
  unsigned char frame[kHeader + 9] = {};
  PutHeader(frame, 9, 1, 1);
  frame[kHeader + 5] = kPlain;
  unsigned char buffer[4096];
  std::size_t size = 0;
  const CpuMeter cpu(TheSetup().server);
  for (auto _ : state) {
    send(fd, frame, sizeof frame, MSG_NOSIGNAL);
    ReadFrame(fd, buffer, sizeof buffer, size);
  }
  cpu.Report(state, static_cast<double>(state.iterations()));
}
BENCHMARK(RawRoundTrip)->UseRealTime();

void RawNestedRoundTrip(benchmark::State& state) {
  const int fd = TheSetup().raw;
  unsigned char frame[kHeader + 9] = {};
  PutHeader(frame, 9, 1, 1);
  frame[kHeader + 5] = kNested;
  unsigned char buffer[4096];
  std::size_t size = 0;
  const CpuMeter cpu(TheSetup().server);
  for (auto _ : state) {
    send(fd, frame, sizeof frame, MSG_NOSIGNAL);
    ReadFrame(fd, buffer, sizeof buffer, size);   // the callback
    SendFrame(fd, 3, 1, 0);
    ReadFrame(fd, buffer, sizeof buffer, size);   // the reply
  }
  cpu.Report(state, static_cast<double>(state.iterations()));
}
BENCHMARK(RawNestedRoundTrip)->UseRealTime();

void RuntimeCalls(benchmark::State& state, int method) {
  ConnectionHandler& connection = *TheSetup().connection;
  const long long before = allocations.load();
  const CpuMeter cpu(TheSetup().server);
  for (auto _ : state) Call(connection, method);
  cpu.Report(state, static_cast<double>(state.iterations()));
  CountAllocations(state, before);
}

void CallRoundTrip(benchmark::State& state) { RuntimeCalls(state, kPlain); }
void NestedCallRoundTrip(benchmark::State& state) { RuntimeCalls(state, kNested); }
BENCHMARK(CallRoundTrip)->UseRealTime();
BENCHMARK(NestedCallRoundTrip)->UseRealTime();

void ParallelCalls(benchmark::State& state) {
  ConnectionHandler& connection = *TheSetup().connection;
  std::optional<CpuMeter> cpu;
  if (state.thread_index() == 0) cpu.emplace(TheSetup().server);
  for (auto _ : state) Call(connection, kPlain);
  state.SetItemsProcessed(state.iterations());
  // Thread 0's share of the calls stands for all: the processes' clocks count every thread.
  if (cpu) cpu->Report(state, static_cast<double>(state.iterations()) * state.threads());
}
BENCHMARK(ParallelCalls)->Threads(1)->Threads(8)->UseRealTime();

// An idle connection: after one call and the spin time that may follow it,
// the processor time both processes use per second while nothing flows.
void IdleConnection(benchmark::State& state) {
  ConnectionHandler& connection = *TheSetup().connection;
  for (auto _ : state) {
    Call(connection, kPlain);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const CpuMeter cpu(TheSetup().server);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::chrono::duration<double> watched = std::chrono::steady_clock::now() - start;
    cpu.Report(state, watched.count());
    state.SetIterationTime(watched.count());
  }
}
BENCHMARK(IdleConnection)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Paired ratios (see the top of the file).



void RunPairedRatios(int pairs, int calls) {
  Setup& setup = TheSetup();
  ConnectionHandler& connection = *setup.connection;
  unsigned char plain[kHeader + 9] = {}, nested[kHeader + 9] = {};
  PutHeader(plain, 9, 1, 1);
  plain[kHeader + 5] = kPlain;
  PutHeader(nested, 9, 1, 1);
  nested[kHeader + 5] = kNested;
  unsigned char buffer[4096];
  std::size_t size = 0;
  const auto raw = [&] {
    send(setup.raw, plain, sizeof plain, MSG_NOSIGNAL);
    ReadFrame(setup.raw, buffer, sizeof buffer, size);
  };
  const auto rawNested = [&] {
    send(setup.raw, nested, sizeof nested, MSG_NOSIGNAL);
    ReadFrame(setup.raw, buffer, sizeof buffer, size);
    SendFrame(setup.raw, 3, 1, 0);
    ReadFrame(setup.raw, buffer, sizeof buffer, size);
  };
  const auto call = [&] { Call(connection, kPlain); };
  const auto callNested = [&] { Call(connection, kNested); };
  std::vector<double> calls1, nested1, parallel;
  for (int turn = 0; turn < pairs; ++turn) {
    const double rawTime = TimedTurn(raw, calls);
    calls1.push_back(TimedTurn(call, calls) / rawTime);
    const double rawNestedTime = TimedTurn(rawNested, calls / 2);
    nested1.push_back(TimedTurn(callNested, calls / 2) / rawNestedTime);
    const double one = RateTurn(connection, 1, calls);
    parallel.push_back(RateTurn(connection, 8, calls) / one);
  }
  std::printf("\nPaired ratios (median of neighbouring turns, the machine's drift cancelled):\n");
  PrintPaired("call round trip / raw round trip", calls1);
  PrintPaired("nested call round trip / raw nested round trip", nested1);
  PrintPaired("calls per second, 8 threads / 1 thread", parallel);
}

int StartServer(Setup& setup, const char* self, long spinMicroseconds) {
  char pattern[] = "/tmp/sockbench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  setup.directory = pattern;
  setup.server = fork();
  if (setup.server == 0) {
    const std::string spin = std::to_string(spinMicroseconds);
    execl(self, self, "--serve", setup.directory.c_str(), spin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setup.raw = ConnectTo(setup.directory + "/raw.socket");
  setup.connector = std::make_shared<BenchConnector>();
  const std::string address = "unix:" + setup.directory + "/conduit.socket";
  for (int attempt = 0; attempt < 500 && !setup.connection; ++attempt) {
    try {
      setup.connection = setup.connector->ConnectImpl(kComponent, address, kModules);
    } catch (const ConnectError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!setup.connection) return 1;
  setup.callback = setup.connection->GetOrCreateStub(&setup.callbackObject, "BenchCallback", MakeStub());
  return setup.callback->GetObjectId() == 1 ? 0 : 1;
}

void StopServer(Setup& setup) {
  setup.callback.reset();
  setup.connection.reset();
  if (setup.raw >= 0) close(setup.raw);
  if (setup.server > 0) {
    kill(setup.server, SIGKILL);
    waitpid(setup.server, nullptr, 0);
  }
  unlink((setup.directory + "/raw.socket").c_str());
  unlink((setup.directory + "/conduit.socket").c_str());
  unlink((setup.directory + "/conduit.socket.lock").c_str());
  rmdir(setup.directory.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) return Serve(argv[2], std::atol(argv[3]));
  Options options;
  options.pairs = 40;
  // The server is this program started again, or another build of it: the
  // same client against two builds' servers shows which side a change moved.
  const char* serverProgram = argv[0];
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (TakeOption(argv[i], options)) continue;
    if (std::strncmp(argv[i], "--server_program=", 17) == 0) {
      serverProgram = argv[i] + 17;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  SetSpinTime(options.spinMicroseconds);
  benchmark::Initialize(&argc, argv);
  Setup& setup = TheSetup();
  if (StartServer(setup, serverProgram, options.spinMicroseconds) != 0) {
    std::fprintf(stderr, "the server process did not come up\n");
    StopServer(setup);
    return 1;
  }
  RatioReporter reporter({"items_per_second"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (same run):\n");
  PrintRatio("call round trip / raw round trip", reporter.times["CallRoundTrip/real_time"],
             reporter.times["RawRoundTrip/real_time"]);
  PrintRatio("nested call round trip / raw nested round trip", reporter.times["NestedCallRoundTrip/real_time"],
             reporter.times["RawNestedRoundTrip/real_time"]);
  PrintRatio("calls per second, 8 threads / 1 thread",
             reporter.counters["ParallelCalls/real_time/threads:8 items_per_second"],
             reporter.counters["ParallelCalls/real_time/threads:1 items_per_second"]);
  if (options.pairs > 0) RunPairedRatios(options.pairs, options.pairCalls);
  StopServer(setup);
  benchmark::Shutdown();
  return 0;
}
