// Calls over the local socket between two processes.
//
// The program starts itself a second time as the server (--serve), which
// offers a conduit server and two raw sockets that answer the same frames by
// hand: one served by a thread per client blocked in recv(), one by a thread
// per client that spins on a non-blocking recv() (MSG_DONTWAIT, no poll, no
// sleep). The client spins the same way on the second, and connects to it
// only for a benchmark or a turn: its server thread spins while the client
// is connected and ends when it closes, so it takes no processor from what
// is measured after it. Baselines and calls run in the same
// process and the same run, so their ratios mean something on any machine:
//   RawRoundTrip / CallRoundTrip              a 9-byte request, 0-byte reply
//   BusyRawRoundTrip                          the same, both sides spinning
//   RawNestedRoundTrip / NestedCallRoundTrip  the same, with one callback inside
//   BusyRawNestedRoundTrip                    the same, both sides spinning
//   ParallelCalls/threads:1 and :8            calls per second through one connection
//   RawParallelCalls/threads:8                8 threads, each with its own blocking raw socket
//   RawConnect / RuntimeConnect               connect, one call (round trip), close
//   IdleConnection                            processor time of an idle connection
// allocs_per_call counts the heap allocations of the calling process per call
// (operator new is replaced below); client_cpu_us and server_cpu_us are the
// processor time each process spends per call (all its threads, from the
// kernel's per-process clocks), and for IdleConnection per second of a
// connection that carries nothing.
// client_cs_per_call and server_cs_per_call are each process's context
// switches per call, voluntary and involuntary, summed over all its threads;
// client_syscalls_per_call and server_syscalls_per_call its entries into any
// system call per call (the tracepoint raw_syscalls:sys_enter; clock reads
// through the vDSO are none). Both are counted by the kernel's performance
// counters, opened on each process while it has one thread and inherited by
// every thread it starts (bench_support.h, ProcessEvents). Without access to
// them the context switches come from getrusage() and /proc/<pid>/task and
// the system calls are left out. While the tracepoint counts it adds about
// 0.1 µs to every system call, so nothing timed is counted: a benchmark's
// counts are taken over a pass of further calls (as many as it timed, at
// most 2000) right after its timed loop, and the paired section counts in
// turns of its own. A spinning reader's every look is a system call, so the
// busy-poll baselines' counts tell how often they looked. The ratios are
// printed at the end.
//
// --spin_us=N sets the runtime's spin time (SocketSettings::spinTime) in both
// processes, e.g. 0 to see the figures of threads that sleep at once.
// --server_program=PATH serves with another build of this program (say one
// built from an older commit): the same client against two servers shows
// whether a change moved the server's side or the client's. A build without
// the spinning raw socket serves everything but the busy-poll baselines,
// which are then skipped with a message.
//
// Paired ratios. On a shared machine the speed drifts from one second to the
// next, so ratios of figures measured a few seconds apart say little. After
// the benchmarks, the program measures each pair again in many short turns
// taken alternately (--pairs=N turns of --pair_calls=M each, defaults 40 and
// 300): a turn of the baseline, a turn of the call, and so on, and prints the
// median (and range) of the ratios of neighbouring turns. Those are the
// figures to quote. Each pair of turns is followed by turns that are only
// counted (context switches and system calls per call, the median of the
// turns printed). --pairs=0 leaves them out.
#include "common/bench_support.h"

#include <vemra/proglibs/conduit/conduit.h>
#include <vemra/proglibs/conduit/settings.h>

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

// How a raw reader waits for bytes: blocked in recv(), or spinning on a
// non-blocking recv().
enum class Wait { kBlock, kSpin };

ssize_t Receive(int fd, unsigned char* into, std::size_t size, Wait wait) {
  if (wait == Wait::kBlock) return recv(fd, into, size, 0);
  for (;;) {
    const ssize_t got = recv(fd, into, size, MSG_DONTWAIT);
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return got;
  }
}

// Reads one frame whole into `buffer`; false when the peer closed.
bool ReadFrame(int fd, unsigned char* buffer, std::size_t capacity, std::size_t& size, Wait wait = Wait::kBlock) {
  std::size_t have = 0;
  std::size_t want = kHeader;
  while (have < want) {
    const ssize_t got = Receive(fd, buffer + have, capacity - have, wait);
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

// Connects to the unix socket at `path`, trying `attempts` times 10 ms apart;
// -1 when it cannot be reached.
int TryConnect(const std::string& path, int attempts) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  std::strncpy(target.sun_path, path.c_str(), sizeof target.sun_path - 1);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(fd);
  return -1;
}

int ConnectTo(const std::string& path) {
  const int fd = TryConnect(path, 500);
  if (fd < 0) throw std::runtime_error("cannot reach " + path);
  return fd;
}

int Listen(const std::string& path) {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  unlink(path.c_str());
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0) {
    std::perror("raw server");
    close(listener);
    return -1;
  }
  return listener;
}

// The raw server: answers a request (kind 1) with a reply; a request whose
// byte 9 is kNested first sends a request back and waits for its reply. One
// thread per client, waiting as `wait` says, until the client closes.
void ServeRaw(int listener, Wait wait) {
  if (listener < 0) return;
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::thread([fd, wait] {
      unsigned char buffer[4096];
      std::size_t size = 0;
      while (ReadFrame(fd, buffer, sizeof buffer, size, wait)) {
        if (buffer[kHeader + 5] == kNested) {
          if (!SendFrame(fd, 1, 1, 9) || !ReadFrame(fd, buffer, sizeof buffer, size, wait)) break;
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
  // The spinning socket is bound before the blocking one: a client that
  // reaches the blocking one and not the spinning one has an older server.
  std::thread(ServeRaw, Listen(directory + "/busy.socket"), Wait::kSpin).detach();
  std::thread(ServeRaw, Listen(directory + "/raw.socket"), Wait::kBlock).detach();
  connector->RegisterServerImpl(kComponent, true, "BenchRoot", &root, MakeStub(), kModules);
  return 0;
}

// ---------------------------------------------------------------------------
// The client side: one server process, its connections, the benchmarks.

constexpr int kRawThreads = 8;
constexpr const char* kNoBusy = "the server has no busy-poll raw socket (an older build?)";

struct Setup {
  std::string directory;
  pid_t server = -1;
  std::shared_ptr<BenchConnector> connector;
  std::shared_ptr<ConnectionHandler> connection;
  std::shared_ptr<IStub> callback;   // object 1 of the connection
  int raw = -1;
  bool busy = false;                 // the server has the spinning raw socket
  std::vector<int> raws;             // one blocking raw socket per thread of RawParallelCalls
  // One connection per thread, beside the raw sockets: the process's one
  // kernel watch and its threads serve them all.
  std::vector<std::shared_ptr<ConnectionHandler>> connections;
  int callbackObject = 0;
  ProcessEvents clientEvents, serverEvents;
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void CountAllocations(benchmark::State& state, long long before) {
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

EventMeter CountEvents() { return EventMeter(TheSetup().clientEvents, TheSetup().serverEvents); }

// One raw call by hand: the request; for kNested the callback and its reply;
// then the reply.
class RawCaller {
 public:
  RawCaller(int method, Wait wait) : method_(method), wait_(wait) {
    PutHeader(frame_, 9, 1, 1);
    frame_[kHeader + 5] = static_cast<unsigned char>(method);
  }
  void operator()(int fd) {
    send(fd, frame_, sizeof frame_, MSG_NOSIGNAL);
    ReadFrame(fd, buffer_, sizeof buffer_, size_, wait_);
    if (method_ == kNested) {   // that was the callback
      SendFrame(fd, 3, 1, 0);
      ReadFrame(fd, buffer_, sizeof buffer_, size_, wait_);
    }
  }

 private:
  const int method_;
  const Wait wait_;
  unsigned char frame_[kHeader + 9] = {};
  unsigned char buffer_[4096];
  std::size_t size_ = 0;
};

// A connection to the spinning raw server for one benchmark or turn; its
// server thread spins from the first frame until it is closed. -1 when the
// server has no such socket.
class BusySocket {
 public:
  BusySocket() : fd_(TheSetup().busy ? TryConnect(TheSetup().directory + "/busy.socket", 1) : -1) {
    RawCaller call(kPlain, Wait::kSpin);
    for (int i = 0; i < 3 && fd_ >= 0; ++i) call(fd_);   // its thread is spinning now
  }
  BusySocket(const BusySocket&) = delete;
  BusySocket& operator=(const BusySocket&) = delete;
  ~BusySocket() {
    if (fd_ >= 0) close(fd_);
  }
  int Get() const { return fd_; }

 private:
  const int fd_;
};

// A benchmark's context switches and system calls are counted over a pass of
// further calls right after its timed loop (as many as it timed, at most
// this many), so that the tracepoint's cost stays out of its times.
constexpr double kMostCounted = 2000;

int CountedCalls(const benchmark::State& state) {
  return static_cast<int>(std::min(kMostCounted, static_cast<double>(state.iterations()) * state.threads()));
}

void CountPass(benchmark::State& state, int calls, const std::function<void(int)>& pass) {
  EventMeter events = CountEvents();
  pass(calls);
  events.Report(state, calls);
}

void RawCalls(benchmark::State& state, int fd, int method, Wait wait) {
  if (fd < 0) {
    state.SkipWithError(kNoBusy);
    return;
  }
  RawCaller call(method, wait);
  const CpuMeter cpu(TheSetup().server);
  for (auto _ : state) call(fd);
  cpu.Report(state, static_cast<double>(state.iterations()));
  CountPass(state, CountedCalls(state), [&](int calls) {
    for (int i = 0; i < calls; ++i) call(fd);
  });
}

void RawRoundTrip(benchmark::State& state) { RawCalls(state, TheSetup().raw, kPlain, Wait::kBlock); }
void RawNestedRoundTrip(benchmark::State& state) { RawCalls(state, TheSetup().raw, kNested, Wait::kBlock); }
void BusyRawRoundTrip(benchmark::State& state) {
  const BusySocket socket;
  RawCalls(state, socket.Get(), kPlain, Wait::kSpin);
}
void BusyRawNestedRoundTrip(benchmark::State& state) {
  const BusySocket socket;
  RawCalls(state, socket.Get(), kNested, Wait::kSpin);
}
BENCHMARK(RawRoundTrip)->UseRealTime();
BENCHMARK(RawNestedRoundTrip)->UseRealTime();
BENCHMARK(BusyRawRoundTrip)->UseRealTime();
BENCHMARK(BusyRawNestedRoundTrip)->UseRealTime();

void RuntimeCalls(benchmark::State& state, int method) {
  ConnectionHandler& connection = *TheSetup().connection;
  const long long before = allocations.load();
  const CpuMeter cpu(TheSetup().server);
  for (auto _ : state) Call(connection, method);
  cpu.Report(state, static_cast<double>(state.iterations()));
  CountAllocations(state, before);
  CountPass(state, CountedCalls(state), [&](int calls) {
    for (int i = 0; i < calls; ++i) Call(connection, method);
  });
}

void CallRoundTrip(benchmark::State& state) { RuntimeCalls(state, kPlain); }
void NestedCallRoundTrip(benchmark::State& state) { RuntimeCalls(state, kNested); }
BENCHMARK(CallRoundTrip)->UseRealTime();
BENCHMARK(NestedCallRoundTrip)->UseRealTime();

// Calls per second of one thread per socket of `fds`, `callsEach` raw calls each.
double RawRateTurn(const std::vector<int>& fds, int callsEach) {
  std::vector<RawCaller> calls(fds.size(), RawCaller(kPlain, Wait::kBlock));
  return ThreadsRate(static_cast<int>(fds.size()), callsEach, [&](int t) { calls[t](fds[t]); });
}

// Calls per second of one thread per connection of `connections`.
double SeparateRateTurn(const std::vector<std::shared_ptr<ConnectionHandler>>& connections, int callsEach) {
  return ThreadsRate(static_cast<int>(connections.size()), callsEach,
                     [&](int t) { Call(*connections[t], kPlain); });
}

// Thread 0 measures for all: the processes' clocks and counters take in
// every thread. Its counted pass runs as many threads of its own once the
// timed ones are done.
void ParallelCalls(benchmark::State& state) {
  ConnectionHandler& connection = *TheSetup().connection;
  std::optional<CpuMeter> cpu;
  if (state.thread_index() == 0) cpu.emplace(TheSetup().server);
  for (auto _ : state) Call(connection, kPlain);
  state.SetItemsProcessed(state.iterations());
  if (!cpu) return;
  cpu->Report(state, static_cast<double>(state.iterations()) * state.threads());
  const int each = std::max(1, CountedCalls(state) / state.threads());
  CountPass(state, each * state.threads(), [&](int) { RateTurn(connection, state.threads(), each); });
}
BENCHMARK(ParallelCalls)->Threads(1)->Threads(8)->UseRealTime();

// The raw baseline of ParallelCalls: each thread has its own blocking raw
// socket, and the raw server a thread for each.
void RawParallelCalls(benchmark::State& state) {
  const Setup& setup = TheSetup();
  RawCaller call(kPlain, Wait::kBlock);
  const int fd = setup.raws.at(static_cast<std::size_t>(state.thread_index()));
  std::optional<CpuMeter> cpu;
  if (state.thread_index() == 0) cpu.emplace(setup.server);
  for (auto _ : state) call(fd);
  state.SetItemsProcessed(state.iterations());
  if (!cpu) return;
  cpu->Report(state, static_cast<double>(state.iterations()) * state.threads());
  const int each = std::max(1, CountedCalls(state) / state.threads());
  const std::vector<int> fds(setup.raws.begin(), setup.raws.begin() + state.threads());
  CountPass(state, each * state.threads(), [&](int) { RawRateTurn(fds, each); });
}
BENCHMARK(RawParallelCalls)->Threads(kRawThreads)->UseRealTime();

// A connection's whole life: connect, one call, close. The raw baseline
// connects to the raw server (a thread of its own for each connection, as
// a blocking server has), makes one round trip and closes.
void RawConnectCallClose() {
  const int fd = ConnectTo(TheSetup().directory + "/raw.socket");
  unsigned char frame[kHeader + 9] = {};
  PutHeader(frame, 9, 1, 1);
  frame[kHeader + 5] = kPlain;
  unsigned char buffer[256];
  std::size_t size = 0;
  send(fd, frame, sizeof frame, MSG_NOSIGNAL);
  ReadFrame(fd, buffer, sizeof buffer, size);
  close(fd);
}

void RuntimeConnectCallClose() {
  Setup& setup = TheSetup();
  const auto connection =
      setup.connector->ConnectImpl(kComponent, "unix:" + setup.directory + "/conduit.socket", kModules);
  Call(*connection, kPlain);
  connection->Close();
}

void RawConnect(benchmark::State& state) {
  for (auto _ : state) RawConnectCallClose();
}
void RuntimeConnect(benchmark::State& state) {
  for (auto _ : state) RuntimeConnectCallClose();
}
BENCHMARK(RawConnect)->UseRealTime();
BENCHMARK(RuntimeConnect)->UseRealTime();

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

// What the counted turns of one kind of call found, a value per turn.
struct CountedFigures {
  std::vector<double> clientSwitches, serverSwitches, clientSyscalls, serverSyscalls;
  std::vector<double> clientHandOvers, serverHandOvers;   // the runtime's kinds only
  void Add(const EventsPerCall& per) {
    clientSwitches.push_back(per.clientSwitches);
    serverSwitches.push_back(per.serverSwitches);
    if (per.clientSyscalls >= 0) clientSyscalls.push_back(per.clientSyscalls);
    if (per.serverSyscalls >= 0) serverSyscalls.push_back(per.serverSyscalls);
  }
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void PrintCounted(const char* what, const CountedFigures& figures) {
  if (figures.clientSwitches.empty()) return;
  std::printf("%-44s %9.2f %9.2f", what, Median(figures.clientSwitches), Median(figures.serverSwitches));
  for (const auto* counts : {&figures.clientSyscalls, &figures.serverSyscalls, &figures.clientHandOvers,
                             &figures.serverHandOvers}) {
    if (counts->empty()) {
      std::printf(" %11s", "-");
    } else {
      std::printf(" %11.2f", Median(*counts));
    }
  }
  std::printf("\n");
}

void RunPairedRatios(int pairs, int calls) {
  Setup& setup = TheSetup();
  ConnectionHandler& connection = *setup.connection;
  const bool busy = setup.busy;
  int busyFd = -1;   // the busy-poll turn's socket (BusySocket)
  RawCaller plain(kPlain, Wait::kBlock), nested(kNested, Wait::kBlock);
  RawCaller busyPlain(kPlain, Wait::kSpin), busyNested(kNested, Wait::kSpin);
  const auto raw = [&] { plain(setup.raw); };
  const auto rawNested = [&] { nested(setup.raw); };
  const auto busyRaw = [&] { busyPlain(busyFd); };
  const auto busyRawNested = [&] { busyNested(busyFd); };
  const auto call = [&] { Call(connection, kPlain); };
  const auto callNested = [&] { Call(connection, kNested); };
  std::vector<double> calls1, nested1, parallel, callsBusy, nestedBusy, parallelRaw, cpuRaw, connectRaw;
  std::vector<double> separateRaw, separateCpuRaw;
  // Each kind's `run(n)` makes n calls on each of its threads (one, or
  // eight as in the timed turns) and returns how many in all.
  const auto calling = [](const std::function<void()>& body) {
    return [body](int n) {
      for (int i = 0; i < n; ++i) body();
      return n;
    };
  };
  const auto eightThreads = [](const std::function<void(int)>& turn) {
    return [turn](int n) {
      turn(n);
      return n * kRawThreads;
    };
  };
  struct CountedKind {
    const char* what;
    bool busyPoll;
    bool runtime;   // its hand-overs between threads are counted
    std::function<int(int)> run;
    CountedFigures figures;
  } kinds[] = {
      {"call round trip", false, true, calling(call), {}},
      {"raw round trip", false, false, calling(raw), {}},
      {"busy-poll raw round trip", true, false, calling(busyRaw), {}},
      {"nested call round trip", false, true, calling(callNested), {}},
      {"raw nested round trip", false, false, calling(rawNested), {}},
      {"busy-poll raw nested round trip", true, false, calling(busyRawNested), {}},
      {"8 threads through one connection", false, true,
       eightThreads([&](int each) { RateTurn(connection, kRawThreads, each); }), {}},
      {"raw with 8 sockets", false, false, eightThreads([&](int each) { RawRateTurn(setup.raws, each); }), {}},
  };
  // Hand-overs of both sides so far; a server of an older build answers
  // none (zeros), and its column is left out.
  const auto handOvers = [&] {
    const HandOverCounts client = ViewOf(setup.connection).handOvers;
    const HandOverCounts server = ServerHandOvers(connection);
    return std::pair<std::uint64_t, std::uint64_t>{client.leads + client.replies + client.requests,
                                                   server.leads + server.replies + server.requests};
  };
  for (int turn = 0; turn < pairs; ++turn) {
    const double rawTime = TimedTurn(raw, calls);
    const double callTime = TimedTurn(call, calls);
    calls1.push_back(callTime / rawTime);
    if (busy) {
      const BusySocket socket;
      busyFd = socket.Get();
      callsBusy.push_back(callTime / TimedTurn(busyRaw, calls));
    }
    const double rawNestedTime = TimedTurn(rawNested, calls / 2);
    const double nestedTime = TimedTurn(callNested, calls / 2);
    nested1.push_back(nestedTime / rawNestedTime);
    if (busy) {
      const BusySocket socket;
      busyFd = socket.Get();
      nestedBusy.push_back(nestedTime / TimedTurn(busyRawNested, calls / 2));
    }
    const double one = RateTurn(connection, 1, calls);
    const CpuMeter eightCpu(setup.server);
    const double eight = RateTurn(connection, kRawThreads, calls);
    const double eightCpuPerCall = eightCpu.BothPerUnit(static_cast<double>(kRawThreads) * calls);
    parallel.push_back(eight / one);
    const CpuMeter rawCpu(setup.server);
    const double rawEight = RawRateTurn(setup.raws, calls);
    const double rawCpuPerCall = rawCpu.BothPerUnit(static_cast<double>(kRawThreads) * calls);
    parallelRaw.push_back(eight / rawEight);
    cpuRaw.push_back(eightCpuPerCall / rawCpuPerCall);
    const CpuMeter separateCpu(setup.server);
    const double separate = SeparateRateTurn(setup.connections, calls);
    const double separateCpuPerCall = separateCpu.BothPerUnit(static_cast<double>(kRawThreads) * calls);
    separateRaw.push_back(separate / rawEight);
    separateCpuRaw.push_back(separateCpuPerCall / rawCpuPerCall);
    const int connects = std::max(1, calls / 10);
    const double rawConnect = TimedTurn(RawConnectCallClose, connects);
    connectRaw.push_back(TimedTurn(RuntimeConnectCallClose, connects) / rawConnect);

    // Counted only, not timed; each after a few calls of its own kind, so
    // that it finds the threads of both sides as that kind leaves them.
    for (CountedKind& kind : kinds) {
      if (kind.busyPoll && !busy) continue;
      std::optional<BusySocket> socket;
      if (kind.busyPoll) busyFd = socket.emplace().Get();
      kind.run(std::max(1, calls / 20));
      const auto handedBefore = kind.runtime ? handOvers() : std::pair<std::uint64_t, std::uint64_t>{};
      EventMeter events = CountEvents();
      const int count = kind.run(std::max(1, calls / 2));
      kind.figures.Add(events.Finish(count));
      if (kind.runtime) {
        const auto handedAfter = handOvers();
        kind.figures.clientHandOvers.push_back(static_cast<double>(handedAfter.first - handedBefore.first) / count);
        if (handedAfter.second != 0) {
          kind.figures.serverHandOvers.push_back(static_cast<double>(handedAfter.second - handedBefore.second) /
                                                 count);
        }
      }
    }
  }
  std::printf("\nPaired ratios (median of neighbouring turns, the machine's drift cancelled):\n");
  PrintPaired("call round trip / raw round trip", calls1);
  PrintPaired("nested call round trip / raw nested round trip", nested1);
  PrintPaired("calls per second, 8 threads / 1 thread", parallel);
  PrintPaired("call round trip / busy-poll raw round trip [<= 2]", callsBusy);
  PrintPaired("nested call round trip / busy-poll raw nested [<= 2.5]", nestedBusy);
  PrintPaired("8 threads through one connection / raw with 8 sockets, calls per second [>= 0.8] (spin 0: >= 0.6)",
              parallelRaw);
  PrintPaired("CPU per call at 8 threads / raw with 8 sockets [<= 1.3]", cpuRaw);
  PrintPaired("connect, first call and close / raw [<= 1.5]", connectRaw);
  PrintPaired("8 threads with a connection each / raw with 8 sockets, calls per second", separateRaw);
  PrintPaired("CPU per call, 8 threads with a connection each / raw with 8 sockets", separateCpuRaw);
  if (!busy) std::printf("busy-poll raw baselines skipped: %s\n", kNoBusy);

  std::printf("\nPer call, counted turns (median of %d):          client cs server cs client sys  server sys"
              "   client ho   server ho\n",
              pairs);
  for (const CountedKind& kind : kinds) PrintCounted(kind.what, kind.figures);
  std::printf("(ho: hand-overs between the threads of a process, the runtime's own count: the lead passed on,\n"
              " replies and requests read by one thread for another)\n");
  if (!setup.clientEvents.CountsSyscalls() || !setup.serverEvents.CountsSyscalls()) {
    std::printf("(system calls not counted: no access to the kernel's tracepoint counters)\n");
  }
}

int ThreadsOfThisProcess() {
  int threads = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) threads += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return threads;
}

int StartServer(Setup& setup, const char* self, long spinMicroseconds) {
  char pattern[] = "/tmp/sockbench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  setup.directory = pattern;
  // The server waits on `go` until its counters are open: opened on it
  // while it has one thread, they take in every thread it starts.
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) return 1;
  setup.server = fork();
  if (setup.server == 0) {
    close(go[1]);
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) _exit(127);
    const std::string spin = std::to_string(spinMicroseconds);
    execl(self, self, "--serve", setup.directory.c_str(), spin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(go[0]);
  setup.serverEvents.Open(setup.server);
  // After the fork, so that the server does not inherit the client's.
  if (const int threads = ThreadsOfThisProcess(); threads != 1) {
    std::fprintf(stderr, "note: %d threads before the counters were opened; only the first counts\n", threads);
  }
  setup.clientEvents.Open(0);
  const char byte = 1;
  const bool started = write(go[1], &byte, 1) == 1;
  close(go[1]);
  if (!started) return 1;

  setup.raw = ConnectTo(setup.directory + "/raw.socket");
  for (int i = 0; i < kRawThreads; ++i) setup.raws.push_back(ConnectTo(setup.directory + "/raw.socket"));
  // Bound before the blocking socket, so a short try tells.
  if (const int busy = TryConnect(setup.directory + "/busy.socket", 5); busy >= 0) {
    setup.busy = true;
    close(busy);
  } else {
    std::fprintf(stderr, "%s: the busy-poll baselines are skipped\n", kNoBusy);
  }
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
  for (int i = 0; i < kRawThreads; ++i) setup.connections.push_back(setup.connector->ConnectImpl(kComponent, address, kModules));
  setup.callback = setup.connection->GetOrCreateStub(&setup.callbackObject, "BenchCallback", MakeStub());
  return setup.callback->GetObjectId() == 1 ? 0 : 1;
}

void StopServer(Setup& setup) {
  setup.callback.reset();
  setup.connection.reset();
  setup.connections.clear();
  for (const int fd : setup.raws) close(fd);
  if (setup.raw >= 0) close(setup.raw);
  if (setup.server > 0) {
    kill(setup.server, SIGKILL);
    waitpid(setup.server, nullptr, 0);
  }
  unlink((setup.directory + "/raw.socket").c_str());
  unlink((setup.directory + "/busy.socket").c_str());
  unlink((setup.directory + "/conduit.socket").c_str());
  unlink((setup.directory + "/conduit.socket.lock").c_str());
  rmdir(setup.directory.c_str());
}

// Both processes' processor time per call of a run, from its counters.
double BothCpu(RatioReporter& reporter, const std::string& run) {
  return reporter.counters[run + " client_cpu_us"] + reporter.counters[run + " server_cpu_us"];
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
  RatioReporter reporter({"items_per_second", "client_cpu_us", "server_cpu_us"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (same run):\n");
  PrintRatio("call round trip / raw round trip", reporter.times["CallRoundTrip/real_time"],
             reporter.times["RawRoundTrip/real_time"]);
  PrintRatio("nested call round trip / raw nested round trip", reporter.times["NestedCallRoundTrip/real_time"],
             reporter.times["RawNestedRoundTrip/real_time"]);
  PrintRatio("calls per second, 8 threads / 1 thread",
             reporter.counters["ParallelCalls/real_time/threads:8 items_per_second"],
             reporter.counters["ParallelCalls/real_time/threads:1 items_per_second"]);
  PrintRatio("call round trip / busy-poll raw round trip [<= 2]", reporter.times["CallRoundTrip/real_time"],
             reporter.times["BusyRawRoundTrip/real_time"]);
  PrintRatio("nested call round trip / busy-poll raw nested [<= 2.5]", reporter.times["NestedCallRoundTrip/real_time"],
             reporter.times["BusyRawNestedRoundTrip/real_time"]);
  PrintRatio("8 threads through one connection / raw with 8 sockets, calls per second [>= 0.8] (spin 0: >= 0.6)",
             reporter.counters["ParallelCalls/real_time/threads:8 items_per_second"],
             reporter.counters["RawParallelCalls/real_time/threads:8 items_per_second"]);
  PrintRatio("CPU per call at 8 threads / raw with 8 sockets [<= 1.3]",
             BothCpu(reporter, "ParallelCalls/real_time/threads:8"),
             BothCpu(reporter, "RawParallelCalls/real_time/threads:8"));
  if (options.pairs > 0) RunPairedRatios(options.pairs, options.pairCalls);
  StopServer(setup);
  benchmark::Shutdown();
  return 0;
}
