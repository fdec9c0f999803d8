// The text forms of addresses, and TCP connect and listen at work on loopback.
#include "socket/address_text.h"
#include "socket/net_address.h"
#include "socket/tls_settings.h"

#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/settings.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace net_test {
namespace {

using namespace vemra::proglibs::conduit;
using namespace vemra::proglibs::conduit::detail;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using Clock = std::chrono::steady_clock;

struct Good {
  std::string text;
  Transport transport;
  std::string hostOrPath;
  HostKind kind;
  std::uint16_t port;
};

TEST(AddressText, ParsesEveryForm) {
  const std::vector<Good> cases = {
      {"unix:/run/printing/korvel.socket", Transport::kLocal, "/run/printing/korvel.socket", HostKind::kNone, 0},
      {"tcp:localhost:7300", Transport::kTcp, "localhost", HostKind::kName, 7300},
      {"tls:print-1.example.com:443", Transport::kTls, "print-1.example.com", HostKind::kName, 443},
      {"tls:127.0.0.1:0", Transport::kTls, "127.0.0.1", HostKind::kIpv4, 0},
      {"tcp:[::1]:65535", Transport::kTcp, "::1", HostKind::kIpv6, 65535},
      {"tls:[2001:db8::7]:7300", Transport::kTls, "2001:db8::7", HostKind::kIpv6, 7300},
      {"tls:[::ffff:192.0.2.1]:1", Transport::kTls, "::ffff:192.0.2.1", HostKind::kIpv6, 1},
      {"tls:10.200.0.1:00080", Transport::kTls, "10.200.0.1", HostKind::kIpv4, 80},
      {"tls:a:1", Transport::kTls, "a", HostKind::kName, 1},
      {"tls:" + std::string(63, 'x') + ".example:1", Transport::kTls, std::string(63, 'x') + ".example",
       HostKind::kName, 1},
  };
  for (const Good& good : cases) {
    SCOPED_TRACE(good.text);
    SocketAddress address;
    std::string why;
    ASSERT_TRUE(ParseAddressText(good.text, address, why)) << why;
    EXPECT_EQ(address.text, good.text);
    EXPECT_EQ(address.transport, good.transport);
    EXPECT_EQ(good.transport == Transport::kLocal ? address.path : address.host, good.hostOrPath);
    EXPECT_EQ(address.hostKind, good.kind);
    EXPECT_EQ(address.port, good.port);
  }
}

TEST(AddressText, RefusesMalformedAddressesWithTheirReason) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "not of the form"},
      {"/no/scheme", "not of the form"},
      {"TLS:host:1", "not of the form"},
      {"udp:host:1", "not of the form"},
      {"unix:relative", "not absolute"},
      {"unix:/dir/", "names a directory"},
      {"unix:/" + std::string(120, 'x'), "longer than a socket address"},
      {"tcp:host", "HOST:PORT"},
      {"tcp::80", "host is missing"},
      {"tcp:host:", "port"},
      {"tcp:host:65536", "port"},
      {"tcp:host:-1", "port"},
      {"tcp:host:+80", "port"},
      {"tcp:host:8 0", "port"},
      {"tcp:host:123456", "port"},
      {"tcp:host:0x50", "port"},
      {"tcp:::1:80", "in brackets"},
      {"tcp:[::1:80", "no closing"},
      {"tcp:[::1]80", "no ':PORT'"},
      {"tcp:[::1]", "no ':PORT'"},
      {"tcp:[127.0.0.1]:80", "not an IPv6 address"},
      {"tcp:[fe80::1%eth0]:80", "not an IPv6 address"},
      {"tcp:[]:80", "not an IPv6 address"},
      {"tcp:256.1.1.1:80", "not an IPv4 address"},
      {"tcp:127.1:80", "not an IPv4 address"},
      {"tcp:1.2.3.4.5:80", "not an IPv4 address"},
      {"tls:host..example:80", "empty label"},
      {"tls:host.:80", "empty label"},
      {"tls:.host:80", "empty label"},
      {"tls:-host:80", "starts or ends with '-'"},
      {"tls:host-:80", "starts or ends with '-'"},
      {"tls:under_score:80", "character other than"},
      {"tls:h\xc3\xb6st:80", "character other than"},
      {"tls:host name:80", "character other than"},
      {"tls:host/../x:80", "character other than"},
      {std::string("tls:host\0x:80", 13), "NUL"},
      {"tls:" + std::string(64, 'x') + ":1", "label of the host name is longer"},
      {"tls:" + std::string(250, 'x').replace(60, 1, ".").replace(120, 1, ".").replace(180, 1, ".") + ".abcd:1",
       "longer than 253"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    SocketAddress address;
    std::string why;
    EXPECT_FALSE(ParseAddressText(text, address, why));
    EXPECT_THAT(why, HasSubstr(reason));
  }
}

TEST(AddressText, WritesHostAndPortAsAUrlDoes) {
  EXPECT_EQ(HostAndPort("::1", HostKind::kIpv6, 80), "[::1]:80");
  EXPECT_EQ(HostAndPort("127.0.0.1", HostKind::kIpv4, 80), "127.0.0.1:80");
  EXPECT_EQ(HostAndPort("localhost", HostKind::kName, 0), "localhost:0");
}

// ---------------------------------------------------------------------------
// The settings accept the network forms.

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedVariable() { unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

TEST(NetworkSettings, AddressesOfEveryFormComeFromTheSettingAndTheEnvironment) {
  const ScopedVariable variable("CONDUIT_ADDRESS_NETTEST", "tls:[::1]:7300");
  EXPECT_EQ(ResolveAddress("NETTEST"), "tls:[::1]:7300");
  SetAddress("NETTEST", "tcp:localhost:0");
  EXPECT_EQ(ResolveAddress("NETTEST"), "tcp:localhost:0");
  EXPECT_EQ(ResolveAddress("NETTEST", "tls:print-1.example.com:7300"), "tls:print-1.example.com:7300");
  EXPECT_THROW(SetAddress("NETTEST", "tls:print-1.example.com:70000"), ConnectError);
  EXPECT_EQ(ResolveAddress("NETTEST"), "tcp:localhost:0") << "a refused address changed the setting";
  SetAddress("NETTEST", "");
  EXPECT_EQ(ResolveAddress("NETTEST"), "tls:[::1]:7300");
}

TEST(NetworkSettings, TlsFilesComeFromTheSettingBeforeTheEnvironment) {
  const ScopedVariable cert("CONDUIT_TLS_CERT", "/from/environment.crt");
  const ScopedVariable key("CONDUIT_TLS_KEY", "/from/environment.key");
  const ScopedVariable ca("CONDUIT_TLS_CA", "/from/environment-ca.crt");
  TlsSettings settings;
  settings.certificateFile = "/from/setting.crt";
  SetTlsSettings(settings);
  const TlsSettings effective = EffectiveTlsSettings();
  EXPECT_EQ(effective.certificateFile, "/from/setting.crt");
  EXPECT_EQ(effective.privateKeyFile, "/from/environment.key");
  EXPECT_EQ(effective.trustAnchors, "/from/environment-ca.crt");
  EXPECT_EQ(GetTlsSettings().privateKeyFile, "") << "the environment is not copied into the settings";
  SetTlsSettings(TlsSettings{});
}

TEST(NetworkSettings, FingerprintsAreHexWithOrWithoutColonsInEitherCase) {
  const std::string plain(64, 'a');
  std::string colons;
  for (int i = 0; i < 32; ++i) colons += std::string(i == 0 ? "" : ":") + "AB";
  std::string normal;
  EXPECT_TRUE(NormalizeFingerprint(plain, normal));
  EXPECT_EQ(normal, plain);
  EXPECT_TRUE(NormalizeFingerprint(colons, normal));
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "ab";
  EXPECT_EQ(normal, expected);
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'), ":" + plain,
                                 plain.substr(0, 62) + "::" + "aa", "a:" + plain.substr(1), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(NormalizeFingerprint(bad, normal));
  }
  TlsSettings settings;
  settings.allowedFingerprints = {colons, "not-a-fingerprint"};
  EXPECT_THROW(SetTlsSettings(settings), ConnectError);
  EXPECT_TRUE(GetTlsSettings().allowedFingerprints.empty()) << "refused settings were kept";
}

// ---------------------------------------------------------------------------
// Connect and listen on loopback.

SocketAddress Parse(const std::string& text) {
  SocketAddress address;
  std::string why;
  if (!ParseAddressText(text, address, why)) throw std::runtime_error(why);
  return address;
}

class AllowUnencrypted {
 public:
  explicit AllowUnencrypted(bool allow) {
    SocketSettings settings = GetSocketSettings();
    settings.allowUnencryptedNetwork = allow;
    SetSocketSettings(settings);
  }
  ~AllowUnencrypted() { SetSocketSettings(SocketSettings{}); }
  AllowUnencrypted(const AllowUnencrypted&) = delete;
  AllowUnencrypted& operator=(const AllowUnencrypted&) = delete;
};

TEST(Tcp, ListensAtAFreePortAndReportsIt) {
  for (const std::string host : {"127.0.0.1", "[::1]", "localhost"}) {
    SCOPED_TRACE(host);
    const TcpListener listener = ListenTcp(Parse("tcp:" + host + ":0"), Clock::now() + 5s);
    ASSERT_NE(listener.port, 0);
    EXPECT_EQ(listener.text, "tcp:" + host + ":" + std::to_string(listener.port));
    const UniqueFd client = ConnectTcp(Parse(listener.text), Clock::now() + 5s);
    ASSERT_TRUE(client);
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    getsockopt(client.Get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size);
    EXPECT_NE(noDelay, 0);
    EXPECT_THAT(RemoteEndpoint(client.Get()), HasSubstr(":" + std::to_string(listener.port)));
  }
}

TEST(Tcp, ConnectNamesTheAddressAndWhatEachOfItsAddressesAnswered) {
  // A port that was just free: nothing listens there.
  std::uint16_t port = 0;
  {
    const TcpListener listener = ListenTcp(Parse("tcp:127.0.0.1:0"), Clock::now() + 5s);
    port = listener.port;
  }
  try {
    ConnectTcp(Parse("tcp:127.0.0.1:" + std::to_string(port)), Clock::now() + 5s, "component NETTEST at here");
    FAIL() << "connected to nothing";
  } catch (const ConnectError& error) {
    EXPECT_THAT(error.what(), HasSubstr("cannot connect to component NETTEST at here"));
    EXPECT_THAT(error.what(), HasSubstr("127.0.0.1:" + std::to_string(port) + ": connection refused"));
  }
  EXPECT_THROW(ConnectTcp(Parse("tls:127.0.0.1:0"), Clock::now() + 5s), ConnectError) << "port 0 is for listening";
  try {
    ConnectTcp(Parse("tls:nonexistent.invalid:80"), Clock::now() + 5s);
    FAIL() << "resolved a name that cannot exist";
  } catch (const ConnectError& error) {
    EXPECT_THAT(error.what(), HasSubstr("cannot resolve the host of tls:nonexistent.invalid:80"));
  }
}

TEST(Tcp, ConnectGivesUpAtItsDeadlineWhenTheServerAcceptsNobody) {
  // A listener with a full queue that never accepts: the kernel drops the
  // next handshakes, so a connect would wait for minutes.
  const TcpListener listener = ListenTcp(Parse("tcp:127.0.0.1:0"), Clock::now() + 5s);
  ASSERT_EQ(listen(listener.socket.Get(), 0), 0);
  std::vector<UniqueFd> fillers;
  bool full = false;
  for (int i = 0; i < 16 && !full; ++i) {
    try {
      fillers.push_back(ConnectTcp(Parse(listener.text), Clock::now() + 200ms));
    } catch (const ConnectError& error) {
      full = true;
      EXPECT_THAT(error.what(), HasSubstr("timed out"));
    }
  }
  ASSERT_TRUE(full) << "the listener's queue never filled";
  const auto start = Clock::now();
  EXPECT_THROW(ConnectTcp(Parse(listener.text), Clock::now() + 300ms), ConnectError);
  EXPECT_LT(Clock::now() - start, 5s) << "the connect did not keep to its deadline";
}

TEST(Tcp, PlainTcpStaysOnLoopbackUnlessTheSettingAllowsMore) {
  EXPECT_THROW(ListenTcp(Parse("tcp:0.0.0.0:0"), Clock::now() + 5s), ConnectError);
  try {
    ListenTcp(Parse("tcp:[::]:0"), Clock::now() + 5s);
    FAIL() << "listened in the clear at every address";
  } catch (const ConnectError& error) {
    EXPECT_THAT(error.what(), HasSubstr("is not a loopback address"));
    EXPECT_THAT(error.what(), HasSubstr("allowUnencryptedNetwork"));
  }
  // Connecting: 192.0.2.1 is a documentation address that no test reaches;
  // it is refused before any packet is sent.
  try {
    ConnectTcp(Parse("tcp:192.0.2.1:7300"), Clock::now() + 5s);
    FAIL() << "connected in the clear beyond loopback";
  } catch (const ConnectError& error) {
    EXPECT_THAT(error.what(), HasSubstr("192.0.2.1:7300 is not a loopback address"));
  }
  EXPECT_NO_THROW(ListenTcp(Parse("tls:0.0.0.0:0"), Clock::now() + 5s)) << "tls: may listen anywhere";
  const AllowUnencrypted allow(true);
  EXPECT_NO_THROW(ListenTcp(Parse("tcp:0.0.0.0:0"), Clock::now() + 5s));
}

TEST(Tcp, APlainTcpServerTurnsAwayPeersFromOtherHosts) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(0xC0000201);   // 192.0.2.1
  sockaddr_in local = remote;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_addr.s6_addr[10] = mapped.sin6_addr.s6_addr[11] = 0xFF;
  mapped.sin6_addr.s6_addr[12] = 127;
  mapped.sin6_addr.s6_addr[15] = 1;
  const auto* remotePeer = reinterpret_cast<const sockaddr*>(&remote);
  EXPECT_THAT(CheckNetworkPeer(Parse("tcp:127.0.0.1:1"), remotePeer, sizeof remote),
              HasSubstr("refusing a plain tcp: client from 192.0.2.1"));
  EXPECT_EQ(CheckNetworkPeer(Parse("tcp:127.0.0.1:1"), reinterpret_cast<const sockaddr*>(&local), sizeof local), "");
  EXPECT_EQ(CheckNetworkPeer(Parse("tcp:[::]:1"), reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped), "");
  EXPECT_EQ(CheckNetworkPeer(Parse("tls:0.0.0.0:1"), remotePeer, sizeof remote), "");
  const AllowUnencrypted allow(true);
  EXPECT_EQ(CheckNetworkPeer(Parse("tcp:0.0.0.0:1"), remotePeer, sizeof remote), "");
}

}  // namespace
}  // namespace net_test
