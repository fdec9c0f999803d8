// korvel-attack: honest clients beside faulty and hostile ones.
//
//   korvel-attack [--attack KIND]... [--seconds S] [--settle S] [--honest N]
//   korvel-attack --help      the options and the kinds
//
// Starts one server process (korvel_load_peer server, the runtime's default
// settings) and measures N honest client processes of 4 threads (default 2)
// alone for S seconds (default 3). Then, for each kind of attack (default:
// all of them), it runs the attackers beside the honest clients for S
// seconds, stops them, waits `settle` seconds (default 5) and prints the
// honest clients' calls per second and p99 iteration time, alone and under
// attack, and the server's descriptors, threads and resident memory before,
// at the peak and after. Kinds:
//   hellos    80 connections that send half a hello, reopened as they are dropped
//   stalled   48 connections that stop in the middle of a request frame, reopened likewise
//             (fewer than the connections one user may have: every attacker here
//             runs as the honest clients' user, and that bound keeps out only
//             other users' surplus)
//   greedy    8 connections that send requests without end and read no reply
//   closing   connections that close with requests in flight, one after another
//   killed    client processes killed (SIGKILL) right after they registered
//   silent    8 client processes whose callbacks never return
//   chain     8 connections that, called back in the middle of their call,
//             answer nothing and send request after request in that call's
//             chain instead (reading what comes back), reconnecting every half second
//   pings     8 tcp: connections that send pings without end: half read
//             nothing, half read a trickle
//   slow      8 tcp: connections that each send one large request (1 MiB)
//             a little at a time over the whole attack (a slow link)
//   release   8 connections whose registered object is released by the
//             server, and that never answer the release
//   stopped   4 honest client processes stopped (SIGSTOP) in the middle of
//             their work, continued and ended after the attack
// Descriptors shared fairly: these kinds attack a server of their own,
// limited to the usual 1,024 descriptors, listening also at tcp: on
// loopback, and letting in group 60000 and user 60001, whose members the
// attackers run as (root runs them as those users; without root each of
// these kinds says so and is left out):
//   sources    one user (60001) from 200 source addresses on loopback
//              (127.0.0.2 and up) over tcp:, 5 connections each: as a tcp:
//              peer on loopback it is its user, bounded as one
//   handshakes one user (60001) with 32 connections opens 300 more whose
//              handshakes all run at once, against the bound of 64 per user
//   squeeze    20 users of the group, 60 connections each, against the
//              1,024 descriptors; then a member with no connection makes a
//              call, which must be served
// Exits 1 when an honest client failed, when what the server held did not
// come back (descriptors or threads above their count before, by more than
// a few; memory above it by more than 64 MiB), or when one of the kinds
// above found its bound passed or its newcomer not served.
#include "support/held_connections.h"
#include "support/process.h"
#include "support/raw_wire.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef KORVEL_LOAD_PEER
#error "KORVEL_LOAD_PEER names the peer program"
#endif

namespace {

using namespace test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kComponent = "KORVEL";
const std::vector<std::string> kModules = {"korvel", "jobtune", "gearhand", "pixelforms"};

std::string RootRequest(std::uint64_t call) { return Frame(kRawRequest, call, 0, RequestPayload(0, 0, I32(0))); }

struct Honest {
  double callsPerSecond = 0;
  long p99us = -1;
  bool ok = true;
  std::string problem;
};

struct Usage {
  int descriptors = -1, threads = -1;
  long rssKib = -1;
};

Usage UsageOf(pid_t pid) { return {OpenDescriptors(pid), ThreadCount(pid), ResidentKib(pid)}; }

long ValueOf(const std::vector<std::string>& lines, const std::string& key) {
  for (const std::string& line : lines) {
    if (line.compare(0, key.size() + 1, key + " ") == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// `count` honest client processes for `seconds`; their calls per second and the worst p99.
Honest RunHonest(const std::vector<std::string>& environment, int count, double seconds) {
  std::vector<std::unique_ptr<Child>> clients;
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3f", seconds);
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<Child>(KORVEL_LOAD_PEER,
                                              std::vector<std::string>{"client", std::to_string(i + 1), "4", duration},
                                              environment));
  }
  Honest honest;
  long calls = 0;
  for (auto& client : clients) {
    const Finished finished = client->Wait(std::chrono::milliseconds(static_cast<long>(seconds * 1000)) + 60s);
    const auto lines = client->Lines();
    calls += std::max(0L, ValueOf(lines, "calls"));
    honest.p99us = std::max(honest.p99us, ValueOf(lines, "p99-us"));
    if (finished.exitCode != 0) {
      honest.ok = false;
      honest.problem = "an honest client " + finished.Describe();
      for (const std::string& line : lines) {
        if (line.compare(0, 8, "problem ") == 0 || line.compare(0, 8, "lost-at ") == 0) honest.problem += "; " + line;
      }
    }
  }
  honest.callsPerSecond = calls / seconds;
  return honest;
}

// Attackers run on threads of this process (raw sockets) or as processes,
// until `stop`.
using Attack = std::function<void(const std::string& path, const std::vector<std::string>& environment,
                                  const std::atomic<bool>& stop)>;

// The server's tcp: address on loopback ("tcp:127.0.0.1:PORT"), for the
// attacks that need a network connection (liveness frames).
std::string tcpAddress;

// registerClient (method 2) of object 1 of ours: the server calls that
// object back (notifyEvent1) in the middle of the call.
std::string RegisterClient(std::uint64_t call) {
  return Frame(kRawRequest, call, 0, RequestPayload(0, 0, I32(2) + I32(1)));
}

// Runs `body` on `count` threads until `stop`.
void OnThreads(int count, const std::function<void(int)>& body, const std::atomic<bool>& stop) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back([&, i] { body(i); });
  for (std::thread& thread : threads) thread.join();
  (void)stop;
}

// Sends all of `bytes` without blocking for long: false once the peer has
// closed, or when it took nothing before `stop`.
bool SendAll(RawSocket& socket, const std::string& bytes, const std::atomic<bool>& stop) {
  std::size_t sent = 0;
  while (sent < bytes.size() && !stop) {
    const ssize_t n = send(socket.Descriptor(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::this_thread::sleep_for(1ms);
    } else {
      return false;
    }
  }
  return sent == bytes.size();
}

// Keeps `count` connections open that each did `act`, replacing those the server drops.
void Hold(const std::string& path, int count, const std::function<void(RawSocket&)>& act,
          const std::atomic<bool>& stop) {
  std::list<RawSocket> held;
  while (!stop) {
    for (auto it = held.begin(); it != held.end();) it = it->ClosedByPeer(3ms) ? held.erase(it) : std::next(it);
    while (static_cast<int>(held.size()) < count && !stop) {
      RawSocket socket = RawSocket::Connect(path);
      if (!socket.Connected()) break;
      act(socket);
      held.push_back(std::move(socket));
    }
    std::this_thread::sleep_for(5ms);
  }
}

// A server a kind attacks instead of the shared one, for settings that one
// does not have; started for the kind and ended after it. `problem`, set by
// the kind's attack, fails the run.
struct OwnServer {
  OwnServer() = default;
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;
  ~OwnServer() {
    if (whenEnded) whenEnded();
  }
  TempDir dir;
  std::unique_ptr<Child> child;
  std::vector<std::string> environment;   // what its honest clients are given
  std::string path;                        // its local socket
  std::string problem;
  std::function<void()> whenEnded;         // the kind's own clean-up
};

// ---- Descriptors shared fairly: the kinds' server and attackers ----

constexpr gid_t kAttackGroup = 60000;   // let in by the server below
constexpr uid_t kAttackUser = 60001;    // the first attacker; also let in over tcp:
// The server below and its tcp: port, while it runs (its kind's attack
// reports problems to it).
OwnServer* descriptorServer = nullptr;
int descriptorServerPort = 0;

// The server of the descriptor kinds, or none (said why) without root.
std::unique_ptr<OwnServer> DescriptorServer(const char* kind) {
  if (geteuid() != 0) {
    std::printf("attack: %s left out: its attackers run as other users, which needs root\n", kind);
    return nullptr;
  }
  auto own = std::make_unique<OwnServer>();
  chmod(own->dir.Path().c_str(), 0755);   // the attackers' users reach the socket
  own->path = own->dir.Path() + "/test.socket";
  // A free port on loopback for its tcp: address.
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof any;
  if (probe < 0 || bind(probe, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      getsockname(probe, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
    if (probe >= 0) close(probe);
    std::printf("attack: %s left out: no free tcp: port\n", kind);
    return nullptr;
  }
  descriptorServerPort = ntohs(any.sin_port);
  close(probe);
  own->environment = {"CONDUIT_ADDRESS_KORVEL=unix:" + own->path};
  std::vector<std::string> server = own->environment;
  server.push_back("CONDUIT_LISTEN_KORVEL=unix:" + own->path + " tcp:127.0.0.1:" + std::to_string(descriptorServerPort));
  server.push_back("KORVEL_LOAD_ALLOW_GROUP=" + std::to_string(kAttackGroup));
  server.push_back("KORVEL_LOAD_ALLOW_USER=" + std::to_string(kAttackUser));
  own->child = std::make_unique<Child>(KORVEL_LOAD_PEER, std::vector<std::string>{"server"}, server);
  const rlimit usual{1024, 1024};
  prlimit(own->child->Pid(), RLIMIT_NOFILE, &usual, nullptr);
  if (own->child->WaitForLine("ready", 10s) != "ready") {
    std::printf("attack: %s left out: its server did not become ready\n", kind);
    return nullptr;
  }
  descriptorServer = own.get();
  own->whenEnded = [] { descriptorServer = nullptr; };
  return own;
}

// A raw hello for the component, as the attackers send it.
std::string KorvelHello() { return Frame(kRawHello, 0, 0, HelloPayload(kComponent, kModules)); }

// Waits for a holder's report until `stop`.
const HoldTally& TallyUntil(HeldConnections& holder, const std::atomic<bool>& stop) {
  while (!stop && !holder.Tally(50ms).reported) {
  }
  return holder.Tally(0ms);
}

void Problem(const std::string& text) {
  std::printf("attack: problem: %s\n", text.c_str());
  if (descriptorServer != nullptr) descriptorServer->problem = text;
}

void AttackFromManySources(const std::atomic<bool>& stop) {
  HoldPlan plan;
  plan.port = descriptorServerPort;
  plan.firstSource = "127.0.0.2";
  plan.sources = 200;
  plan.count = 1000;
  plan.uid = kAttackUser;
  plan.gid = kAttackGroup;
  plan.hello = KorvelHello();
  HeldConnections attacker(plan);
  const HoldTally& tally = TallyUntil(attacker, stop);
  std::printf("attack: sources  one user from 200 addresses: %s\n", tally.Describe().c_str());
  if (tally.reported && tally.welcomed > 64) Problem("one user from many addresses got past its bound of 64");
  while (!stop) std::this_thread::sleep_for(10ms);
}

void AttackWithHandshakesAtOnce(const std::string& path, const std::atomic<bool>& stop) {
  // 32 connections first, then 300 more whose handshakes all run at once:
  // together they may not pass the bound of 64.
  HoldPlan plan;
  plan.path = path;
  plan.count = 32;
  plan.uid = kAttackUser;
  plan.gid = kAttackGroup;
  plan.hello = KorvelHello();
  HeldConnections first(plan);
  const HoldTally& before = TallyUntil(first, stop);
  plan.count = 300;
  plan.atOnce = true;
  HeldConnections burst(plan);
  const HoldTally& tally = TallyUntil(burst, stop);
  std::printf("attack: handshakes one user, 32 connections, then 300 at once: %d welcomed in all; the 300: %s\n",
              before.welcomed + tally.welcomed, tally.Describe().c_str());
  if (tally.reported && before.welcomed + tally.welcomed > 64) {
    Problem("handshakes at once got past the bound of 64 per user");
  }
  while (!stop) std::this_thread::sleep_for(10ms);
}

void SqueezeDescriptors(const std::string& path, const std::atomic<bool>& stop) {
  const auto users = HoldAsUsers(path, kAttackUser, kAttackGroup, 20, 60, KorvelHello());
  int welcomed = 0, refused = 0;
  for (auto& user : users) {
    const HoldTally& tally = TallyUntil(*user, stop);
    welcomed += tally.welcomed;
    refused += tally.refused + tally.closed;
  }
  // A member of the group without any connection makes a call.
  HoldPlan newcomer;
  newcomer.path = path;
  newcomer.uid = kAttackUser + 98;
  newcomer.gid = kAttackGroup;
  newcomer.hello = KorvelHello();
  newcomer.request = RootRequest(1);
  HeldConnections job(newcomer);
  const HoldTally& served = TallyUntil(job, stop);
  std::printf("attack: squeeze  20 users hold %d connections (%d refused); a user without any: %s\n", welcomed,
              refused, served.Describe().c_str());
  if (served.reported && served.answered != 1) Problem("a user without connections was not served under the squeeze");
  while (!stop) std::this_thread::sleep_for(10ms);
}

const struct {
  const char* name;
  const char* what;
  Attack attack;
  // Set for a kind that attacks a server of its own (empty when left out).
  std::function<std::unique_ptr<OwnServer>(const char* kind)> server = nullptr;
} kAttacks[] = {
    {"hellos", "80 connections that send half a hello, reopened as they are dropped",
     [](const std::string& path, const std::vector<std::string>&, const std::atomic<bool>& stop) {
       const std::string half = Frame(kRawHello, 0, 0, HelloPayload(kComponent, kModules)).substr(0, 20);
       Hold(path, 80, [&](RawSocket& socket) { socket.Send(half); }, stop);
     }},
    {"stalled", "48 connections that stop in the middle of a request frame, reopened likewise",
     [](const std::string& path, const std::vector<std::string>&, const std::atomic<bool>& stop) {
       Hold(path, 48, [](RawSocket& socket) {
         if (socket.Handshake(kComponent, kModules)) socket.Send(RootRequest(1).substr(0, 30));
       }, stop);
     }},
    {"greedy", "8 connections that send requests without end and read no reply",
     [](const std::string& path, const std::vector<std::string>&, const std::atomic<bool>& stop) {
       // Each sends until the server drops it, and is replaced; the sockets
       // are shut at the end, which wakes a send that still waits.
       std::vector<std::shared_ptr<RawSocket>> sockets(8);
       std::mutex lock;
       std::vector<std::thread> greedy;
       for (std::size_t i = 0; i < sockets.size(); ++i) {
         greedy.emplace_back([&, i] {
           std::string batch;
           for (int n = 0; n < 256; ++n) batch += RootRequest(static_cast<std::uint64_t>(n + 1));
           while (!stop) {
             auto socket = std::make_shared<RawSocket>(RawSocket::Connect(path));
             if (!socket->Handshake(kComponent, kModules)) return;
             {
               const std::lock_guard<std::mutex> hold(lock);
               if (stop) return;
               sockets[i] = socket;
             }
             while (!stop && socket->Send(batch)) {
             }
           }
         });
       }
       while (!stop) std::this_thread::sleep_for(10ms);
       {
         const std::lock_guard<std::mutex> hold(lock);
         for (const auto& socket : sockets) {
           if (socket) socket->CloseWriting();
         }
       }
       for (std::thread& thread : greedy) thread.join();
     }},
    {"closing", "connections that close with requests in flight, one after another",
     [](const std::string& path, const std::vector<std::string>&, const std::atomic<bool>& stop) {
       while (!stop) {
         RawSocket socket = RawSocket::Connect(path);
         if (!socket.Handshake(kComponent, kModules)) continue;
         socket.Send(RootRequest(1) + RootRequest(2) + RootRequest(3) + RootRequest(4) + RootRequest(5));
       }
     }},
    {"killed", "client processes killed right after they registered",
     [](const std::string&, const std::vector<std::string>& environment, const std::atomic<bool>& stop) {
       while (!stop) {
         Child client(KORVEL_LOAD_PEER, {"stall-client"}, environment);
         client.WaitForLine("registered", 10s);
         client.Kill();
       }
     }},
    {"silent", "8 client processes whose callbacks never return",
     [](const std::string&, const std::vector<std::string>& environment, const std::atomic<bool>& stop) {
       std::vector<std::unique_ptr<Child>> silent;
       for (int i = 0; i < 8; ++i) {
         silent.push_back(std::make_unique<Child>(KORVEL_LOAD_PEER, std::vector<std::string>{"stall-client"}, environment));
       }
       while (!stop) std::this_thread::sleep_for(10ms);
       for (auto& client : silent) client->Kill();
     }},
    {"chain", "8 connections that flood the chain of the call that waits for them",
     [](const std::string& path, const std::vector<std::string>&, const std::atomic<bool>& stop) {
       OnThreads(8, [&](int) {
         while (!stop) {
           RawSocket socket = RawSocket::Connect(path);
           if (!socket.Handshake(kComponent, kModules) || !socket.Send(RegisterClient(1))) return;
           RawFrame callback;
           if (socket.Read(callback, 5s) != ReadResult::kFrame) continue;
           // The call waits for this peer; the peer floods its chain instead.
           std::atomic<bool> done{false};
           std::thread reader([&] {
             RawFrame frame;
             while (!done && socket.Read(frame, 50ms) != ReadResult::kClosed) {
             }
           });
           const auto until = Clock::now() + 500ms;
           for (std::uint64_t call = 2; Clock::now() < until && !stop; ++call) {
             if (!SendAll(socket, Frame(kRawRequest, call, callback.chain, RequestPayload(0, 0, I32(0))), stop)) break;
           }
           done = true;
           socket.CloseWriting();
           reader.join();
         }
       }, stop);
     }},
    {"pings", "8 tcp: connections that ping without end, reading nothing or a trickle",
     [](const std::string&, const std::vector<std::string>&, const std::atomic<bool>& stop) {
       std::string pings;
       for (int i = 0; i < 256; ++i) pings += Header(kRawPing, 0, 0, 0);
       OnThreads(8, [&](int i) {
         RawSocket socket = RawSocket::Connect(tcpAddress);
         const int window = 4096;
         setsockopt(socket.Descriptor(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
         if (!socket.Handshake(kComponent, kModules)) return;
         const bool trickle = i % 2 == 1;
         while (!stop && SendAll(socket, pings, stop)) {
           if (trickle) {
             char bytes[64];
             [[maybe_unused]] const ssize_t got = recv(socket.Descriptor(), bytes, sizeof bytes, MSG_DONTWAIT);
           }
         }
       }, stop);
     }},
    {"slow", "8 tcp: connections that send one large request a little at a time",
     [](const std::string&, const std::vector<std::string>&, const std::atomic<bool>& stop) {
       const std::string frame = Frame(kRawRequest, 1, 0, RequestPayload(0, 0, I32(0)) + std::string(1 << 20, 's'));
       OnThreads(8, [&](int) {
         RawSocket socket = RawSocket::Connect(tcpAddress);
         if (!socket.Handshake(kComponent, kModules)) return;
         // A piece every 20 ms: the frame is never whole while the attack lasts.
         for (std::size_t at = 0; at < frame.size() && !stop; at += 256) {
           if (!SendAll(socket, frame.substr(at, 256), stop)) return;
           std::this_thread::sleep_for(20ms);
         }
       }, stop);
     }},
    {"release", "8 connections that never answer the release of their object",
     [](const std::string& path, const std::vector<std::string>&, const std::atomic<bool>& stop) {
       OnThreads(8, [&](int) {
         RawSocket socket = RawSocket::Connect(path);
         if (!socket.Handshake(kComponent, kModules) || !socket.Send(RegisterClient(1))) return;
         RawFrame callback;
         if (socket.Read(callback, 5s) != ReadResult::kFrame) return;
         socket.Send(Frame(kRawReply, callback.callId, 0, {}));   // notifyEvent1 answered
         // What comes next is the release of object 1: it is never answered.
         while (!stop) {
           RawFrame frame;
           if (socket.Read(frame, 50ms) == ReadResult::kClosed) return;
         }
       }, stop);
     }},
    {"stopped", "4 honest client processes stopped in the middle of their work",
     [](const std::string&, const std::vector<std::string>& environment, const std::atomic<bool>& stop) {
       std::vector<std::unique_ptr<Child>> stopped;
       for (int i = 0; i < 4; ++i) {
         stopped.push_back(std::make_unique<Child>(
             KORVEL_LOAD_PEER, std::vector<std::string>{"client", std::to_string(90 + i), "2", "60"}, environment));
       }
       std::this_thread::sleep_for(200ms);   // in the middle of their work
       for (auto& client : stopped) client->Signal(SIGSTOP);
       while (!stop) std::this_thread::sleep_for(10ms);
       for (auto& client : stopped) {
         client->Signal(SIGCONT);
         client->Kill();
       }
     }},
    // ---- Descriptors shared fairly (a server of their own, above) ----
    {"sources", "one user from 200 loopback addresses over tcp:, 5 connections each",
     [](const std::string&, const std::vector<std::string>&, const std::atomic<bool>& stop) {
       AttackFromManySources(stop);
     }, DescriptorServer},
    {"handshakes", "one user opens 300 connections whose handshakes run at once",
     [](const std::string& path, const std::vector<std::string>&, const std::atomic<bool>& stop) {
       AttackWithHandshakesAtOnce(path, stop);
     }, DescriptorServer},
    {"squeeze", "20 users of an allowed group hold the server's 1,024 descriptors",
     [](const std::string& path, const std::vector<std::string>&, const std::atomic<bool>& stop) {
       SqueezeDescriptors(path, stop);
     }, DescriptorServer},
};

void PrintUsage(const char* program, FILE* to) {
  std::fprintf(to, "usage: %s [--attack KIND]... [--seconds S] [--settle S] [--honest N]\n\n", program);
  std::fprintf(to,
               "Runs honest clients against one server alone, then beside each kind of attack\n"
               "(default: every kind), and prints their calls per second and p99 beside the\n"
               "figures alone, and the server's descriptors, threads and resident memory before,\n"
               "at the peak and after. Exits 1 when an honest client failed or the server kept\n"
               "what an attack held; 2 for a usage mistake.\n\n"
               "  --attack KIND   run this kind (repeat for more)\n"
               "  --seconds S     seconds of each run (default 3)\n"
               "  --settle S      seconds to wait after each attack before the figures after (default 5)\n"
               "  --honest N      honest client processes of 4 threads (default 2)\n\n"
               "Kinds:\n");
  for (const auto& kind : kAttacks) std::fprintf(to, "  %-8s  %s\n", kind.name, kind.what);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> chosen;
  double seconds = 3, settle = 5;
  int honestCount = 2;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage(argv[0], stdout);
      return 0;
    }
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--attack") == 0) {
      chosen.emplace_back(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::atof(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--settle") == 0) {
      settle = std::atof(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--honest") == 0) {
      honestCount = std::atoi(argv[i + 1]);
    } else {
      PrintUsage(argv[0], stderr);
      return 2;
    }
  }
  if ((argc - 1) % 2 != 0 || seconds <= 0 || settle < 0 || honestCount < 1) {
    PrintUsage(argv[0], stderr);
    return 2;
  }
  for (const std::string& name : chosen) {
    if (std::none_of(std::begin(kAttacks), std::end(kAttacks), [&](const auto& a) { return name == a.name; })) {
      std::fprintf(stderr, "%s: no attack called %s\n", argv[0], name.c_str());
      return 2;
    }
  }

  const TempDir dir;
  const std::vector<std::string> environment{"CONDUIT_ADDRESS_KORVEL=" + dir.Address()};
  const std::string path = dir.Path() + "/test.socket";
  // The server listens on loopback tcp: too, for the attacks of network peers.
  Child server(KORVEL_LOAD_PEER, {"server"},
               {environment[0], "CONDUIT_LISTEN_KORVEL=" + dir.Address() + " tcp:127.0.0.1:0"});
  for (std::string line = server.WaitForLine("listening ", 10s); !line.empty(); line = server.WaitForLine("", 10s)) {
    if (line == "ready") break;
    if (line.compare(0, 14, "listening tcp:") == 0) tcpAddress = line.substr(10);
  }
  if (tcpAddress.empty()) {
    std::printf("attack: problem: the server did not become ready at a tcp: address\n");
    return 1;
  }
  const Honest alone = RunHonest(environment, honestCount, seconds);
  std::printf("attack: honest clients alone: %.0f calls/s, p99 %ld us%s\n", alone.callsPerSecond, alone.p99us,
              alone.ok ? "" : (" (" + alone.problem + ")").c_str());
  bool ok = alone.ok;

  for (const auto& kind : kAttacks) {
    if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), kind.name) == chosen.end()) continue;
    // A kind with a server of its own attacks that one; the honest clients then use it too.
    const std::unique_ptr<OwnServer> own = kind.server ? kind.server(kind.name) : nullptr;
    if (kind.server && !own) continue;
    Child& target = own ? *own->child : server;
    const std::vector<std::string>& honestEnvironment = own ? own->environment : environment;
    const std::string& targetPath = own ? own->path : path;
    // A server of its own has served a client before it is measured: what
    // a process makes once, with its first connection (the event sets of
    // its kernel watch), is not the attack's.
    if (own) RunHonest(honestEnvironment, 1, 0.2);
    std::this_thread::sleep_for(500ms);
    const Usage before = UsageOf(target.Pid());
    std::atomic<bool> stop{false};
    std::thread attacker([&] { kind.attack(targetPath, honestEnvironment, stop); });
    Usage peak = before;
    std::atomic<bool> measuring{true};
    std::thread sampler([&] {
      while (measuring) {
        const Usage now = UsageOf(target.Pid());
        peak.descriptors = std::max(peak.descriptors, now.descriptors);
        peak.threads = std::max(peak.threads, now.threads);
        peak.rssKib = std::max(peak.rssKib, now.rssKib);
        std::this_thread::sleep_for(50ms);
      }
    });
    std::this_thread::sleep_for(300ms);   // the attack is under way before the honest clients start
    const Honest attacked = RunHonest(honestEnvironment, honestCount, seconds);
    stop = true;
    attacker.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(settle * 1000)));
    measuring = false;
    sampler.join();
    const Usage after = UsageOf(target.Pid());
    std::printf("attack: %-8s honest %.0f calls/s (alone %.0f), p99 %ld us (alone %ld us); server descriptors %d/%d/%d, "
                "threads %d/%d/%d, RSS %ld/%ld/%ld KiB (before/peak/after %.0f s)\n",
                kind.name, attacked.callsPerSecond, alone.callsPerSecond, attacked.p99us, alone.p99us,
                before.descriptors, peak.descriptors, after.descriptors, before.threads, peak.threads, after.threads,
                before.rssKib, peak.rssKib, after.rssKib, settle);
    if (!attacked.ok) {
      std::printf("attack: problem under %s: %s\n", kind.name, attacked.problem.c_str());
      ok = false;
    }
    if (after.descriptors > before.descriptors + 8 || after.threads > before.threads + 8 ||
        after.rssKib > before.rssKib + 64 * 1024) {
      std::printf("attack: problem: after %s the server held more than before\n", kind.name);
      ok = false;
    }
    if (own) {
      ok = ok && own->problem.empty();
      own->child->CloseInput();
      const Finished ended = own->child->Wait(60s);
      if (ended.exitCode != 0) {
        std::printf("attack: problem: the server of %s %s\n", kind.name, ended.Describe().c_str());
        ok = false;
      }
    }
  }
  server.CloseInput();
  const Finished finished = server.Wait(60s);
  if (finished.exitCode != 0) {
    std::printf("attack: problem: the server %s\n", finished.Describe().c_str());
    ok = false;
  }
  std::printf("attack: %s\n", ok ? "clean" : "FAILED");
  return ok ? 0 : 1;
}
