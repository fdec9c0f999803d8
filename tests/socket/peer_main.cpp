// socket_peer: the other process of the socket tests.
//
//   socket_peer serve ADDRESS [SERVING_THREADS]
//       registers the test component at ADDRESS (empty: from the environment
//       or the default), prints "listening ADDRESS" for each address it
//       listens at (with the port it got for port 0), then "ready", prints
//       "connected" whenever a client is accepted and "blocked" whenever a
//       kBlock call starts, and serves until its standard input closes.
//   socket_peer hold ADDRESS COUNT
//       connects, makes the server hand it COUNT objects, prints "holding",
//       and keeps them until its standard input closes (or it is killed).
//   socket_peer call ADDRESS
//       connects, makes one call, prints "ok" or "error: WHAT".
//   socket_peer intrude PATH CHAIN MILLISECONDS
//       speaks the wire by hand: after its handshake, sends one kSleep
//       request of MILLISECONDS in call chain CHAIN (decimal), prints "sent",
//       then "answered" when its reply comes.
//   socket_peer idle ADDRESS COUNT
//       makes COUNT connections, one call on each, prints "idle", and keeps
//       them open without traffic until its standard input closes; for each
//       line it reads meanwhile it calls once more on every connection and
//       prints "answered N" (N: the connections that answered).
//
// SOCKET_PEER_SPIN_US, when set, is the peer's spin time in microseconds.
// SOCKET_PEER_SETTINGS, when set, holds more settings as "name=value"
// words: handshakes, handshakeTimeout, frameTimeout, writeTimeout (ms),
// replyBacklog (bytes), connectionsPerPeer, plainNetworkConnections, reportBurst,
// reportInterval (ms), liveness (ms), callDeadline (ms), idleThreadTimeout (ms), processServingThreads,
// processRequestBytes, allowUnencryptedNetwork (0 or 1), descriptors (the
// process's limit of open files), allowedPeerUsers and allowedPeerGroups
// (one id each; repeat the word for more), requireClientCertificate (0 or
// 1). CONDUIT_TLS_CERT, CONDUIT_TLS_KEY and
// CONDUIT_TLS_CA name its TLS files, as for every program on the runtime.
//
// Lines go to standard output, flushed at once; the tests read them.
#include "test_peer.h"

#include "support/raw_wire.h"

#include <sys/resource.h>
#include <unistd.h>

#include <sstream>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

using namespace socket_test;

// One write per line: several serving threads may speak at once, and the
// test reads whole lines.
void Say(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(1, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

// Until the test closes our standard input (or dies).
void WaitForStdinToClose() {
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
}

int Serve(const std::string& address, int servingThreads) {
  SocketSettings settings = GetSocketSettings();
  if (servingThreads > 0) settings.servingThreads = static_cast<unsigned>(servingThreads);
  SetSocketSettings(settings);
  const auto connector = std::make_shared<TestConnector>();
  connector->onBlock = [] { Say("blocked"); };
  connector->onReceive = [](const std::shared_ptr<ConnectionHandler>&) { Say("connected"); };
  connector->Register(address);
  // Where it listens (the port it got, for a network address with port 0).
  for (const std::string& at : ListeningAddresses(kComponent)) Say("listening " + at);
  Say("ready");
  WaitForStdinToClose();
  connector->UnregisterServerImpl();
  return 0;
}

int Hold(const std::string& address, int count) {
  const auto connector = std::make_shared<TestConnector>();
  const auto connection = connector->Connect(address);
  const int made = ReplyInt(connection->Send(Request(*connection, 0, kMakeHeld, {count}), true));
  Say("holding " + std::to_string(made));
  WaitForStdinToClose();
  return 0;
}

int Call(const std::string& address) {
  try {
    const auto connector = std::make_shared<TestConnector>();
    const auto connection = connector->Connect(address);
    ReplyBytes(connection->Send(Request(*connection, 0, kEcho, {}, "hello"), true));
    Say("ok");
    return 0;
  } catch (const std::exception& error) {
    Say(std::string("error: ") + error.what());
    return 1;
  }
}

int Idle(const std::string& address, int count) {
  const auto connector = std::make_shared<TestConnector>();
  std::vector<std::shared_ptr<ConnectionHandler>> connections;
  for (int i = 0; i < count; ++i) {
    connections.push_back(connector->Connect(address));
    ReplyBytes(connections.back()->Send(Request(*connections.back(), 0, kEcho, {}, "hello"), true));
  }
  Say("idle");
  for (std::string line; std::getline(std::cin, line);) {
    int answered = 0;
    for (const auto& connection : connections) {
      try {
        if (ReplyBytes(connection->Send(Request(*connection, 0, kEcho, {}, "again"), true)) == "again") ++answered;
      } catch (const std::exception&) {
      }
    }
    Say("answered " + std::to_string(answered));
  }
  return 0;
}

int Intrude(const std::string& path, std::uint64_t chain, int milliseconds) {
  using namespace test_support;
  RawSocket socket = RawSocket::Connect(path);
  if (!socket.Handshake(kComponent, kModules)) {
    Say("error: no handshake");
    return 1;
  }
  socket.Send(test_support::Frame(kRawRequest, 1, chain,
                                  RequestPayload(0, 0, std::string(1, static_cast<char>(kSleep)) + I32(milliseconds))));
  Say("sent");
  RawFrame answer;
  if (socket.Read(answer, std::chrono::seconds(30)) != ReadResult::kFrame) {
    Say("error: no answer");
    return 1;
  }
  Say("answered");
  return 0;
}

}  // namespace

void ApplySettingsFromEnvironment() {
  SocketSettings settings = GetSocketSettings();
  if (const char* spin = std::getenv("SOCKET_PEER_SPIN_US")) settings.spinTime = std::chrono::microseconds(std::atoi(spin));
  if (const char* words = std::getenv("SOCKET_PEER_SETTINGS")) {
    std::istringstream in(words);
    for (std::string word; in >> word;) {
      const auto equals = word.find('=');
      const std::string name = word.substr(0, equals);
      const long long value = std::atoll(word.c_str() + equals + 1);
      const std::chrono::milliseconds ms(value);
      if (name == "handshakes") settings.handshakes = static_cast<unsigned>(value);
      else if (name == "handshakeTimeout") settings.handshakeTimeout = ms;
      else if (name == "frameTimeout") settings.frameTimeout = ms;
      else if (name == "writeTimeout") settings.writeTimeout = ms;
      else if (name == "replyBacklog") settings.replyBacklog = static_cast<std::size_t>(value);
      else if (name == "connectionsPerPeer") settings.connectionsPerPeer = static_cast<unsigned>(value);
      else if (name == "plainNetworkConnections") settings.plainNetworkConnections = static_cast<unsigned>(value);
      else if (name == "reportBurst") settings.reportBurst = static_cast<unsigned>(value);
      else if (name == "reportInterval") settings.reportInterval = ms;
      else if (name == "liveness") settings.liveness = ms;
      else if (name == "callDeadline") settings.callDeadline = ms;
      else if (name == "idleThreadTimeout") settings.idleThreadTimeout = ms;
      else if (name == "processServingThreads") settings.processServingThreads = static_cast<unsigned>(value);
      else if (name == "processRequestBytes") settings.processRequestBytes = static_cast<std::size_t>(value);
      else if (name == "allowUnencryptedNetwork") settings.allowUnencryptedNetwork = value != 0;
      else if (name == "allowedPeerUsers") settings.allowedPeerUsers.push_back(static_cast<unsigned>(value));
      else if (name == "allowedPeerGroups") settings.allowedPeerGroups.push_back(static_cast<unsigned>(value));
      else if (name == "requireClientCertificate") {
        TlsSettings tls = GetTlsSettings();
        tls.requireClientCertificate = value != 0;
        SetTlsSettings(tls);
      }
      else if (name == "descriptors") {
        const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
        setrlimit(RLIMIT_NOFILE, &limit);
      } else {
        std::cerr << "socket_peer: unknown setting " << name << "\n";
        std::exit(2);
      }
    }
  }
  SetSocketSettings(settings);
}

int main(int argc, char** argv) {
  ApplySettingsFromEnvironment();
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string address = argc > 2 ? argv[2] : "";
  try {
    if (mode == "serve") return Serve(address, argc > 3 ? std::atoi(argv[3]) : 0);
    if (mode == "hold" && argc > 3) return Hold(address, std::atoi(argv[3]));
    if (mode == "call") return Call(address);
    if (mode == "idle" && argc > 3) return Idle(address, std::atoi(argv[3]));
    if (mode == "intrude" && argc > 4) return Intrude(address, std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]));
  } catch (const std::exception& error) {
    Say(std::string("error: ") + error.what());
    return 1;
  }
  std::cerr << "usage: socket_peer serve|hold|call|idle ADDRESS [...]\n";
  return 2;
}
