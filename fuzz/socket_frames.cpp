// The local-socket transport's frame reader and both halves of its
// handshake, fed with what a hostile peer could send.
//
// The first byte picks what reads the rest:
//   bit 0 clear: a server's reader. The bytes arrive on a socket whose peer
//     then closes; frames are read until the reader stops, each hello frame
//     is decoded and checked as a server would.
//   bit 0 set: a client's handshake. The bytes are the server's answer to the
//     client's hello.
// Bits 1-3 pick the reader's frame limit (4 KiB times a power of two, from
// below the reader's buffer to far above it). Bit 4 appends 96 KiB of zero
// bytes to what the peer sends, so that frames larger than the reader's
// buffer can arrive whole. Bit 5 makes the server's reader that of a
// network connection (tcp:, tls:), which also takes ping and pong frames;
// without it those are unknown kinds, as on every local socket. The TLS and
// TCP transports read their frames with this same reader. Nothing may
// crash, leak, read beyond what arrived or wait once the peer has closed.
#include "socket/frame.h"
#include "socket/handshake.h"
#include "socket/plain_channel.h"

#include <vemra/proglibs/conduit/errors.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace conduit = vemra::proglibs::conduit;
namespace detail = vemra::proglibs::conduit::detail;

const std::vector<std::string> kModules{"korvel", "jobtune", "gearhand", "pixelforms"};

constexpr std::size_t kPadding = 96 * 1024;

// A connected pair whose peer end sends `data` (and `padding` zero bytes)
// and then closes for writing; the peer stays open so that what our end
// writes (the client's hello) has somewhere to go. What fits the socket's
// buffer is sent at once; more is sent on a thread of its own.
struct Wire {
  int ours = -1, theirs = -1;
  std::thread writer;
  Wire(const std::uint8_t* data, std::size_t size, std::size_t padding) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      std::perror("socketpair");
      std::abort();
    }
    ours = ends[0];
    theirs = ends[1];
    const auto send = [this, data, size, padding] {
      // Stops early when our end has closed: the reader gave up.
      if (SendAll(data, size) && padding != 0) {
        const std::vector<std::uint8_t> zeros(padding);
        SendAll(zeros.data(), zeros.size());
      }
      shutdown(theirs, SHUT_WR);
    };
    if (padding == 0 && size <= 16 * 1024) {
      send();
    } else {
      writer = std::thread(send);
    }
  }
  bool SendAll(const std::uint8_t* bytes, std::size_t size) const {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::send(theirs, bytes + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Our end closes first, so that a writer blocked on a full socket returns.
  void Finish() {
    shutdown(ours, SHUT_RDWR);
    if (writer.joinable()) writer.join();
  }
  ~Wire() {
    Finish();
    close(ours);
    close(theirs);
  }
};

void ReadAsServer(int fd, std::size_t frameLimit, bool network) {
  detail::PlainChannel channel(detail::UniqueFd(dup(fd)), "the fuzzed peer");
  detail::FrameReader reader(frameLimit);
  if (network) reader.AllowLivenessFrames();
  // The peer has closed, so no read waits; the deadline bounds a reader that
  // would wait all the same.
  reader.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  for (int frames = 0; frames < 1000; ++frames) {
    detail::Frame frame;
    std::string fault;
    const detail::FrameReader::Status status = reader.Read(channel, frame, detail::FrameReader::Wait::Forever(), fault);
    if (status != detail::FrameReader::Status::kFrame) {
      if (status == detail::FrameReader::Status::kWouldBlock) {
        std::fprintf(stderr, "a waiting read returned kWouldBlock\n");
        std::abort();
      }
      if (status == detail::FrameReader::Status::kFault && fault.empty()) {
        std::fprintf(stderr, "a fault without a reason\n");
        std::abort();
      }
      return;
    }
    if (frame.payload->Size() != frame.header.length || frame.payload->Remaining() != frame.header.length) {
      std::fprintf(stderr, "a frame of %u bytes came with a payload of %zu\n", frame.header.length,
                   frame.payload->Size());
      std::abort();
    }
    const bool liveness = frame.header.kind == detail::FrameKind::kPing || frame.header.kind == detail::FrameKind::kPong;
    if (liveness && !network) {
      std::fprintf(stderr, "a local reader took a ping or pong frame\n");
      std::abort();
    }
    if (frame.header.length > frameLimit) {
      std::fprintf(stderr, "a frame of %u bytes passed the limit of %zu\n", frame.header.length, frameLimit);
      std::abort();
    }
    if (frame.header.kind == detail::FrameKind::kHello) {
      detail::Hello hello;
      if (detail::DecodeHello(*frame.payload, hello, fault)) {
        (void)detail::CheckHello(hello, "KORVEL", kModules);
      } else if (fault.empty()) {
        std::fprintf(stderr, "a hello refused without a reason\n");
        std::abort();
      }
    }
  }
}

void HandshakeAsClient(int fd, std::size_t frameLimit) {
  detail::PlainChannel channel(detail::UniqueFd(dup(fd)), "the fuzzed server");
  detail::FrameReader reader(frameLimit);
  try {
    const detail::Welcome welcome =
        detail::ClientHandshake(channel, reader, "KORVEL", "unix:/fuzz", kModules, std::chrono::milliseconds(2000));
    (void)welcome;
  } catch (const conduit::ConnectError&) {
    // Refused, malformed or cut short: the client is told why.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t frameLimit = std::size_t{4096} << (2 * ((data[0] >> 1) & 7));
  Wire wire(data + 1, size - 1, (data[0] & 0x10) != 0 ? kPadding : 0);
  if ((data[0] & 1) == 0) {
    ReadAsServer(wire.ours, frameLimit, (data[0] & 0x20) != 0);
  } else {
    HandshakeAsClient(wire.ours, frameLimit);
  }
  wire.Finish();
  return 0;
}
