// Who a connection counts against, and the counting itself: the host key of
// a network peer without a certificate, and the per-peer counts with their
// bounds, the common bound of plain network peers and the moves between
// peers, as tables of cases.
#include "socket/net_address.h"
#include "socket/peer_counts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

namespace socket_test {
namespace {

using namespace vemra::proglibs::conduit::detail;
using ::testing::HasSubstr;

std::string KeyOf(const std::string& address) {
  sockaddr_storage storage{};
  if (address.find(':') == std::string::npos) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(40000);
    EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &v4.sin_addr), 1) << address;
    return HostKey(reinterpret_cast<const sockaddr*>(&storage), sizeof(sockaddr_in));
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(40000);
  EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr), 1) << address;
  return HostKey(reinterpret_cast<const sockaddr*>(&storage), sizeof(sockaddr_in6));
}

TEST(HostKey, CountsAnIpv4AddressAsItselfAndAnIpv6AddressByItsSlash64) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},   // IPv4 written as IPv6 is the same host
      {"127.0.0.2", "127.0.0.2"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},   // the same /64
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},                    // the next one
      {"2001:db8::", "2001:db8::/64"},
      {"fe80::1234:5678", "fe80::/64"},
      {"::1", "::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyOf(c.address), c.key) << c.address;

  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  EXPECT_EQ(HostKey(reinterpret_cast<const sockaddr*>(&unix), sizeof unix), "?");
  // A length too short for the family is not read past.
  sockaddr_storage shortV6{};
  shortV6.ss_family = AF_INET6;
  EXPECT_EQ(HostKey(reinterpret_cast<const sockaddr*>(&shortV6), sizeof(sockaddr_in)), "?");
}

const PeerBounds kBounds{2, 3};   // two per peer, three plain network peers together

TEST(PeerCounts, APeerGetsUpToItsBoundAndItsSlotsBackWhenTheyGo) {
  const auto counts = std::make_shared<PeerCounts>();
  std::string refusal;
  std::vector<PeerSlot> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(counts->Take(PeerId::User(1000), kBounds, refusal));
    ASSERT_TRUE(held.back()) << refusal;
  }
  EXPECT_FALSE(counts->Take(PeerId::User(1000), kBounds, refusal));
  EXPECT_EQ(refusal, "user 1000 has 2 connections to this server, the most one user may have");
  EXPECT_TRUE(counts->Take(PeerId::User(1001), kBounds, refusal)) << "another user has a count of its own";
  EXPECT_EQ(counts->Of("user 1000"), 2u);
  EXPECT_EQ(counts->Of("user 1001"), 0u) << "the slot taken above went at once";

  PeerSlot moved = std::move(held.back());
  held.pop_back();
  EXPECT_EQ(counts->Of("user 1000"), 2u) << "moving a slot keeps its count";
  moved.Release();
  EXPECT_FALSE(moved);
  EXPECT_EQ(counts->Of("user 1000"), 1u);
  EXPECT_TRUE(counts->Take(PeerId::User(1000), kBounds, refusal));
  held.clear();
  EXPECT_EQ(counts->Of("user 1000"), 0u);
  EXPECT_EQ(counts->Most().second, 0u);
}

TEST(PeerCounts, PlainNetworkPeersTogetherMeetABoundOfTheirOwn) {
  const auto counts = std::make_shared<PeerCounts>();
  std::string refusal;
  std::vector<PeerSlot> held;
  for (const char* host : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    held.push_back(counts->Take(PeerId::Host(host, true), kBounds, refusal));
    ASSERT_TRUE(held.back()) << refusal;
  }
  EXPECT_FALSE(counts->Take(PeerId::Host("192.0.2.4", true), kBounds, refusal));
  EXPECT_EQ(refusal,
            "network peers without a certificate hold 3 connections to this server, the most they may have together");
  // Users, certificates and hosts in their TLS handshake are not plain.
  EXPECT_TRUE(counts->Take(PeerId::User(1000), kBounds, refusal));
  EXPECT_TRUE(counts->Take(PeerId::Certificate("ab:cd", "CN=x"), kBounds, refusal));
  EXPECT_TRUE(counts->Take(PeerId::Host("192.0.2.4", false), kBounds, refusal));
  held.pop_back();
  EXPECT_EQ(counts->PlainNetwork(), 2u);
  EXPECT_TRUE(counts->Take(PeerId::Host("192.0.2.4", true), kBounds, refusal));
}

// A TLS client: counted by its host while its TLS handshake runs (without a
// check), then moved to its certificate or, without one, to its host as a
// plain network peer, each move checked like a new connection.
TEST(PeerCounts, ASlotMovesToAnotherPeerOnlyWithinThatPeersBounds) {
  const auto counts = std::make_shared<PeerCounts>();
  std::string refusal;
  const PeerId host = PeerId::Host("192.0.2.9", false);
  const PeerId certificate = PeerId::Certificate("ab:cd", "CN=rip-1");
  std::vector<PeerSlot> handshakes;
  for (int i = 0; i < 4; ++i) handshakes.push_back(counts->Take(host, PeerBounds::None(), refusal));
  EXPECT_EQ(counts->Of(host.key), 4u) << "unchecked while the TLS handshake runs";

  EXPECT_TRUE(handshakes[0].MoveTo(certificate, kBounds, refusal));
  EXPECT_TRUE(handshakes[1].MoveTo(certificate, kBounds, refusal));
  EXPECT_FALSE(handshakes[2].MoveTo(certificate, kBounds, refusal));
  EXPECT_THAT(refusal, HasSubstr("the peer with certificate CN=rip-1 (SHA-256 ab:cd) has 2 connections"));
  EXPECT_EQ(handshakes[2].Peer().key, host.key) << "a refused move keeps the slot where it was";
  EXPECT_EQ(counts->Of(certificate.key), 2u);
  EXPECT_EQ(counts->Of(host.key), 2u);

  // Without a certificate: the same host, now as a plain network peer, under
  // the bound per host (its own slot not counted twice).
  PeerId plain = host;
  plain.plainNetwork = true;
  EXPECT_TRUE(handshakes[2].MoveTo(plain, kBounds, refusal)) << refusal;
  EXPECT_EQ(counts->Of(host.key), 2u);
  EXPECT_EQ(counts->PlainNetwork(), 1u);
  EXPECT_TRUE(handshakes[3].MoveTo(plain, kBounds, refusal)) << refusal;
  EXPECT_EQ(counts->PlainNetwork(), 2u);

  const auto most = counts->Most();
  EXPECT_EQ(most.second, 2u);
  handshakes.clear();
  EXPECT_EQ(counts->Of(host.key) + counts->Of(certificate.key) + counts->PlainNetwork(), 0u);
}

}  // namespace
}  // namespace socket_test
