// What the socket and the network benchmarks share: the frames their raw
// baselines send by hand, the runtime-side stub that answers the same calls,
// the processes' processor clocks and their counts of context switches and
// system calls, the reporter that keeps each run's figures
// for the ratios, the paired turns, and the options both programs take.
#ifndef KORVEL_BENCH_COMMON_BENCH_SUPPORT_H
#define KORVEL_BENCH_COMMON_BENCH_SUPPORT_H

#include <vemra/proglibs/conduit/conduit.h>
#include <vemra/proglibs/conduit/runtime_view.h>
#include <vemra/proglibs/conduit/settings.h>

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
constexpr int kCounts = 3;   // replies with what the serving process's threads handed each other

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

// Hand-overs between the threads of this process, over all its connection
// ends (runtime_view.h), as one number per kind.
inline HandOverCounts HandOversOfThisProcess() {
  HandOverCounts all;
  for (const ConnectionView& view : TakeSnapshot().connections) {
    all.leads += view.handOvers.leads;
    all.replies += view.handOvers.replies;
    all.requests += view.handOvers.requests;
  }
  return all;
}

// The server's hand-overs (kCounts).
inline HandOverCounts ServerHandOvers(ConnectionHandler& connection) {
  const std::shared_ptr<ByteStream> reply = connection.Send(Header9(connection, 0, kCounts), true);
  HandOverCounts counts;
  if (reply && reply->Size() == sizeof counts) std::memcpy(&counts, reply->Data(), sizeof counts);
  connection.Free(reply);
  return counts;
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
    if (method == kCounts) {
      const HandOverCounts counts = HandOversOfThisProcess();
      auto reply = connection->Allocate(sizeof counts);
      reply->Write(&counts, sizeof counts);
      return reply;
    }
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

  // Processor time of both processes per unit since the meter was made.
  double BothPerUnit(double units) const {
    return (ProcessCpuMicroseconds(0) - clientStart_ + ProcessCpuMicroseconds(server_) - serverStart_) / units;
  }

 private:
  const pid_t server_;
  const double clientStart_;
  const double serverStart_;
};

// ---------------------------------------------------------------------------
// Context switches and system calls of a whole process.
//
// Counted by the kernel's performance counters: the software counter of
// context switches (voluntary and involuntary alike) and the tracepoint
// raw_syscalls:sys_enter, which fires on every entry into a system call of
// any kind (recv, sendmsg, poll, epoll_wait, futex, ...; the vDSO's clock
// reads are no system calls). Each is opened on a process while it still
// has one thread and with inheritance, so every thread it starts later
// counts as well, and what a thread counted stays counted after it ended.
// They are opened disabled: while the tracepoint counts, it adds about
// 0.15 µs to each system call, so it is enabled only around what is counted.
//
// Where the counters cannot be opened (no permission), context switches come
// from getrusage() for this process and from /proc/<pid>/task/*/status
// (voluntary_ctxt_switches + nonvoluntary_ctxt_switches) for another, over the
// threads alive at both readings, and system calls are not counted.

struct EventSnapshot {
  long long switches = 0;
  long long syscalls = -1;                    // -1: not counted
  std::map<long, long long> threadSwitches;   // the /proc way: per thread
};

class ProcessEvents {
 public:
  ProcessEvents() = default;
  ProcessEvents(const ProcessEvents&) = delete;
  ProcessEvents& operator=(const ProcessEvents&) = delete;
  ~ProcessEvents() { Close(); }

  // `pid` 0 is this process. Call it while the process has one thread.
  void Open(pid_t pid) {
    Close();
    pid_ = pid;
    switches_ = OpenCounter(pid, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES);
    const long long tracepoint = SysEnterId();
    if (tracepoint >= 0) syscalls_ = OpenCounter(pid, PERF_TYPE_TRACEPOINT, static_cast<std::uint64_t>(tracepoint));
  }
  void Close() {
    if (switches_ >= 0) close(switches_);
    if (syscalls_ >= 0) close(syscalls_);
    switches_ = syscalls_ = -1;
  }
  bool CountsSyscalls() const { return syscalls_ >= 0; }
  bool CountsSwitchesExactly() const { return switches_ >= 0; }

  void Enable(bool on) const {
    for (const int fd : {switches_, syscalls_}) {
      if (fd >= 0) ioctl(fd, on ? PERF_EVENT_IOC_ENABLE : PERF_EVENT_IOC_DISABLE, 0);
    }
  }

  EventSnapshot Read() const {
    EventSnapshot snapshot;
    if (syscalls_ >= 0) snapshot.syscalls = ReadCounter(syscalls_);
    if (switches_ >= 0) {
      snapshot.switches = ReadCounter(switches_);
    } else if (pid_ == 0) {
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      snapshot.switches = usage.ru_nvcsw + usage.ru_nivcsw;
    } else {
      snapshot.threadSwitches = ThreadSwitches(pid_);
    }
    return snapshot;
  }

  // Context switches and system calls from `start` to `end`.
  static std::pair<double, double> Between(const EventSnapshot& start, const EventSnapshot& end) {
    double switches = static_cast<double>(end.switches - start.switches);
    for (const auto& [thread, count] : end.threadSwitches) {
      const auto before = start.threadSwitches.find(thread);
      switches += static_cast<double>(count - (before != start.threadSwitches.end() ? before->second : 0));
    }
    const double syscalls =
        start.syscalls >= 0 && end.syscalls >= 0 ? static_cast<double>(end.syscalls - start.syscalls) : -1;
    return {switches, syscalls};
  }

 private:
  static int OpenCounter(pid_t pid, std::uint32_t type, std::uint64_t config) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = type;
    attr.config = config;
    attr.disabled = 1;
    attr.inherit = 1;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
  }
  static long long ReadCounter(int fd) {
    std::uint64_t value = 0;
    return read(fd, &value, sizeof value) == sizeof value ? static_cast<long long>(value) : 0;
  }
  static long long SysEnterId() {
    for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
      std::ifstream file(path);
      long long id = -1;
      if (file >> id) return id;
    }
    return -1;
  }
  static std::map<long, long long> ThreadSwitches(pid_t pid) {
    std::map<long, long long> counts;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (directory == nullptr) return counts;
    while (const dirent* entry = readdir(directory)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream status(tasks + "/" + entry->d_name + "/status");
      std::string line;
      long long sum = 0;
      while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          sum += std::atoll(line.c_str() + line.find(':') + 1);
        }
      }
      counts[std::atol(entry->d_name)] = sum;
    }
    closedir(directory);
    return counts;
  }

  pid_t pid_ = 0;
  int switches_ = -1;
  int syscalls_ = -1;
};

// Context switches and system calls per call of both processes.
struct EventsPerCall {
  double clientSwitches = 0, serverSwitches = 0;
  double clientSyscalls = -1, serverSyscalls = -1;   // -1: not counted
};

// Counts both processes' events over a benchmark's loop or a turn: enables
// the counters when made, disables them on Finish.
class EventMeter {
 public:
  EventMeter(const ProcessEvents& client, const ProcessEvents& server) : client_(client), server_(server) {
    clientStart_ = client_.Read();
    serverStart_ = server_.Read();
    client_.Enable(true);
    server_.Enable(true);
  }
  EventMeter(const EventMeter&) = delete;
  EventMeter& operator=(const EventMeter&) = delete;
  ~EventMeter() { Stop(); }

  EventsPerCall Finish(double calls) {
    Stop();
    const auto [clientSwitches, clientSyscalls] = ProcessEvents::Between(clientStart_, clientEnd_);
    const auto [serverSwitches, serverSyscalls] = ProcessEvents::Between(serverStart_, serverEnd_);
    EventsPerCall per;
    per.clientSwitches = clientSwitches / calls;
    per.serverSwitches = serverSwitches / calls;
    if (clientSyscalls >= 0) per.clientSyscalls = clientSyscalls / calls;
    if (serverSyscalls >= 0) per.serverSyscalls = serverSyscalls / calls;
    return per;
  }
  void Report(benchmark::State& state, double calls) {
    const EventsPerCall per = Finish(calls);
    state.counters["client_cs_per_call"] = benchmark::Counter(per.clientSwitches);
    state.counters["server_cs_per_call"] = benchmark::Counter(per.serverSwitches);
    if (per.clientSyscalls >= 0) state.counters["client_syscalls_per_call"] = benchmark::Counter(per.clientSyscalls);
    if (per.serverSyscalls >= 0) state.counters["server_syscalls_per_call"] = benchmark::Counter(per.serverSyscalls);
  }

 private:
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    client_.Enable(false);
    server_.Enable(false);
    clientEnd_ = client_.Read();
    serverEnd_ = server_.Read();
  }

  const ProcessEvents& client_;
  const ProcessEvents& server_;
  EventSnapshot clientStart_, serverStart_, clientEnd_, serverEnd_;
  bool stopped_ = false;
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

// Calls per second of `threads` threads for one turn, each making
// `callsEach` calls of `call(thread)` (its index).
template <class OneCall>
double ThreadsRate(int threads, int callsEach, const OneCall& call) {
  std::vector<std::thread> callers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&call, t, callsEach] {
      for (int i = 0; i < callsEach; ++i) call(t);
    });
  }
  for (std::thread& caller : callers) caller.join();
  return static_cast<double>(threads) * callsEach /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Calls per second of `threads` threads through one connection for one turn.
inline double RateTurn(ConnectionHandler& connection, int threads, int callsEach) {
  return ThreadsRate(threads, callsEach, [&](int) { Call(connection, kPlain); });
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
