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

const std::string kComponent = "SOCKBENCH";
const std::vector<std::string> kModules = {"sockbench"};
constexpr int kPlain = 1;    // empty reply
constexpr int kNested = 2;   // calls object 1 of the client back once, then an empty reply

// ---------------------------------------------------------------------------
// Frames by hand, as the raw baseline sends them: a 24-byte header, then the payload.

constexpr std::size_t kHeader = 24;

void PutHeader(unsigned char* out, std::uint32_t length, std::uint8_t kind, std::uint64_t call) {
  std::memset(out, 0, kHeader);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(length >> (8 * i));
  out[4] = kind;
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<unsigned char>(call >> (8 * i));
}

// Reads one frame whole into `buffer`; false when the peer closed.
bool ReadFrame(int fd, unsigned char* buffer, std::size_t capacity, std::size_t& size) {
  std::size_t have = 0;
  std::size_t want = kHeader;
  while (have < want) {
    const ssize_t got = recv(fd, buffer + have, capacity - have, 0);
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
    if (have >= kHeader) {
      want = kHeader + (buffer[0] | (buffer[1] << 8) | (buffer[2] << 16) | (static_cast<std::size_t>(buffer[3]) << 24));
    }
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

std::shared_ptr<ByteStream> Header9(ConnectionHandler& connection, int objectId, int method) {
  auto request = connection.Allocate(9);
  IntMarshaller::Encode(*request, objectId);
  ByteMarshaller::Encode(*request, 0);
  IntMarshaller::Encode(*request, method);
  return request;
}

class BenchStub : public IStub {
 public:
  BenchStub(void* object, int id) : object_(object), id_(id) {}
  int GetObjectId() override { return id_; }
  void* GetObject() override { return object_; }
  void IncreaseReferenceCount() override { ++count_; }
  int DecreaseReferenceCount(int by) override { return count_ -= by; }
  bool AcceptsModule(int) override { return true; }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> connection) override {
    request->Read(1);
    const int method = IntMarshaller::Decode(*request);
    connection->Free(std::move(request));
    if (method == kNested) connection->Free(connection->Send(Header9(*connection, 1, kPlain), true));
    return connection->Allocate(0);
  }

 private:
  void* object_;
  int id_;
  int count_ = 1;
};

StubFactory MakeStub() {
  return [](void* object, int id, std::shared_ptr<ConnectionHandler>) { return std::make_shared<BenchStub>(object, id); };
}

class BenchConnector : public Connector {
 public:
  using Connector::ConnectImpl;
  using Connector::RegisterServerImpl;
  using Connector::UnregisterServerImpl;
};

void SetSpinTime(long microseconds) {
  if (microseconds < 0) return;
  SocketSettings settings = GetSocketSettings();
  settings.spinTime = std::chrono::microseconds(microseconds);
  SetSocketSettings(settings);
}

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

// Processor time of a whole process (every thread), in microseconds; the
// kernel keeps a clock for each process that its owner may read.
double ProcessCpuMicroseconds(pid_t pid) {
  clockid_t clock;
  if (pid == 0) {
    clock = CLOCK_PROCESS_CPUTIME_ID;
  } else if (clock_getcpuclockid(pid, &clock) != 0) {
    return 0;
  }
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Measures both processes' processor time over a benchmark's loop and
// reports it per iteration (with `perSecond`, per second of real time).
class CpuMeter {
 public:
  CpuMeter() : client_(ProcessCpuMicroseconds(0)), server_(ProcessCpuMicroseconds(TheSetup().server)) {}
  void Report(benchmark::State& state, double units) const {
    state.counters["client_cpu_us"] = benchmark::Counter((ProcessCpuMicroseconds(0) - client_) / units);
    state.counters["server_cpu_us"] =
        benchmark::Counter((ProcessCpuMicroseconds(TheSetup().server) - server_) / units);
  }

 private:
  const double client_;
  const double server_;
};

void RawRoundTrip(benchmark::State& state) {
  const int fd = TheSetup().raw;
  unsigned char frame[kHeader + 9] = {};
  PutHeader(frame, 9, 1, 1);
  frame[kHeader + 5] = kPlain;
  unsigned char buffer[4096];
  std::size_t size = 0;
  const CpuMeter cpu;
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
  const CpuMeter cpu;
  for (auto _ : state) {
    send(fd, frame, sizeof frame, MSG_NOSIGNAL);
    ReadFrame(fd, buffer, sizeof buffer, size);   // the callback
    SendFrame(fd, 3, 1, 0);
    ReadFrame(fd, buffer, sizeof buffer, size);   // the reply
  }
  cpu.Report(state, static_cast<double>(state.iterations()));
}
BENCHMARK(RawNestedRoundTrip)->UseRealTime();

void CallRoundTrip(benchmark::State& state) {
  ConnectionHandler& connection = *TheSetup().connection;
  const long long before = allocations.load();
  const CpuMeter cpu;
  for (auto _ : state) connection.Free(connection.Send(Header9(connection, 0, kPlain), true));
  cpu.Report(state, static_cast<double>(state.iterations()));
  CountAllocations(state, before);
}
BENCHMARK(CallRoundTrip)->UseRealTime();

void NestedCallRoundTrip(benchmark::State& state) {
  ConnectionHandler& connection = *TheSetup().connection;
  const long long before = allocations.load();
  const CpuMeter cpu;
  for (auto _ : state) connection.Free(connection.Send(Header9(connection, 0, kNested), true));
  cpu.Report(state, static_cast<double>(state.iterations()));
  CountAllocations(state, before);
}
BENCHMARK(NestedCallRoundTrip)->UseRealTime();

void ParallelCalls(benchmark::State& state) {
  ConnectionHandler& connection = *TheSetup().connection;
  std::optional<CpuMeter> cpu;
  if (state.thread_index() == 0) cpu.emplace();
  for (auto _ : state) connection.Free(connection.Send(Header9(connection, 0, kPlain), true));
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
    connection.Free(connection.Send(Header9(connection, 0, kPlain), true));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const CpuMeter cpu;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::chrono::duration<double> watched = std::chrono::steady_clock::now() - start;
    cpu.Report(state, watched.count());
    state.SetIterationTime(watched.count());
  }
}
BENCHMARK(IdleConnection)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Remembers each run's time per iteration (and rate) to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string name = run.run_name.str();
      times[name] = run.GetAdjustedRealTime();
      const auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) rates[name] = rate->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times, rates;
};

void PrintRatio(const char* what, double numerator, double denominator) {
  if (numerator > 0 && denominator > 0) std::printf("%-52s %.2f\n", what, numerator / denominator);
}

// ---------------------------------------------------------------------------
// Paired ratios (see the top of the file).

double TimedTurn(const std::function<void()>& call, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) call();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / calls;
}

// Calls per second of `threads` threads through the connection for one turn.
double RateTurn(int threads, int callsEach) {
  ConnectionHandler& connection = *TheSetup().connection;
  std::vector<std::thread> callers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < callsEach; ++i) connection.Free(connection.Send(Header9(connection, 0, kPlain), true));
    });
  }
  for (std::thread& caller : callers) caller.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return threads * callsEach / seconds;
}

void PrintPaired(const char* what, std::vector<double> ratios) {
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-52s %.2f  (%.2f - %.2f, %zu turns)\n", what, ratios[ratios.size() / 2], ratios.front(), ratios.back(),
              ratios.size());
}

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
  const auto call = [&] { connection.Free(connection.Send(Header9(connection, 0, kPlain), true)); };
  const auto callNested = [&] { connection.Free(connection.Send(Header9(connection, 0, kNested), true)); };
  std::vector<double> calls1, nested1, parallel;
  for (int turn = 0; turn < pairs; ++turn) {
    const double rawTime = TimedTurn(raw, calls);
    calls1.push_back(TimedTurn(call, calls) / rawTime);
    const double rawNestedTime = TimedTurn(rawNested, calls / 2);
    nested1.push_back(TimedTurn(callNested, calls / 2) / rawNestedTime);
    const double one = RateTurn(1, calls);
    parallel.push_back(RateTurn(8, calls) / one);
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
  long spinMicroseconds = -1;   // the runtime's default
  int pairs = 40, pairCalls = 300;
  // The server is this program started again, or another build of it: the
  // same client against two builds' servers shows which side a change moved.
  const char* serverProgram = argv[0];
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--spin_us=", 10) == 0) {
      spinMicroseconds = std::atol(argv[i] + 10);
    } else if (std::strncmp(argv[i], "--pairs=", 8) == 0) {
      pairs = std::atoi(argv[i] + 8);
    } else if (std::strncmp(argv[i], "--pair_calls=", 13) == 0) {
      pairCalls = std::max(2, std::atoi(argv[i] + 13));
    } else if (std::strncmp(argv[i], "--server_program=", 17) == 0) {
      serverProgram = argv[i] + 17;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  SetSpinTime(spinMicroseconds);
  benchmark::Initialize(&argc, argv);
  Setup& setup = TheSetup();
  if (StartServer(setup, serverProgram, spinMicroseconds) != 0) {
    std::fprintf(stderr, "the server process did not come up\n");
    StopServer(setup);
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (same run):\n");
  PrintRatio("call round trip / raw round trip", reporter.times["CallRoundTrip/real_time"],
             reporter.times["RawRoundTrip/real_time"]);
  PrintRatio("nested call round trip / raw nested round trip", reporter.times["NestedCallRoundTrip/real_time"],
             reporter.times["RawNestedRoundTrip/real_time"]);
  PrintRatio("calls per second, 8 threads / 1 thread", reporter.rates["ParallelCalls/real_time/threads:8"],
             reporter.rates["ParallelCalls/real_time/threads:1"]);
  if (pairs > 0) RunPairedRatios(pairs, pairCalls);
  StopServer(setup);
  benchmark::Shutdown();
  return 0;
}
