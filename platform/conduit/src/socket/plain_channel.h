// PlainChannel: a Channel straight over a connected stream socket (a local
// socket, or TCP), with no layer of its own in between.
//
// Internal to the runtime. Thread-safe as channel.h asks: the kernel keeps
// the two directions apart, so nothing here is shared but the descriptor.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_PLAIN_CHANNEL_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_PLAIN_CHANNEL_H

#include "socket/channel.h"
#include "socket/fd.h"

#include <atomic>
#include <string>

namespace vemra::proglibs::conduit::detail {

class PlainChannel final : public Channel {
 public:
  // `description` names the peer in messages.
  PlainChannel(UniqueFd socket, std::string description);

  int Descriptor() const override { return socket_.Get(); }
  Io Receive(unsigned char* into, std::size_t size, bool wait, std::size_t& moved, std::string& fault) override;
  bool HasPending() const override { return false; }
  Io Send(const iovec* parts, int count, std::size_t& moved, std::string& fault) override;
  void Shutdown() override;
  std::string Describe() const override { return description_; }

 private:
  const UniqueFd socket_;
  const std::string description_;
  std::atomic<bool> shutDown_{false};
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_PLAIN_CHANNEL_H
