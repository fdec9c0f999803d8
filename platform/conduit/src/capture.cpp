// Traffic capture: the writer behind capture::Write and the file reader.
//
// The writer's state is one process-wide object made on first use, which is
// when CONDUIT_CAPTURE is read. `enabled` lets transports skip all work with
// one atomic load when nothing is captured; the mutex guards the file.
#include <vemra/proglibs/conduit/capture.h>

#include <lumo/trace.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vemra::proglibs::conduit::capture {
namespace {

// Shifting the value puts the low byte first whatever the machine's own byte order: 0x0102 becomes
// 02 01.
void PutU16(std::vector<unsigned char>& out, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void PutU32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void PutU64(std::vector<unsigned char>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// Starts at the highest index because the last byte is the most significant: 34 12 gives 0x12,
// then 0x1234. At most 8 bytes fit the result.
std::uint64_t GetLE(const unsigned char* in, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

// Replaces each "%p" with the process id, so processes sharing one setting can write separate
// files. With id 42, "a%p.cap" becomes "a42.cap"; a "%" not followed by "p" is kept as it is.
std::string ExpandPath(const std::string& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 1 < path.size() && path[i + 1] == 'p') {
      out += std::to_string(::getpid());
      ++i;
    } else {
      out += path[i];
    }
  }
  return out;
}

// Writes all of `data`; false on an error other than an interrupted call.
bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
  // write may take only part of the data, so the loop goes on from the first byte not yet written.
  // On failure errno is still that of the write, and callers build their message from it.
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The text goes in as an argument to "%s", so a percent sign in a path is not read as a format.
void ReportFailure(const std::string& text) {
  lumo_sds_log(__FILE__, __LINE__, "vemra::proglibs::conduit::capture", "CONDUIT",
               lumo_sds_fatal(2, 1, "%s", text.c_str()));
}

class Writer {
 public:
  Writer() {
    const char* setting = std::getenv("CONDUIT_CAPTURE");
    if (setting == nullptr || *setting == '\0') return;
    // This runs while the static in TheWriter is being made. An escaping CaptureError would reach
    // whichever caller came first and leave the static to be constructed again on the next call,
    // so it is logged and capture stays off.
    try {
      Open(setting);
    } catch (const CaptureError& error) {
      ReportFailure(error.what());
    }
  }

  ~Writer() { Close(); }

  void Open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseLocked();
    if (path.empty()) return;
    const std::string expanded = ExpandPath(path);
    // Never through a link another user may have planted where the capture
    // goes (a shared /tmp, say): a symbolic link is refused when it is
    // opened, and the file is emptied only once it is known to be a plain
    // file of its own (no other names), so that no other file is cut short.
    const int fd = ::open(expanded.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      const int error = errno;
      if (error == ELOOP) {
        throw CaptureError("cannot create the capture file " + expanded +
                           ": it is a symbolic link, and the capture is not written through one");
      }
      throw CaptureError("cannot create the capture file " + expanded + ": " + std::strerror(error));
    }
    struct stat file {};
    std::string refused;
    if (::fstat(fd, &file) != 0) {
      refused = std::strerror(errno);
    } else if (!S_ISREG(file.st_mode)) {
      refused = "it is not a plain file";
    } else if (file.st_nlink > 1) {
      refused = "it has other names (hard links), which emptying it would empty too";
    } else if (::ftruncate(fd, 0) != 0) {
      refused = std::strerror(errno);
    }
    if (!refused.empty()) {
      ::close(fd);
      throw CaptureError("cannot create the capture file " + expanded + ": " + refused);
    }
    const std::vector<unsigned char> header = EncodeHeader();
    if (!WriteAll(fd, header.data(), header.size())) {
      const int error = errno;
      ::close(fd);
      throw CaptureError("cannot write the capture file " + expanded + ": " + std::strerror(error));
    }
    fd_ = fd;
    path_ = expanded;
    enabled_.store(true);
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseLocked();
  }

  // Relaxed order is enough because the answer is only a hint: Write looks at fd_ again under the
  // mutex.
  bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }

  std::string Path() {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
  }

  void Write(const Record& record) {
    // Encoding happens before the lock is taken, so threads wait for each other only during the
    // file write.
    const std::vector<unsigned char> bytes = EncodeRecord(record);
    std::lock_guard<std::mutex> lock(mutex_);
    // Capture may have been stopped between the caller's Enabled check and this lock.
    if (fd_ < 0) return;
    if (!WriteAll(fd_, bytes.data(), bytes.size())) {
      // Built before CloseLocked, which clears path_ and may change errno.
      const std::string text = "capture to " + path_ + " stopped: " + std::strerror(errno);
      CloseLocked();
      ReportFailure(text);
    }
  }

 private:
  // The caller must hold mutex_. Calling it with nothing open is fine, as the first Open does.
  void CloseLocked() {
    enabled_.store(false);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
  }

  std::mutex mutex_;
  std::atomic<bool> enabled_{false};
  int fd_ = -1;
  std::string path_;
};

Writer& TheWriter() {
  // Initialization of a local static is thread-safe, so racing first callers share one Writer and
  // the environment is read once.
  static Writer writer;
  return writer;
}

std::atomic<std::uint32_t> nextSerial{1};

}  // namespace

const char* ToText(End end) { return end == End::kClient ? "client" : "server"; }

const char* ToText(Direction direction) { return direction == Direction::kSent ? "sent" : "received"; }

const char* ToText(Kind kind) {
  switch (kind) {
    case Kind::kRequest:
      return "request";
    case Kind::kReply:
      return "reply";
    case Kind::kErrorReply:
      return "error reply";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "unknown";
}

void SetCaptureFile(const std::string& path) { TheWriter().Open(path); }

std::string CaptureFile() { return TheWriter().Path(); }

bool Enabled() { return TheWriter().Enabled(); }

std::uint32_t NewConnectionSerial() { return nextSerial.fetch_add(1); }

void Write(std::uint32_t connection, End end, Direction direction, Kind kind, std::uint64_t callId,
           const unsigned char* message, std::size_t length) {
  Writer& writer = TheWriter();
  // Leaves before the clock is read and the message copied, which keeps calls cheap while capture
  // is off.
  if (!writer.Enabled()) return;
  Record record;
  record.timeNanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  record.connection = connection;
  record.end = end;
  record.direction = direction;
  record.kind = kind;
  record.callId = callId;
  if (length > kMaxMessageSize) length = kMaxMessageSize;   // a reader refuses more
  record.message.assign(message, message + length);
  writer.Write(record);
}

// The version lands at byte 8 and the header size at byte 10, where Reader looks for them. Storing
// the size lets a reader skip header fields it does not know.
std::vector<unsigned char> EncodeHeader() {
  std::vector<unsigned char> out(kMagic, kMagic + sizeof kMagic);
  PutU16(out, kVersion);
  PutU16(out, static_cast<std::uint16_t>(kHeaderSize));
  PutU32(out, 0);
  return out;
}

// The leading size does not count its own 4 bytes. The fixed part takes 28, so a 10-byte message
// gives a size of 38 and fills 42 bytes of the file. The offsets used in Reader::Next must change
// together with this order.
std::vector<unsigned char> EncodeRecord(const Record& record) {
  std::vector<unsigned char> out;
  out.reserve(4 + kRecordFixedSize + record.message.size());
  PutU32(out, static_cast<std::uint32_t>(kRecordFixedSize + record.message.size()));
  PutU64(out, static_cast<std::uint64_t>(record.timeNanoseconds));
  PutU32(out, record.connection);
  out.push_back(static_cast<unsigned char>(record.end));
  out.push_back(static_cast<unsigned char>(record.direction));
  out.push_back(static_cast<unsigned char>(record.kind));
  out.push_back(0);
  PutU64(out, record.callId);
  PutU32(out, static_cast<std::uint32_t>(record.message.size()));
  out.insert(out.end(), record.message.begin(), record.message.end());
  return out;
}

// ---- reading

Reader::Reader(const std::string& path) : in_(path, std::ios::binary), path_(path) {
  if (!in_) throw CaptureError("cannot open " + path + ": " + std::strerror(errno));
  unsigned char header[kHeaderSize];
  in_.read(reinterpret_cast<char*>(header), sizeof header);
  const auto got = static_cast<std::size_t>(in_.gcount());
  // Tested before the header's full length, so a short file of another kind is reported as no
  // capture rather than as a truncated one.
  if (got < sizeof kMagic || std::memcmp(header, kMagic, sizeof kMagic) != 0) {
    throw CaptureError(path + " is not a capture file (its first bytes are not the capture magic)");
  }
  if (got < kHeaderSize) throw CaptureError(path + " ends inside the capture header");
  const auto version = static_cast<std::uint16_t>(GetLE(header + 8, 2));
  const auto headerSize = static_cast<std::uint16_t>(GetLE(header + 10, 2));
  if (version != kVersion) {
    throw CaptureError(path + " is a capture of version " + std::to_string(version) + "; this reader knows version " +
                       std::to_string(kVersion));
  }
  if (headerSize < kHeaderSize) throw CaptureError(path + " has a capture header of only " +
                                                   std::to_string(headerSize) + " bytes");
  // A longer header of a later revision: skip what this reader does not know.
  in_.ignore(headerSize - kHeaderSize);
  offset_ = headerSize;
  // After ignore, gcount holds the number of bytes skipped, so a smaller count means the file
  // ended early.
  if (static_cast<std::size_t>(in_.gcount()) != headerSize - kHeaderSize) {
    throw CaptureError(path + " ends inside the capture header");
  }
}

// Returns false only when the file ends exactly between two records; an end anywhere inside one
// throws. `record` is replaced only on success.
bool Reader::Next(Record& record) {
  const std::string where = path_ + ", record " + std::to_string(count_ + 1) + " at byte " + std::to_string(offset_);
  unsigned char sizeBytes[4];
  in_.read(reinterpret_cast<char*>(sizeBytes), 4);
  const auto got = static_cast<std::size_t>(in_.gcount());
  if (got == 0) return false;
  if (got < 4) throw CaptureError(where + ": the file ends inside the record's size");
  const auto size = static_cast<std::uint32_t>(GetLE(sizeBytes, 4));
  // The lower bound is tested first, otherwise the unsigned subtraction would wrap for a size
  // below the fixed part.
  if (size < kRecordFixedSize || size - kRecordFixedSize > kMaxMessageSize) {
    throw CaptureError(where + ": a record size of " + std::to_string(size) + " bytes is impossible");
  }
  unsigned char fixed[kRecordFixedSize];
  in_.read(reinterpret_cast<char*>(fixed), sizeof fixed);
  if (static_cast<std::size_t>(in_.gcount()) != sizeof fixed) {
    throw CaptureError(where + ": the file ends inside the record");
  }
  const auto length = static_cast<std::uint32_t>(GetLE(fixed + 24, 4));
  // The length is stored twice, directly and within the record size; a mismatch reveals damage
  // before any message byte is read.
  if (length != size - kRecordFixedSize) {
    throw CaptureError(where + ": the message length " + std::to_string(length) + " disagrees with the record size " +
                       std::to_string(size));
  }
  // Checked before the casts below, so callers get only values that the enums name.
  if (fixed[12] > 1 || fixed[13] > 1 || fixed[14] > 2) {
    throw CaptureError(where + ": unknown end, direction or kind");
  }
  Record next;
  next.timeNanoseconds = static_cast<std::int64_t>(GetLE(fixed, 8));
  next.connection = static_cast<std::uint32_t>(GetLE(fixed + 8, 4));
  next.end = static_cast<End>(fixed[12]);
  next.direction = static_cast<Direction>(fixed[13]);
  next.kind = static_cast<Kind>(fixed[14]);
  next.callId = GetLE(fixed + 16, 8);
  // The bytes are read in pieces, so that a length near the limit in a short
  // (damaged) file allocates no more than the file holds.
  std::uint32_t left = length;
  char chunk[4096];
  while (left > 0) {
    const std::uint32_t want = left < sizeof chunk ? left : static_cast<std::uint32_t>(sizeof chunk);
    in_.read(chunk, want);
    const auto read = static_cast<std::uint32_t>(in_.gcount());
    next.message.insert(next.message.end(), chunk, chunk + read);
    if (read != want) {
      // `left` still includes the current piece. With 5000 of 10000 bytes present, the second
      // piece has left = 5904 and read = 904, giving 10000 - 5904 + 904 = 5000.
      throw CaptureError(where + ": the file ends inside the message (" + std::to_string(length - left + read) +
                         " of " + std::to_string(length) + " bytes)");
    }
    left -= read;
  }
  record = std::move(next);
  // The 4 is the size field itself. Offset and count move only after a complete record, so the
  // next error message names the right record and byte.
  offset_ += 4 + size;
  ++count_;
  return true;
}

}  // namespace vemra::proglibs::conduit::capture
