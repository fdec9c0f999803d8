// A client that speaks the socket protocol byte by byte, to send what a
// well-behaved runtime never would.
#ifndef KORVEL_TESTS_SOCKET_RAW_CLIENT_H
#define KORVEL_TESTS_SOCKET_RAW_CLIENT_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace socket_test {

// Frame kinds and the handshake's magic number, as they travel.
enum RawKind : std::uint8_t { kRawRequest = 1, kRawOneWay = 2, kRawReply = 3, kRawError = 4, kRawHello = 5,
                              kRawWelcome = 6, kRawRefusal = 7 };
constexpr std::uint32_t kRawMagic = 0x4B4E4443;

std::string U32(std::uint32_t value);
std::string Text(const std::string& text);
// A frame header of 24 bytes; `length` is the payload's unless given.
std::string Header(std::uint8_t kind, std::uint64_t callId, std::uint64_t chain, std::uint32_t length);
std::string RawFrame(std::uint8_t kind, std::uint64_t callId, std::uint64_t chain, const std::string& payload);
std::string HelloPayload(std::uint32_t version, const std::string& component, const std::vector<std::string>& modules);
// [object id][module 0][method][bytes]
std::string RequestPayload(int objectId, std::uint8_t method, const std::string& arguments = {});

class RawClient {
 public:
  explicit RawClient(const std::string& socketPath);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  void CloseWriting();
  void CloseReading();

  enum class Result { kFrame, kClosed, kTimeout };
  struct Frame {
    std::uint8_t kind = 0;
    std::uint64_t callId = 0;
    std::string payload;
  };
  Result Read(Frame& frame, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Hello with the test component and modules; true when welcomed.
  bool Handshake();

 private:
  bool Fill(std::size_t size, std::chrono::steady_clock::time_point until, Result& result);
  int fd_ = -1;
  std::string buffered_;
};

}  // namespace socket_test

#endif  // KORVEL_TESTS_SOCKET_RAW_CLIENT_H
