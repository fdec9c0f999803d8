#include "socket/writer.h"

#include <limits.h>

#include <algorithm>
#include <mutex>

namespace vemra::proglibs::conduit::detail {
namespace {

// At most this many parts go to one system call.
constexpr std::size_t kMostParts = std::min<std::size_t>(IOV_MAX, 128);

}  // namespace

bool FrameWriter::Send(const FrameHeader& header, std::shared_ptr<ByteStream> payload, std::string& error) {
  Pending pending;
  FrameHeader complete = header;
  complete.length = static_cast<std::uint32_t>(payload->Size());
  if (payload->HeadroomSize() >= kFrameHeaderSize) {
    EncodeHeader(complete, payload->MutableData() - kFrameHeaderSize);
    pending.headerInHeadroom = true;
  } else {
    EncodeHeader(complete, pending.header);
  }
  pending.payload = std::move(payload);
  return Enqueue(std::move(pending), error);
}

bool FrameWriter::Send(const FrameHeader& header, std::string bytes, std::string& error) {
  Pending pending;
  FrameHeader complete = header;
  complete.length = static_cast<std::uint32_t>(bytes.size());
  EncodeHeader(complete, pending.header);
  pending.bytes = std::move(bytes);
  return Enqueue(std::move(pending), error);
}

void FrameWriter::Close() {
  std::vector<Pending> dropped;
  {
    std::lock_guard<ShortLock> lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
}

bool FrameWriter::Enqueue(Pending&& pending, std::string& error) {
  {
    std::lock_guard<ShortLock> lock(mutex_);
    if (closed_) return false;
    if (queue_.capacity() == 0) queue_.reserve(16);
    queue_.push_back(std::move(pending));
    if (writing_) return true;   // the writer takes it along
    writing_ = true;
  }
  return WriteQueued(error);
}

// The writer: sends batches until the queue is empty. Each batch holds only
// frames of threads that queued while the previous batch was written, so the
// writer is held up by no more than the connection's own traffic.
bool FrameWriter::WriteQueued(std::string& error) {
  for (;;) {
    {
      std::lock_guard<ShortLock> lock(mutex_);
      if (closed_ || queue_.empty()) {
        writing_ = false;
        queue_.clear();
        return !closed_;
      }
      batch_.swap(queue_);
    }
    bool written = true;
    for (std::size_t next = 0; written && next < batch_.size();) {
      parts_.clear();
      for (; next < batch_.size() && parts_.size() + 2 <= kMostParts; ++next) {
        Pending& pending = batch_[next];
        if (pending.headerInHeadroom) {
          ByteStream& payload = *pending.payload;
          parts_.push_back({payload.MutableData() - kFrameHeaderSize, kFrameHeaderSize + payload.Size()});
          continue;
        }
        parts_.push_back({pending.header, kFrameHeaderSize});
        if (pending.payload && pending.payload->Size() != 0) {
          parts_.push_back({pending.payload->MutableData(), pending.payload->Size()});
        } else if (!pending.bytes.empty()) {
          parts_.push_back({pending.bytes.data(), pending.bytes.size()});
        }
      }
      written = SendAll(fd_, parts_.data(), static_cast<int>(parts_.size()), error);
    }
    batch_.clear();   // lets go of the payloads
    if (!written) {
      std::lock_guard<ShortLock> lock(mutex_);
      closed_ = true;
      writing_ = false;
      queue_.clear();
      return false;
    }
  }
}

}  // namespace vemra::proglibs::conduit::detail
