// What the socket and the network benchmarks share: the frames their raw
// baselines send by hand, the runtime-side stub that answers the same calls,
// the processes' processor clocks, the reporter that keeps each run's figures
// for the ratios, the paired turns, and the options both programs take.
#ifndef KORVEL_BENCH_COMMON_BENCH_SUPPORT_H
#define KORVEL_BENCH_COMMON_BENCH_SUPPORT_H

#include <vemra/proglibs/conduit/conduit.h>
#include <vemra/proglibs/conduit/settings.h>

#include <benchmark/benchmark.h>

#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

using namespace vemra::proglibs::conduit;

// ---------------------------------------------------------------------------
// Frames by hand: a 24-byte header (length, kind, call id), then the payload.
// A request's byte 5 names what the server does with it.

constexpr std::size_t kHeader = 24;
constexpr int kPlain = 1;    // an empty reply
constexpr int kNested = 2;   // calls object 1 of the client back once, then an empty reply

inline void PutHeader(unsigned char* out, std::uint32_t length, std::uint8_t kind, std::uint64_t call) {
  std::memset(out, 0, kHeader);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(length >> (8 * i));
  out[4] = kind;
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<unsigned char>(call >> (8 * i));
}

inline std::size_t LengthOf(const unsigned char* header) {
  return header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<std::size_t>(header[3]) << 24);
}

// ---------------------------------------------------------------------------
// The runtime's side: the same request (object id, module, a 4-byte method)
// and the same empty reply as the raw ping-pongs.

inline std::shared_ptr<ByteStream> Header9(ConnectionHandler& connection, int objectId, int method) {
  auto request = connection.Allocate(9);
  IntMarshaller::Encode(*request, objectId);
  ByteMarshaller::Encode(*request, 0);
  IntMarshaller::Encode(*request, method);
  return request;
}

inline void Call(ConnectionHandler& connection, int method) {
  connection.Free(connection.Send(Header9(connection, 0, method), true));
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

inline StubFactory MakeStub() {
  return [](void* object, int id, std::shared_ptr<ConnectionHandler>) { return std::make_shared<BenchStub>(object, id); };
}

class BenchConnector : public Connector {
 public:
  using Connector::ConnectImpl;
  using Connector::RegisterServerImpl;
  using Connector::UnregisterServerImpl;
};

// A negative value keeps the runtime's default.
inline void SetSpinTime(long microseconds) {
  if (microseconds < 0) return;
  SocketSettings settings = GetSocketSettings();
  settings.spinTime = std::chrono::microseconds(microseconds);
  SetSocketSettings(settings);
}

// ---------------------------------------------------------------------------
// Processor time.

// Processor time of a whole process (every thread), in microseconds; the
// kernel keeps a clock for each process that its owner may read. 0 is this
// process.
inline double ProcessCpuMicroseconds(pid_t pid) {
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

// Measures this process's and the server's processor time over a
// benchmark's loop and reports it per unit (a call, or a second).
class CpuMeter {
 public:
  explicit CpuMeter(pid_t server)
      : server_(server), clientStart_(ProcessCpuMicroseconds(0)), serverStart_(ProcessCpuMicroseconds(server)) {}
  void Report(benchmark::State& state, double units) const {
    state.counters["client_cpu_us"] = benchmark::Counter((ProcessCpuMicroseconds(0) - clientStart_) / units);
    state.counters["server_cpu_us"] = benchmark::Counter((ProcessCpuMicroseconds(server_) - serverStart_) / units);
  }

 private:
  const pid_t server_;
  const double clientStart_;
  const double serverStart_;
};

// ---------------------------------------------------------------------------
// Ratios.

// Remembers each run's time per iteration and the named counters
// (counters["<run> <counter>"]) to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<std::string> kept) : kept_(std::move(kept)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string name = run.run_name.str();
      times[name] = run.GetAdjustedRealTime();
      for (const std::string& counter : kept_) {
        const auto found = run.counters.find(counter);
        if (found != run.counters.end()) counters[name + " " + counter] = found->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times, counters;

 private:
  const std::vector<std::string> kept_;
};

inline void PrintRatio(const char* what, double numerator, double denominator) {
  if (numerator > 0 && denominator > 0) std::printf("%-56s %.2f\n", what, numerator / denominator);
}

// Paired ratios: on a shared machine the speed drifts from one second to the
// next, so each pair is measured again in short turns taken alternately and
// the median of neighbouring turns' ratios is printed.

// Microseconds per call of `calls` calls.
inline double TimedTurn(const std::function<void()>& call, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) call();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / calls;
}

// Calls per second of `threads` threads through one connection for one turn.
inline double RateTurn(ConnectionHandler& connection, int threads, int callsEach) {
  std::vector<std::thread> callers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < callsEach; ++i) Call(connection, kPlain);
    });
  }
  for (std::thread& caller : callers) caller.join();
  return threads * callsEach / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline void PrintPaired(const char* what, std::vector<double> ratios) {
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-56s %.2f  (%.2f - %.2f, %zu turns)\n", what, ratios[ratios.size() / 2], ratios.front(),
              ratios.back(), ratios.size());
}

// ---------------------------------------------------------------------------
// The options both programs take beside Google Benchmark's own.

struct Options {
  long spinMicroseconds = -1;   // the runtime's default
  int pairs = 0;
  int pairCalls = 300;
};

// Takes --spin_us=N, --pairs=N and --pair_calls=N; true when `arg` was one.
inline bool TakeOption(const char* arg, Options& options) {
  if (std::strncmp(arg, "--spin_us=", 10) == 0) {
    options.spinMicroseconds = std::atol(arg + 10);
  } else if (std::strncmp(arg, "--pairs=", 8) == 0) {
    options.pairs = std::atoi(arg + 8);
  } else if (std::strncmp(arg, "--pair_calls=", 13) == 0) {
    options.pairCalls = std::max(2, std::atoi(arg + 13));
  } else {
    return false;
  }
  return true;
}

}  // namespace bench

#endif  // KORVEL_BENCH_COMMON_BENCH_SUPPORT_H
