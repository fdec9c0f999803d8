// Baselines for calls across machines, measured on loopback between two
// processes: what TCP and TLS cost by themselves, so that the runtime's
// figures over tcp: and tls: can be given as ratios against them in the
// same run.
//
//   TcpRawRoundTrip / TcpRawNestedRoundTrip   the socket benchmark's frames (a 24-byte header and a
//                                             9-byte request, a 24-byte reply; nested: one request back
//                                             inside) over plain TCP, by hand
//   TcpBusyRawRoundTrip                       the same with both sides spinning on a non-blocking recv
//                                             (the server's thread sleeps in poll only after 1 ms with
//                                             nothing): what TCP costs with no wake-up at all
//   TcpRawParallel / TlsRawParallel threads:8 8 client threads, each ping-ponging on a socket (and a
//                                             server thread) of its own: the calls per second and the
//                                             processor time per call of 8 sockets
//   TlsRawRoundTrip / TlsRawNestedRoundTrip   the same frames through OpenSSL on its own socket BIO
//   TlsChannelRoundTrip                       the same through the runtime's TlsChannel (memory
//                                             buffers, one lock) against the same server
//   TcpConnect                                connect until the server's first byte
//   TlsConnect                                connect, TLS handshake with certificates both ways, until
//                                             the server's first byte: OpenSSL's own handshake
//
// Beside them, the runtime itself over tcp: and tls: (a conduit server in the
// server process, a connection from this one), in the same run:
//   CallRoundTrip/tcp, /tls                 a call with the same frames as the raw ping-pongs
//   NestedCallRoundTrip/tcp, /tls           the same with one callback inside
//   ParallelCalls/tcp, /tls threads:1, :8   calls per second through one connection
//   RuntimeConnect/tls                      ConnectImpl (TCP, TLS, the runtime's handshake) and
//                                           the root request, then the connection closes
// wire_bytes_per_call counts the bytes the client sends and receives per
// round trip (the kernel's TCP counts of the connection's socket);
// client_cpu_us and server_cpu_us the processor time of each process per
// call (all its threads); client_switches and server_switches the context
// switches of each process per call, voluntary and not (all its threads:
// getrusage for this process, the kernel's per-thread counts in /proc for the
// server); segments_per_call and bare_acks_per_call, for the runs of 8
// threads, the TCP segments either way per call and those that carry no data
// (tcp_info of the sockets). The TLS
// ones use one cipher suite (printed), TLS 1.3, the certificates of
// scripts/make-test-certs. The server process is a fork of this one; the
// ratios are printed at the end. --spin_us=N sets the runtime's spin time in
// both processes (SocketSettings::spinTime).
//
// Paired ratios. On a shared machine the speed drifts from one second to the
// next, so ratios of figures measured seconds apart say little. After the
// benchmarks, the program measures each pair again in many short turns taken
// alternately (--pairs=N turns of --pair_calls=M calls each, defaults 30 and
// 300; connects take a tenth as many): a turn of the baseline, a turn of the
// runtime, and so on, and prints the median (and range) of the ratios of
// neighbouring turns. Those are the figures to quote; --pairs=0 leaves them
// out. Beside the ratios of time, the 8-thread pairs give the ratio of the
// processor time per call (both processes together) and each side's context
// switches per call (medians of the turns).
//
// To compare two builds (say one of an older commit), run their programs
// alternately, a few times each, and compare the paired ratios: each run's
// ratios are against baselines of the same run.
#include "common/bench_support.h"
#include "socket/address_text.h"
#include "socket/net_address.h"
#include "socket/tls_channel.h"
#include "socket/tls_context.h"

#include <vemra/proglibs/conduit/conduit.h>
#include <vemra/proglibs/conduit/settings.h>

#include <benchmark/benchmark.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <linux/tcp.h>   // tcp_info with its byte counts
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vemra::proglibs::conduit;
using namespace vemra::proglibs::conduit::detail;
using Clock = std::chrono::steady_clock;

using namespace bench;

// A byte stream either way: plain socket, SSL on the socket, or a TlsChannel.
struct Stream {
  virtual ~Stream() = default;
  virtual long Read(unsigned char* into, std::size_t size) = 0;   // > 0, or <= 0 at the end
  virtual bool Write(const unsigned char* bytes, std::size_t size) = 0;
};

struct PlainStream : Stream {
  explicit PlainStream(int fd) : fd(fd) {}
  long Read(unsigned char* into, std::size_t size) override { return recv(fd, into, size, 0); }
  bool Write(const unsigned char* bytes, std::size_t size) override {
    return send(fd, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }
  int fd;
};

// Spins on a non-blocking socket instead of sleeping in the kernel; after
// kPark with nothing, it waits in poll (a server thread between turns).
struct BusyStream : Stream {
  static constexpr std::chrono::milliseconds kPark{1};
  explicit BusyStream(int fd) : fd(fd) {}
  long Read(unsigned char* into, std::size_t size) override {
    auto since = Clock::now();
    for (unsigned spins = 0;; ++spins) {
      const ssize_t got = recv(fd, into, size, MSG_DONTWAIT);
      if (got >= 0) return got;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      if ((spins & 255) == 255 && Clock::now() - since > kPark) {
        pollfd readable{fd, POLLIN, 0};
        poll(&readable, 1, -1);
        since = Clock::now();
      }
    }
  }
  bool Write(const unsigned char* bytes, std::size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t sent = send(fd, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
      } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
    }
    return true;
  }
  int fd;
};

struct SslStream : Stream {
  explicit SslStream(SSL* ssl) : ssl(ssl) {}
  long Read(unsigned char* into, std::size_t size) override { return SSL_read(ssl, into, static_cast<int>(size)); }
  bool Write(const unsigned char* bytes, std::size_t size) override {
    return SSL_write(ssl, bytes, static_cast<int>(size)) == static_cast<int>(size);
  }
  SSL* ssl;
};

struct ChannelStream : Stream {
  explicit ChannelStream(std::unique_ptr<TlsChannel> channel) : channel(std::move(channel)) {}
  long Read(unsigned char* into, std::size_t size) override {
    std::size_t moved = 0;
    std::string fault;
    return channel->Receive(into, size, true, moved, fault) == Channel::Io::kDone ? static_cast<long>(moved) : -1;
  }
  bool Write(const unsigned char* bytes, std::size_t size) override {
    std::size_t done = 0;
    std::string fault;
    while (done < size || channel->Backlog() > 0) {
      iovec part{const_cast<unsigned char*>(bytes + done), size - done};
      std::size_t moved = 0;
      const Channel::Io io = channel->Send(&part, done < size ? 1 : 0, moved, fault);
      if (io == Channel::Io::kFault) return false;
      done += moved;
      if (io == Channel::Io::kWouldBlock) {
        pollfd wait{channel->Descriptor(), POLLOUT, 0};
        poll(&wait, 1, -1);
      }
    }
    return true;
  }
  std::unique_ptr<TlsChannel> channel;
};

// Reads one frame whole into `buffer`; false at the end of the stream.
bool ReadFrame(Stream& stream, unsigned char* buffer, std::size_t capacity) {
  std::size_t have = 0;
  std::size_t want = kHeader;
  while (have < want) {
    const long got = stream.Read(buffer + have, capacity - have);
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
    if (have >= kHeader) want = kHeader + LengthOf(buffer);
  }
  return true;
}

bool SendFrame(Stream& stream, std::uint8_t kind, std::size_t payload, unsigned char method = 0) {
  unsigned char frame[kHeader + 16] = {};
  PutHeader(frame, static_cast<std::uint32_t>(payload), kind, 1);
  if (payload > 5) frame[kHeader + 5] = method;
  return stream.Write(frame, kHeader + payload);
}

// The server's side of the ping-pong: a reply per request, a request back first when asked.
void Answer(Stream& stream) {
  unsigned char buffer[4096];
  while (ReadFrame(stream, buffer, sizeof buffer)) {
    if (buffer[kHeader + 5] == kNested) {
      if (!SendFrame(stream, 1, 9, kPlain) || !ReadFrame(stream, buffer, sizeof buffer)) break;
    }
    if (!SendFrame(stream, 3, 0)) break;
  }
}

SocketAddress Loopback() {
  SocketAddress address;
  std::string why;
  ParseAddressText("tls:127.0.0.1:0", address, why);
  return address;
}

struct Listeners {
  TcpListener tcp, tls, tcpConnect, tlsConnect, tcpBusy;
};

void Blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Context switches of a whole process so far, voluntary and not, every
// thread's: getrusage for this process (ended threads included), the
// kernel's per-thread counts for another (those of its live threads).
double ContextSwitches(pid_t pid) {
  if (pid == 0) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
  }
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  double total = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    FILE* status = std::fopen((tasks + "/" + entry->d_name + "/status").c_str(), "r");
    if (status == nullptr) continue;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned long long count = 0;
      if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &count) == 1 ||
          std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &count) == 1) {
        total += static_cast<double>(count);
      }
    }
    std::fclose(status);
  }
  closedir(dir);
  return total;
}

// Both processes' processor time and context switches over a stretch of
// calls, per call.
class ProcessMeter {
 public:
  struct PerCall {
    double clientCpu = 0, serverCpu = 0;   // microseconds
    double clientSwitches = 0, serverSwitches = 0;
    double Cpu() const { return clientCpu + serverCpu; }
  };
  explicit ProcessMeter(pid_t server)
      : server_(server),
        clientCpu_(ProcessCpuMicroseconds(0)),
        serverCpu_(ProcessCpuMicroseconds(server)),
        clientSwitches_(ContextSwitches(0)),
        serverSwitches_(ContextSwitches(server)) {}
  PerCall Per(double calls) const {
    PerCall per;
    per.clientCpu = (ProcessCpuMicroseconds(0) - clientCpu_) / calls;
    per.serverCpu = (ProcessCpuMicroseconds(server_) - serverCpu_) / calls;
    per.clientSwitches = (ContextSwitches(0) - clientSwitches_) / calls;
    per.serverSwitches = (ContextSwitches(server_) - serverSwitches_) / calls;
    return per;
  }
  void Report(benchmark::State& state, double calls) const {
    const PerCall per = Per(calls);
    state.counters["client_cpu_us"] = benchmark::Counter(per.clientCpu);
    state.counters["server_cpu_us"] = benchmark::Counter(per.serverCpu);
    state.counters["client_switches"] = benchmark::Counter(per.clientSwitches);
    state.counters["server_switches"] = benchmark::Counter(per.serverSwitches);
  }

 private:
  const pid_t server_;
  const double clientCpu_, serverCpu_, clientSwitches_, serverSwitches_;
};

// ---------------------------------------------------------------------------
// The runtime's side: the same request (object id, module, a 4-byte method)
// and the same empty reply as the raw ping-pongs; kNested calls object 1 of
// the client back once first.

const std::string kComponent = "NETBENCH";
const std::vector<std::string> kModules = {"netbench"};


// In the server process: a conduit server at tcp: and tls: addresses of
// loopback; their ports go to the parent through `report`.
void ServeRuntime(const TlsSettings& tls, int report) {
  SetTlsSettings(tls);
  SetListenAddresses(kComponent, {"tcp:127.0.0.1:0", "tls:127.0.0.1:0"});
  static int root = 0;
  static const auto connector = std::make_shared<BenchConnector>();
  connector->RegisterServerImpl(kComponent, false, "BenchRoot", &root, MakeStub(), kModules);
  std::string ports;
  for (const std::string& address : ListeningAddresses(kComponent)) ports += address.substr(address.rfind(':') + 1) + " ";
  ports += "\n";
  if (write(report, ports.data(), ports.size()) != static_cast<ssize_t>(ports.size())) std::perror("report");
  close(report);
}

// The server process: a thread per connection.
[[noreturn]] void Serve(Listeners& listeners, const std::shared_ptr<TlsContext>& context) {
  pollfd waits[5] = {{listeners.tcp.socket.Get(), POLLIN, 0},
                     {listeners.tls.socket.Get(), POLLIN, 0},
                     {listeners.tcpConnect.socket.Get(), POLLIN, 0},
                     {listeners.tlsConnect.socket.Get(), POLLIN, 0},
                     {listeners.tcpBusy.socket.Get(), POLLIN, 0}};
  for (;;) {
    if (poll(waits, 5, -1) <= 0) continue;
    for (int which = 0; which < 5; ++which) {
      if (!(waits[which].revents & POLLIN)) continue;
      const int fd = accept4(waits[which].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      NoDelay(fd);
      std::thread([fd, which, context] {
        if (which == 0) {
          PlainStream stream(fd);
          Answer(stream);
        } else if (which == 4) {
          BusyStream stream(fd);
          Answer(stream);
        } else if (which == 2) {
          send(fd, "!", 1, MSG_NOSIGNAL);
          char ignored;
          recv(fd, &ignored, 1, 0);   // until the client closes
        } else {
          SSL* ssl = context->NewConnection({}, false);
          SSL_set_fd(ssl, fd);
          if (SSL_accept(ssl) == 1) {
            SslStream stream(ssl);
            if (which == 1) {
              Answer(stream);
            } else {
              SSL_write(ssl, "!", 1);
              unsigned char ignored;
              SSL_read(ssl, &ignored, 1);
            }
          }
          SSL_free(ssl);
        }
        close(fd);
      }).detach();
    }
  }
}

struct Setup {
  std::string certificates;
  pid_t server = -1;
  std::uint16_t tcpPort = 0, tlsPort = 0, tcpConnectPort = 0, tlsConnectPort = 0, tcpBusyPort = 0;
  std::string runtimeTcp, runtimeTls;   // the conduit server's addresses
  std::shared_ptr<BenchConnector> connector;
  std::shared_ptr<ConnectionHandler> tcp, tls;   // a connection over each
  std::vector<std::shared_ptr<IStub>> callbacks;   // object 1 of each
  int callbackObject = 0;
  std::shared_ptr<TlsContext> client;   // the runtime's client context, for the channel and raw SSL alike
  std::string cipher;
  // The raw baselines with 8 sockets: a blocking socket each, and an SSL on
  // a socket each, made once.
  std::vector<int> rawTcp;
  std::vector<int> rawTlsFds;
  std::vector<SSL*> rawTls;
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

TlsSettings SettingsFor(const std::string& who) {
  TlsSettings settings;
  settings.certificateFile = TheSetup().certificates + "/" + who + ".crt";
  settings.privateKeyFile = TheSetup().certificates + "/" + who + ".key";
  settings.trustAnchors = TheSetup().certificates + "/ca.crt";
  return settings;
}

// A connected socket of the caller's own (blocking after Blocking()).
int ConnectTo(std::uint16_t port) {
  SocketAddress address = Loopback();
  address.port = port;
  const UniqueFd fd = ConnectTcp(address, Clock::now() + std::chrono::seconds(5));
  return dup(fd.Get());
}

// A blocking client SSL on a fresh connection; null when the handshake fails.
SSL* ConnectSsl(std::uint16_t port, int& fd) {
  fd = ConnectTo(port);
  Blocking(fd);
  SSL* ssl = TheSetup().client->NewConnection("127.0.0.1", true);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    ERR_print_errors_fp(stderr);
    SSL_free(ssl);
    close(fd);
    return nullptr;
  }
  return ssl;
}

void RoundTrips(benchmark::State& state, Stream& stream, unsigned char method, long long wireBytes) {
  unsigned char buffer[4096];
  unsigned char request[kHeader + 9] = {};
  PutHeader(request, 9, 1, 1);
  request[kHeader + 5] = method;
  for (auto _ : state) {
    stream.Write(request, sizeof request);
    ReadFrame(stream, buffer, sizeof buffer);
    if (method == kNested) {
      SendFrame(stream, 3, 0);
      ReadFrame(stream, buffer, sizeof buffer);
    }
  }
  if (wireBytes >= 0) {
    state.counters["wire_bytes_per_call"] =
        benchmark::Counter(static_cast<double>(wireBytes) / static_cast<double>(state.iterations()));
  }
}

// Segments of a socket's connection either way, and those of them that
// carry data (the rest are bare acknowledgements).
struct Segments {
  double all = 0, data = 0;
  Segments& operator+=(const Segments& other) {
    all += other.all;
    data += other.data;
    return *this;
  }
};

Segments TcpSegments(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return {};
  return {static_cast<double>(info.tcpi_segs_in) + info.tcpi_segs_out,
          static_cast<double>(info.tcpi_data_segs_in) + info.tcpi_data_segs_out};
}

void ReportSegments(benchmark::State& state, const Segments& before, const Segments& after, double calls) {
  state.counters["segments_per_call"] = benchmark::Counter((after.all - before.all) / calls);
  state.counters["bare_acks_per_call"] = benchmark::Counter(((after.all - after.data) - (before.all - before.data)) / calls);
}

long long TcpBytes(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
  return static_cast<long long>(info.tcpi_bytes_acked + info.tcpi_bytes_received);
}

void TcpRaw(benchmark::State& state, unsigned char method) {
  const int fd = ConnectTo(TheSetup().tcpPort);
  Blocking(fd);
  PlainStream stream(fd);
  const long long before = TcpBytes(fd);
  const ProcessMeter meter(TheSetup().server);
  RoundTrips(state, stream, method, -1);
  meter.Report(state, static_cast<double>(state.iterations()));
  state.counters["wire_bytes_per_call"] =
      benchmark::Counter(static_cast<double>(TcpBytes(fd) - before) / static_cast<double>(state.iterations()));
  close(fd);
}

// Both sides spin on their non-blocking sockets.
void TcpBusyRawRoundTrip(benchmark::State& state) {
  const int fd = ConnectTo(TheSetup().tcpBusyPort);
  BusyStream stream(fd);
  const ProcessMeter meter(TheSetup().server);
  RoundTrips(state, stream, kPlain, -1);
  meter.Report(state, static_cast<double>(state.iterations()));
  close(fd);
}

void TlsRaw(benchmark::State& state, unsigned char method) {
  int fd = -1;
  SSL* ssl = ConnectSsl(TheSetup().tlsPort, fd);
  if (ssl == nullptr) {
    state.SkipWithError("TLS handshake failed");
    return;
  }
  SslStream stream(ssl);
  const long long before = TcpBytes(fd);
  const ProcessMeter meter(TheSetup().server);
  RoundTrips(state, stream, method, -1);
  meter.Report(state, static_cast<double>(state.iterations()));
  state.counters["wire_bytes_per_call"] =
      benchmark::Counter(static_cast<double>(TcpBytes(fd) - before) / static_cast<double>(state.iterations()));
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
}

void TcpRawRoundTrip(benchmark::State& state) { TcpRaw(state, kPlain); }
void TcpRawNestedRoundTrip(benchmark::State& state) { TcpRaw(state, kNested); }
void TlsRawRoundTrip(benchmark::State& state) { TlsRaw(state, kPlain); }
void TlsRawNestedRoundTrip(benchmark::State& state) { TlsRaw(state, kNested); }
BENCHMARK(TcpRawRoundTrip)->UseRealTime();
BENCHMARK(TcpBusyRawRoundTrip)->UseRealTime();
BENCHMARK(TcpRawNestedRoundTrip)->UseRealTime();
BENCHMARK(TlsRawRoundTrip)->UseRealTime();
BENCHMARK(TlsRawNestedRoundTrip)->UseRealTime();

// The raw baselines of many threads: thread t ping-pongs on socket t of its
// own (Setup::rawTcp, rawTls), each with a server thread of its own.
constexpr int kParallel = 8;

std::unique_ptr<Stream> RawStream(bool tls, int which) {
  if (tls) return std::make_unique<SslStream>(TheSetup().rawTls[static_cast<std::size_t>(which)]);
  return std::make_unique<PlainStream>(TheSetup().rawTcp[static_cast<std::size_t>(which)]);
}

void RawCall(Stream& stream) {
  unsigned char request[kHeader + 9] = {};
  PutHeader(request, 9, 1, 1);
  request[kHeader + 5] = kPlain;
  unsigned char buffer[256];
  stream.Write(request, sizeof request);
  ReadFrame(stream, buffer, sizeof buffer);
}

void RawParallel(benchmark::State& state, bool tls) {
  if ((tls ? TheSetup().rawTls.size() : TheSetup().rawTcp.size()) < static_cast<std::size_t>(state.threads())) {
    state.SkipWithError("the raw sockets are not connected");
    return;
  }
  const std::unique_ptr<Stream> stream = RawStream(tls, state.thread_index());
  const auto sockets = [&] {
    Segments sum;
    for (int t = 0; t < state.threads(); ++t) {
      sum += TcpSegments(tls ? TheSetup().rawTlsFds[static_cast<std::size_t>(t)] : TheSetup().rawTcp[static_cast<std::size_t>(t)]);
    }
    return sum;
  };
  std::optional<ProcessMeter> meter;
  Segments before;
  if (state.thread_index() == 0) {
    meter.emplace(TheSetup().server);
    before = sockets();
  }
  for (auto _ : state) RawCall(*stream);
  state.SetItemsProcessed(state.iterations());
  // Thread 0's share of the calls stands for all: the processes' clocks count every thread.
  if (meter) {
    const double calls = static_cast<double>(state.iterations()) * state.threads();
    meter->Report(state, calls);
    ReportSegments(state, before, sockets(), calls);
  }
}
void TcpRawParallel(benchmark::State& state) { RawParallel(state, false); }
void TlsRawParallel(benchmark::State& state) { RawParallel(state, true); }
BENCHMARK(TcpRawParallel)->Threads(kParallel)->UseRealTime();
BENCHMARK(TlsRawParallel)->Threads(kParallel)->UseRealTime();

void TlsChannelRoundTrip(benchmark::State& state) {
  SocketAddress address = Loopback();
  address.port = TheSetup().tlsPort;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  UniqueFd socket = ConnectTcp(address, deadline);
  const int fd = socket.Get();
  TlsHandshake handshake(TheSetup().client, std::move(socket), "127.0.0.1", true, "127.0.0.1");
  if (!RunHandshake(handshake, deadline, std::chrono::seconds(5))) {
    state.SkipWithError(handshake.Failure().c_str());
    return;
  }
  ChannelStream stream(handshake.Finish());
  const long long before = TcpBytes(fd);
  RoundTrips(state, stream, kPlain, -1);
  state.counters["wire_bytes_per_call"] =
      benchmark::Counter(static_cast<double>(TcpBytes(fd) - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(TlsChannelRoundTrip)->UseRealTime();

void TcpConnect(benchmark::State& state) {
  for (auto _ : state) {
    const int fd = ConnectTo(TheSetup().tcpConnectPort);
    Blocking(fd);
    char first = 0;
    if (recv(fd, &first, 1, 0) != 1) state.SkipWithError("no first byte");
    close(fd);
  }
}
BENCHMARK(TcpConnect)->UseRealTime();

void TlsConnect(benchmark::State& state) {
  for (auto _ : state) {
    int fd = -1;
    SSL* ssl = ConnectSsl(TheSetup().tlsConnectPort, fd);
    if (ssl == nullptr) {
      state.SkipWithError("TLS handshake failed");
      break;
    }
    unsigned char first = 0;
    if (SSL_read(ssl, &first, 1) != 1) state.SkipWithError("no first byte");
    SSL_free(ssl);
    close(fd);
  }
}
BENCHMARK(TlsConnect)->UseRealTime();

// The socket of one of this process's runtime connections: the one whose
// peer is at `port` on loopback (the bench makes one connection per port).
int RuntimeSocket(const std::string& address) {
  const int port = std::atoi(address.c_str() + address.rfind(':') + 1);
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (fd > 2 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      found = fd;
      break;
    }
  }
  closedir(fds);
  return found;
}

ConnectionHandler& RuntimeConnection(bool tls) { return tls ? *TheSetup().tls : *TheSetup().tcp; }


void RuntimeCalls(benchmark::State& state, bool tls, int method) {
  ConnectionHandler& connection = RuntimeConnection(tls);
  const int fd = RuntimeSocket(tls ? TheSetup().runtimeTls : TheSetup().runtimeTcp);
  const long long before = TcpBytes(fd);
  const ProcessMeter meter(TheSetup().server);
  for (auto _ : state) Call(connection, method);
  meter.Report(state, static_cast<double>(state.iterations()));
  if (fd >= 0) {
    state.counters["wire_bytes_per_call"] =
        benchmark::Counter(static_cast<double>(TcpBytes(fd) - before) / static_cast<double>(state.iterations()));
  }
}

void CallRoundTrip(benchmark::State& state) { RuntimeCalls(state, state.range(0) != 0, kPlain); }
void NestedCallRoundTrip(benchmark::State& state) { RuntimeCalls(state, state.range(0) != 0, kNested); }
BENCHMARK(CallRoundTrip)->ArgName("tls")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(NestedCallRoundTrip)->ArgName("tls")->Arg(0)->Arg(1)->UseRealTime();

void ParallelCalls(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  ConnectionHandler& connection = RuntimeConnection(tls);
  const int fd = RuntimeSocket(tls ? TheSetup().runtimeTls : TheSetup().runtimeTcp);
  std::optional<ProcessMeter> meter;
  Segments before;
  if (state.thread_index() == 0) {
    meter.emplace(TheSetup().server);
    before = TcpSegments(fd);
  }
  for (auto _ : state) Call(connection, kPlain);
  state.SetItemsProcessed(state.iterations());
  // Thread 0's share of the calls stands for all: the processes' clocks count every thread.
  if (meter) {
    const double calls = static_cast<double>(state.iterations()) * state.threads();
    meter->Report(state, calls);
    ReportSegments(state, before, TcpSegments(fd), calls);
  }
}
BENCHMARK(ParallelCalls)->ArgName("tls")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// A connection as a client makes it for one job: TCP, TLS with certificates
// both ways, the runtime's hello and welcome, the root request; then closed.
void RuntimeConnect(benchmark::State& state) {
  for (auto _ : state) {
    const auto connection = TheSetup().connector->ConnectImpl(kComponent, TheSetup().runtimeTls, kModules);
    connection->Free(connection->Send(Header9(*connection, 0, kPlain), true));
    connection->Close();
  }
}
BENCHMARK(RuntimeConnect)->ArgName("tls")->Arg(1)->UseRealTime();



// ---------------------------------------------------------------------------
// Paired ratios (see the top of the file).

// A turn of `threads` threads making `callsEach` calls each (thread t calls
// `call(t)`): the calls per second and what both processes spent per call.
struct ParallelFigures {
  double rate = 0;
  ProcessMeter::PerCall per;
};

ParallelFigures ParallelTurn(int threads, int callsEach, const std::function<void(int)>& call) {
  std::vector<std::thread> callers;
  const ProcessMeter meter(TheSetup().server);
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&call, t, callsEach] {
      for (int i = 0; i < callsEach; ++i) call(t);
    });
  }
  for (std::thread& caller : callers) caller.join();
  const double calls = static_cast<double>(threads) * callsEach;
  ParallelFigures figures;
  figures.rate = calls / std::chrono::duration<double>(Clock::now() - start).count();
  figures.per = meter.Per(calls);
  return figures;
}

// The pairs of the 8-thread turns: the runtime through one connection
// against the raw baseline with a socket per thread.
struct ParallelPairs {
  std::vector<double> rate, cpu;   // ratios
  std::vector<double> rates, rawRates, cpus, rawCpus;   // calls per second, microseconds per call
  std::vector<double> clientSwitches, serverSwitches, rawClientSwitches, rawServerSwitches;   // per call
  void Add(const ParallelFigures& runtime, const ParallelFigures& raw) {
    rate.push_back(runtime.rate / raw.rate);
    cpu.push_back(runtime.per.Cpu() / raw.per.Cpu());
    rates.push_back(runtime.rate);
    rawRates.push_back(raw.rate);
    cpus.push_back(runtime.per.Cpu());
    rawCpus.push_back(raw.per.Cpu());
    clientSwitches.push_back(runtime.per.clientSwitches);
    serverSwitches.push_back(runtime.per.serverSwitches);
    rawClientSwitches.push_back(raw.per.clientSwitches);
    rawServerSwitches.push_back(raw.per.serverSwitches);
  }
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void PrintSwitches(const char* what, const std::vector<double>& client, const std::vector<double>& server) {
  if (client.empty()) return;
  std::printf("%-56s client %.2f, server %.2f\n", what, Median(client), Median(server));
}

void PrintRates(const char* what, const std::vector<double>& rates, const std::vector<double>& cpus) {
  if (rates.empty()) return;
  std::printf("%-56s %.0f calls/s, %.1f us of processor time per call\n", what, Median(rates), Median(cpus));
}

void RunPairedRatios(int pairs, int calls) {
  Setup& setup = TheSetup();
  const int tcpFd = ConnectTo(setup.tcpPort);
  Blocking(tcpFd);
  PlainStream rawTcp(tcpFd);
  const int busyFd = ConnectTo(setup.tcpBusyPort);
  BusyStream busyTcp(busyFd);
  std::vector<std::unique_ptr<Stream>> rawTcps, rawTlss;
  for (std::size_t t = 0; t < setup.rawTcp.size(); ++t) rawTcps.push_back(RawStream(false, static_cast<int>(t)));
  for (std::size_t t = 0; t < setup.rawTls.size(); ++t) rawTlss.push_back(RawStream(true, static_cast<int>(t)));
  const bool rawParallel = rawTcps.size() >= kParallel && rawTlss.size() >= kParallel;
  int tlsFd = -1;
  SSL* ssl = ConnectSsl(setup.tlsPort, tlsFd);
  if (ssl == nullptr) return;
  SslStream rawTls(ssl);
  unsigned char buffer[4096];
  const auto raw = [&](Stream& stream, unsigned char method) {
    unsigned char request[kHeader + 9] = {};
    PutHeader(request, 9, 1, 1);
    request[kHeader + 5] = method;
    stream.Write(request, sizeof request);
    ReadFrame(stream, buffer, sizeof buffer);
    if (method == kNested) {
      SendFrame(stream, 3, 0);
      ReadFrame(stream, buffer, sizeof buffer);
    }
  };
  const auto handshake = [&] {
    int fd = -1;
    SSL* fresh = ConnectSsl(setup.tlsConnectPort, fd);
    if (fresh == nullptr) return;
    unsigned char first = 0;
    SSL_read(fresh, &first, 1);
    SSL_free(fresh);
    close(fd);
  };
  const auto connect = [&] {
    const auto connection = setup.connector->ConnectImpl(kComponent, setup.runtimeTls, kModules);
    connection->Free(connection->Send(Header9(*connection, 0, kPlain), true));
    connection->Close();
  };
  std::vector<double> tcp, tls, tcpNested, tlsNested, tcpParallel, tlsParallel, connects, tcpBusy;
  ParallelPairs tcpWide, tlsWide;
  for (int turn = 0; turn < pairs; ++turn) {
    double base = TimedTurn([&] { raw(rawTcp, kPlain); }, calls);
    tcp.push_back(TimedTurn([&] { Call(*setup.tcp, kPlain); }, calls) / base);
    base = TimedTurn([&] { raw(busyTcp, kPlain); }, calls);
    tcpBusy.push_back(TimedTurn([&] { Call(*setup.tcp, kPlain); }, calls) / base);
    base = TimedTurn([&] { raw(rawTls, kPlain); }, calls);
    tls.push_back(TimedTurn([&] { Call(*setup.tls, kPlain); }, calls) / base);
    base = TimedTurn([&] { raw(rawTcp, kNested); }, calls / 2);
    tcpNested.push_back(TimedTurn([&] { Call(*setup.tcp, kNested); }, calls / 2) / base);
    base = TimedTurn([&] { raw(rawTls, kNested); }, calls / 2);
    tlsNested.push_back(TimedTurn([&] { Call(*setup.tls, kNested); }, calls / 2) / base);
    base = RateTurn(*setup.tcp, 1, calls);
    tcpParallel.push_back(RateTurn(*setup.tcp, 8, calls) / base);
    base = RateTurn(*setup.tls, 1, calls);
    tlsParallel.push_back(RateTurn(*setup.tls, 8, calls) / base);
    if (rawParallel) {
      ParallelFigures raw8 = ParallelTurn(kParallel, calls, [&](int t) { RawCall(*rawTcps[static_cast<std::size_t>(t)]); });
      tcpWide.Add(ParallelTurn(kParallel, calls, [&](int) { Call(*setup.tcp, kPlain); }), raw8);
      raw8 = ParallelTurn(kParallel, calls, [&](int t) { RawCall(*rawTlss[static_cast<std::size_t>(t)]); });
      tlsWide.Add(ParallelTurn(kParallel, calls, [&](int) { Call(*setup.tls, kPlain); }), raw8);
    }
    base = TimedTurn(handshake, std::max(1, calls / 30));
    connects.push_back(TimedTurn(connect, std::max(1, calls / 30)) / base);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(tlsFd);
  close(tcpFd);
  close(busyFd);
  std::printf("\nPaired ratios (median of neighbouring turns, the machine's drift cancelled; targets in brackets):\n");
  PrintPaired("call over tcp: / raw TCP round trip [<= 1.3]", tcp);
  PrintPaired("call over tls: / raw TLS round trip [<= 1.3]", tls);
  PrintPaired("nested call over tcp: / raw TCP nested [<= 1.3]", tcpNested);
  PrintPaired("nested call over tls: / raw TLS nested [<= 1.3]", tlsNested);
  PrintPaired("tcp: calls per second, 8 threads / 1 thread", tcpParallel);
  PrintPaired("tls: calls per second, 8 threads / 1 thread [>= 3]", tlsParallel);
  PrintPaired("runtime connect over tls: / OpenSSL handshake alone", connects);
  PrintPaired("call over tcp: / busy-poll raw TCP round trip", tcpBusy);
  PrintPaired("tcp: 8 threads through one connection / raw TCP with 8 sockets [>= 0.8]", tcpWide.rate);
  PrintPaired("tls: 8 threads through one connection / raw TLS with 8 sockets [>= 0.8]", tlsWide.rate);
  PrintPaired("CPU per call, tcp: 8 threads / raw TCP 8 sockets [<= 1.5]", tcpWide.cpu);
  PrintPaired("CPU per call, tls: 8 threads / raw TLS 8 sockets [<= 1.5]", tlsWide.cpu);
  std::printf("\nThe 8-thread turns (medians; both processes' processor time):\n");
  PrintRates("tcp: 8 threads through one connection", tcpWide.rates, tcpWide.cpus);
  PrintRates("raw TCP with 8 sockets", tcpWide.rawRates, tcpWide.rawCpus);
  PrintRates("tls: 8 threads through one connection", tlsWide.rates, tlsWide.cpus);
  PrintRates("raw TLS with 8 sockets", tlsWide.rawRates, tlsWide.rawCpus);
  std::printf("\nContext switches per call (medians of the turns):\n");
  PrintSwitches("tcp: 8 threads through one connection", tcpWide.clientSwitches, tcpWide.serverSwitches);
  PrintSwitches("raw TCP with 8 sockets", tcpWide.rawClientSwitches, tcpWide.rawServerSwitches);
  PrintSwitches("tls: 8 threads through one connection", tlsWide.clientSwitches, tlsWide.serverSwitches);
  PrintSwitches("raw TLS with 8 sockets", tlsWide.rawClientSwitches, tlsWide.rawServerSwitches);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.pairs = 30;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (!TakeOption(argv[i], options)) argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  SetSpinTime(options.spinMicroseconds);
  Setup& setup = TheSetup();
  char pattern[] = "/tmp/netbench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  setup.certificates = pattern;
  if (std::system((std::string(MAKE_TEST_CERTS) + " " + setup.certificates + " >/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "scripts/make-test-certs failed\n");
    return 1;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  Listeners listeners{ListenTcp(Loopback(), deadline), ListenTcp(Loopback(), deadline), ListenTcp(Loopback(), deadline),
                      ListenTcp(Loopback(), deadline), ListenTcp(Loopback(), deadline)};
  for (TcpListener* each :
       {&listeners.tcp, &listeners.tls, &listeners.tcpConnect, &listeners.tlsConnect, &listeners.tcpBusy}) {
    Blocking(each->socket.Get());
  }
  setup.tcpBusyPort = listeners.tcpBusy.port;
  setup.tcpPort = listeners.tcp.port;
  setup.tlsPort = listeners.tls.port;
  setup.tcpConnectPort = listeners.tcpConnect.port;
  setup.tlsConnectPort = listeners.tlsConnect.port;
  const auto serverContext = TlsContext::Make(TlsRole::kServer, SettingsFor("server"));
  setup.client = TlsContext::Make(TlsRole::kClient, SettingsFor("client"));
  int ports[2];
  if (pipe(ports) != 0) return 1;
  setup.server = fork();
  if (setup.server == 0) {
    close(ports[0]);
    ServeRuntime(SettingsFor("server"), ports[1]);
    Serve(listeners, serverContext);
  }
  close(ports[1]);
  {
    char text[64] = {};
    std::size_t have = 0;
    while (have + 1 < sizeof text) {
      const ssize_t got = read(ports[0], text + have, sizeof text - 1 - have);
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    close(ports[0]);
    unsigned tcp = 0, tls = 0;
    if (std::sscanf(text, "%u %u", &tcp, &tls) != 2) {
      std::fprintf(stderr, "the server process's runtime did not come up\n");
      kill(setup.server, SIGKILL);
      return 1;
    }
    setup.runtimeTcp = "tcp:127.0.0.1:" + std::to_string(tcp);
    setup.runtimeTls = "tls:127.0.0.1:" + std::to_string(tls);
  }
  SetTlsSettings(SettingsFor("client"));
  setup.connector = std::make_shared<BenchConnector>();
  try {
    setup.tcp = setup.connector->ConnectImpl(kComponent, setup.runtimeTcp, kModules);
    setup.tls = setup.connector->ConnectImpl(kComponent, setup.runtimeTls, kModules);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cannot reach the runtime's server: %s\n", error.what());
    kill(setup.server, SIGKILL);
    return 1;
  }
  for (const auto& connection : {setup.tcp, setup.tls}) {
    setup.callbacks.push_back(connection->GetOrCreateStub(&setup.callbackObject, "BenchCallback", MakeStub()));
  }
  {
    int fd = -1;
    SSL* ssl = ConnectSsl(setup.tlsPort, fd);
    if (ssl != nullptr) {
      setup.cipher = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
      SSL_free(ssl);
      close(fd);
    }
  }
  std::printf("TLS: %s, certificates both ways (EC P-256)\n", setup.cipher.c_str());
  for (int t = 0; t < kParallel; ++t) {
    const int fd = ConnectTo(setup.tcpPort);
    Blocking(fd);
    setup.rawTcp.push_back(fd);
    int tlsFd = -1;
    if (SSL* ssl = ConnectSsl(setup.tlsPort, tlsFd)) {
      setup.rawTls.push_back(ssl);
      setup.rawTlsFds.push_back(tlsFd);
    }
  }
  RatioReporter reporter({"items_per_second", "wire_bytes_per_call", "client_cpu_us", "server_cpu_us"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (same run):\n");
  PrintRatio("raw TLS round trip / raw TCP round trip", reporter.times["TlsRawRoundTrip/real_time"],
             reporter.times["TcpRawRoundTrip/real_time"]);
  PrintRatio("raw TLS nested / raw TCP nested", reporter.times["TlsRawNestedRoundTrip/real_time"],
             reporter.times["TcpRawNestedRoundTrip/real_time"]);
  PrintRatio("TlsChannel round trip / raw TLS round trip", reporter.times["TlsChannelRoundTrip/real_time"],
             reporter.times["TlsRawRoundTrip/real_time"]);
  PrintRatio("TLS connect / TCP connect", reporter.times["TlsConnect/real_time"], reporter.times["TcpConnect/real_time"]);
  std::printf("\nThe runtime against the baselines (same run; targets in brackets):\n");
  auto& times = reporter.times;
  auto& counters = reporter.counters;
  PrintRatio("call over tcp: / raw TCP round trip [<= 1.3]", times["CallRoundTrip/tls:0/real_time"],
             times["TcpRawRoundTrip/real_time"]);
  PrintRatio("call over tls: / raw TLS round trip [<= 1.3]", times["CallRoundTrip/tls:1/real_time"],
             times["TlsRawRoundTrip/real_time"]);
  PrintRatio("nested call over tcp: / raw TCP nested [<= 1.3]", times["NestedCallRoundTrip/tls:0/real_time"],
             times["TcpRawNestedRoundTrip/real_time"]);
  PrintRatio("nested call over tls: / raw TLS nested [<= 1.3]", times["NestedCallRoundTrip/tls:1/real_time"],
             times["TlsRawNestedRoundTrip/real_time"]);
  PrintRatio("tls: calls per second, 8 threads / 1 thread [>= 3]",
             counters["ParallelCalls/tls:1/real_time/threads:8 items_per_second"],
             counters["ParallelCalls/tls:1/real_time/threads:1 items_per_second"]);
  PrintRatio("tcp: calls per second, 8 threads / 1 thread",
             counters["ParallelCalls/tls:0/real_time/threads:8 items_per_second"],
             counters["ParallelCalls/tls:0/real_time/threads:1 items_per_second"]);
  PrintRatio("runtime connect over tls: / OpenSSL handshake alone", times["RuntimeConnect/tls:1/real_time"],
             times["TlsConnect/real_time"]);
  PrintRatio("bytes per call on the wire, tls: / tcp:", counters["CallRoundTrip/tls:1/real_time wire_bytes_per_call"],
             counters["CallRoundTrip/tls:0/real_time wire_bytes_per_call"]);
  PrintRatio("bytes per call on the wire, raw TLS / raw TCP", counters["TlsRawRoundTrip/real_time wire_bytes_per_call"],
             counters["TcpRawRoundTrip/real_time wire_bytes_per_call"]);
  PrintRatio("call over tcp: / busy-poll raw TCP round trip", times["CallRoundTrip/tls:0/real_time"],
             times["TcpBusyRawRoundTrip/real_time"]);
  PrintRatio("tcp: 8 threads through one connection / raw TCP with 8 sockets [>= 0.8]",
             counters["ParallelCalls/tls:0/real_time/threads:8 items_per_second"],
             counters["TcpRawParallel/real_time/threads:8 items_per_second"]);
  PrintRatio("tls: 8 threads through one connection / raw TLS with 8 sockets [>= 0.8]",
             counters["ParallelCalls/tls:1/real_time/threads:8 items_per_second"],
             counters["TlsRawParallel/real_time/threads:8 items_per_second"]);
  const auto cpuOf = [&](const std::string& run) {
    return counters[run + " client_cpu_us"] + counters[run + " server_cpu_us"];
  };
  PrintRatio("CPU per call, tcp: 8 threads / raw TCP 8 sockets [<= 1.5]", cpuOf("ParallelCalls/tls:0/real_time/threads:8"),
             cpuOf("TcpRawParallel/real_time/threads:8"));
  PrintRatio("CPU per call, tls: 8 threads / raw TLS 8 sockets [<= 1.5]", cpuOf("ParallelCalls/tls:1/real_time/threads:8"),
             cpuOf("TlsRawParallel/real_time/threads:8"));
  if (options.pairs > 0) RunPairedRatios(options.pairs, options.pairCalls);
  for (std::size_t t = 0; t < setup.rawTls.size(); ++t) {
    SSL_shutdown(setup.rawTls[t]);
    SSL_free(setup.rawTls[t]);
    close(setup.rawTlsFds[t]);
  }
  for (const int fd : setup.rawTcp) close(fd);
  setup.callbacks.clear();
  setup.tcp.reset();
  setup.tls.reset();
  kill(setup.server, SIGKILL);
  waitpid(setup.server, nullptr, 0);
  if (std::system(("rm -rf '" + setup.certificates + "'").c_str()) != 0) std::fprintf(stderr, "cannot remove the certificates\n");
  benchmark::Shutdown();
  return 0;
}
