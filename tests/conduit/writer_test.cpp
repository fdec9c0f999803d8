// The write side of a connection: frames of many threads leave whole and in
// order, and a thread that may not wait never does, however full the
// connection is.
#include "socket/plain_channel.h"
#include "socket/writer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vemra::proglibs::conduit::detail {
namespace {

using namespace std::chrono_literals;

// A connected pair: the writer's channel, and the peer's end to read from.
struct Pair {
  std::unique_ptr<PlainChannel> channel;
  UniqueFd peer;
  Pair() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    channel = std::make_unique<PlainChannel>(UniqueFd(ends[0]), "test peer");
    peer.Reset(ends[1]);
  }
  // Reads whatever comes until `size` bytes are in.
  std::string Take(std::size_t size) {
    std::string got(size, '\0');
    std::size_t have = 0;
    while (have < size) {
      const ssize_t n = recv(peer.Get(), &got[have], size - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    got.resize(have);
    return got;
  }
};

FrameHeader Header(FrameKind kind, std::uint64_t call) {
  FrameHeader header;
  header.kind = kind;
  header.callId = call;
  return header;
}

std::string Framed(FrameKind kind, std::uint64_t call, const std::string& bytes) {
  FrameHeader header = Header(kind, call);
  header.length = static_cast<std::uint32_t>(bytes.size());
  unsigned char head[kFrameHeaderSize];
  EncodeHeader(header, head);
  return std::string(reinterpret_cast<char*>(head), kFrameHeaderSize) + bytes;
}

TEST(FrameWriter, AThreadThatMayNotWaitLeavesWhatThePeerDoesNotTakeForTheNextWriter) {
  Pair pair;
  FrameWriter writer(*pair.channel, FrameWriter::Limits{});
  std::string error;
  const std::string big(4 << 20, 'b');   // far more than the socket holds
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(writer.Send(Header(FrameKind::kRequest, 1), big, FrameWriter::Wait::kNo, error));
  ASSERT_TRUE(writer.Send(Header(FrameKind::kError, 2), std::string("busy"), FrameWriter::Wait::kNo, error));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "a thread that may not wait waited";
  EXPECT_TRUE(writer.Stalled());

  // The peer reads; a thread that may wait finishes the job, in order.
  std::string received;
  std::thread reader([&] { received = pair.Take(2 * kFrameHeaderSize + big.size() + 4); });
  EXPECT_TRUE(writer.Flush(error)) << error;
  reader.join();
  EXPECT_FALSE(writer.Stalled());
  EXPECT_EQ(received, Framed(FrameKind::kRequest, 1, big) + Framed(FrameKind::kError, 2, "busy"));
}

TEST(FrameWriter, GivesUpWhenThePeerTakesNothingForTheStallTime) {
  Pair pair;
  FrameWriter::Limits limits;
  limits.stallTimeout = 200ms;
  FrameWriter writer(*pair.channel, limits);
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(writer.Send(Header(FrameKind::kRequest, 1), std::string(4 << 20, 'x'), FrameWriter::Wait::kYes, error));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_NE(error.find("took no bytes"), std::string::npos) << error;
  EXPECT_FALSE(writer.Send(Header(FrameKind::kRequest, 2), std::string("late"), FrameWriter::Wait::kYes, error))
      << "a failed writer stays failed";
}

TEST(FrameWriter, AReplyThatMayWaitWaitsWhileTheRepliesBeforeItAreOverTheirBound) {
  Pair pair;
  FrameWriter::Limits limits;
  limits.replyBacklog = 64 * 1024;
  FrameWriter writer(*pair.channel, limits);
  std::string error;
  // Replies the peer does not read, queued by the reading thread (no waiting).
  const std::string reply(256 * 1024, 'r');
  ASSERT_TRUE(writer.Send(Header(FrameKind::kReply, 1), reply, FrameWriter::Wait::kNo, error));
  EXPECT_GT(writer.ReplyBacklog(), limits.replyBacklog);
  std::atomic<bool> sent{false};
  std::thread serving([&] {
    std::string ignored;
    writer.Send(Header(FrameKind::kReply, 2), std::string("next"), FrameWriter::Wait::kYes, ignored);
    sent = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sent) << "the reply did not wait for the backlog to go down";
  const std::string received = pair.Take(2 * kFrameHeaderSize + reply.size() + 4);
  serving.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(received, Framed(FrameKind::kReply, 1, reply) + Framed(FrameKind::kReply, 2, "next"));
  EXPECT_EQ(writer.ReplyBacklog(), 0u);
}

TEST(FrameWriter, FramesOfManyThreadsLeaveWholeAndEachThreadsInOrder) {
  Pair pair;
  FrameWriter writer(*pair.channel, FrameWriter::Limits{});
  constexpr int kThreads = 8, kFrames = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        std::string error;
        writer.Send(Header(FrameKind::kRequest, static_cast<std::uint64_t>(t * kFrames + i)),
                    std::string(static_cast<std::size_t>(1 + (i * 37) % 3000), static_cast<char>('a' + t)),
                    i % 2 == 0 ? FrameWriter::Wait::kYes : FrameWriter::Wait::kNo, error);
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  int frames = 0;
  std::thread reader([&] {
    for (; frames < kThreads * kFrames; ++frames) {
      const std::string head = pair.Take(kFrameHeaderSize);
      if (head.size() != kFrameHeaderSize) return;
      const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
      const std::uint32_t length = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
      std::uint64_t call = 0;
      for (int i = 7; i >= 0; --i) call = call << 8 | bytes[8 + i];
      const std::string body = pair.Take(length);
      const int thread = static_cast<int>(call / kFrames);
      ASSERT_EQ(static_cast<int>(call % kFrames), next[thread]++) << "thread " << thread << "'s frames out of order";
      ASSERT_EQ(body, std::string(body.size(), static_cast<char>('a' + thread)));
    }
  });
  for (std::thread& sender : senders) sender.join();
  std::string error;
  // What a thread that could not wait left behind goes with the next one that can.
  writer.Flush(error);
  reader.join();
  EXPECT_EQ(frames, kThreads * kFrames);
}

}  // namespace
}  // namespace vemra::proglibs::conduit::detail
