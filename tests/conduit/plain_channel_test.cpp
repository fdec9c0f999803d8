// The channel straight over a socket, over a local socket and over TCP: a
// reader and a writer of the same end at once move every byte whole and in
// order both ways, and a reader that does not wait is told at once, while
// one that waits wakes for bytes, for the peer's end and for Shutdown.
#include "socket/plain_channel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vemra::proglibs::conduit::detail {
namespace {

using namespace std::chrono_literals;

enum class Transport { kLocal, kTcp };

// Two connected ends: a local socket pair as it is made blocking, or a TCP
// connection on loopback, non-blocking with TCP_NODELAY as the runtime makes it.
void Connected(Transport transport, UniqueFd& one, UniqueFd& other) {
  if (transport == Transport::kLocal) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    one.Reset(ends[0]);
    other.Reset(ends[1]);
    return;
  }
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.Get(), 1), 0);
  ASSERT_EQ(getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  one.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(one.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  other.Reset(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(other);
  for (const int fd : {one.Get(), other.Get()}) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
}

unsigned char Pattern(std::size_t at, unsigned seed) { return static_cast<unsigned char>((at * 7 + seed) % 251); }

// Sends `total` bytes of the pattern in pieces of varied sizes, two parts per
// call, waiting for room when the channel says so.
bool SendAll(Channel& channel, std::size_t total, unsigned seed) {
  std::vector<unsigned char> bytes(total);
  for (std::size_t i = 0; i < total; ++i) bytes[i] = Pattern(i, seed);
  std::size_t done = 0;
  for (std::size_t round = 0; done < total; ++round) {
    const std::size_t piece = std::min(total - done, 1 + (round * 97) % 3000);
    iovec parts[2] = {{&bytes[done], piece / 2}, {&bytes[done + piece / 2], piece - piece / 2}};
    std::size_t moved = 0;
    std::string fault;
    const Channel::Io io = channel.Send(parts, 2, moved, fault);
    if (io == Channel::Io::kFault) return false;
    done += moved;
    if (io == Channel::Io::kWouldBlock) {
      pollfd writable{channel.Descriptor(), POLLOUT, 0};
      poll(&writable, 1, 1000);
    }
  }
  return true;
}

// Receives `total` bytes, waiting or (every other call) only looking; true
// when they are the pattern.
bool ReceiveAll(Channel& channel, std::size_t total, unsigned seed) {
  std::vector<unsigned char> buffer(4096);
  std::size_t have = 0;
  for (bool wait = true; have < total; wait = !wait) {
    std::size_t moved = 0;
    std::string fault;
    const Channel::Io io = channel.Receive(buffer.data(), buffer.size(), wait, moved, fault);
    if (io == Channel::Io::kClosed || io == Channel::Io::kFault) return false;
    for (std::size_t i = 0; i < moved; ++i) {
      if (buffer[i] != Pattern(have + i, seed)) return false;
    }
    have += moved;
  }
  return have == total;
}

class PlainChannelTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    UniqueFd one, other;
    Connected(GetParam(), one, other);
    ASSERT_TRUE(one && other);
    near = std::make_unique<PlainChannel>(std::move(one), "near");
    far = std::make_unique<PlainChannel>(std::move(other), "far");
  }
  // A read of one byte from the near end that waits, on a thread of its own.
  std::future<Channel::Io> WaitingReceive(unsigned char& got, std::size_t& n) {
    return std::async(std::launch::async, [this, &got, &n] {
      std::string why;
      return near->Receive(&got, 1, true, n, why);
    });
  }
  std::unique_ptr<PlainChannel> near, far;
};

TEST_P(PlainChannelTest, AReaderAndAWriterOfEachEndAtOnceMoveEveryByteWholeAndInOrder) {
  constexpr std::size_t kBytes = 8 << 20;   // far more than the sockets hold
  auto nearSends = std::async(std::launch::async, [&] { return SendAll(*near, kBytes, 1); });
  auto farSends = std::async(std::launch::async, [&] { return SendAll(*far, kBytes, 2); });
  auto nearReceives = std::async(std::launch::async, [&] { return ReceiveAll(*near, kBytes, 2); });
  auto farReceives = std::async(std::launch::async, [&] { return ReceiveAll(*far, kBytes, 1); });
  EXPECT_TRUE(nearSends.get());
  EXPECT_TRUE(farSends.get());
  EXPECT_TRUE(nearReceives.get()) << "the far end's bytes arrived changed, or not all of them";
  EXPECT_TRUE(farReceives.get()) << "the near end's bytes arrived changed, or not all of them";
}

TEST_P(PlainChannelTest, AReaderThatDoesNotWaitIsToldAtOnceAndOneThatWaitsWakesForBytesTheEndOrShutdown) {
  unsigned char byte = 0;
  std::size_t moved = 0;
  std::string fault;
  EXPECT_EQ(near->Receive(&byte, 1, false, moved, fault), Channel::Io::kWouldBlock);

  // Bytes that come while it waits.
  unsigned char got = 0;
  std::size_t n = 0;
  auto waiting = WaitingReceive(got, n);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "a reader that waits returned with nothing";
  unsigned char x = 'x';
  iovec part{&x, 1};
  ASSERT_EQ(far->Send(&part, 1, moved, fault), Channel::Io::kDone);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Channel::Io::kDone);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(got, 'x');

  // The peer's end, while it waits: kClosed.
  auto ended = WaitingReceive(got, n);
  std::this_thread::sleep_for(20ms);
  far->Shutdown();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.get(), Channel::Io::kClosed);
  EXPECT_EQ(near->Receive(&byte, 1, false, moved, fault), Channel::Io::kClosed) << "a reader that looks sees the end too";
}

TEST_P(PlainChannelTest, ShutdownWakesAReaderThatWaits) {
  unsigned char got = 0;
  std::size_t n = 0;
  auto waiting = WaitingReceive(got, n);
  std::this_thread::sleep_for(20ms);
  near->Shutdown();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "Shutdown left the reader waiting";
  EXPECT_NE(waiting.get(), Channel::Io::kDone);
}

INSTANTIATE_TEST_SUITE_P(Transports, PlainChannelTest, ::testing::Values(Transport::kLocal, Transport::kTcp),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::kLocal ? std::string("LocalSocket") : std::string("Tcp");
                         });

}  // namespace
}  // namespace vemra::proglibs::conduit::detail
