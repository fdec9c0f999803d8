// Traffic capture: the file format, the writer under concurrency, and what
// the in-process pair records for a call, a failed call and a call back.
#include <vemra/proglibs/conduit/capture.h>
#include <vemra/proglibs/conduit/loopback.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace conduit = vemra::proglibs::conduit;
namespace capture = conduit::capture;
using ::testing::HasSubstr;
using Bytes = std::vector<unsigned char>;

// The process id keeps two runs of this binary at the same time from writing to the same file;
// `name` separates the tests inside one run.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "capture_test_" + std::to_string(::getpid()) + "_" + name;
}

// Next returns false at the regular end of the file. A damaged file throws CaptureError instead,
// which leaves this function and fails the test that called it.
std::vector<capture::Record> ReadAll(const std::string& path) {
  capture::Reader reader(path);
  std::vector<capture::Record> records;
  capture::Record record;
  while (reader.Next(record)) records.push_back(record);
  return records;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stops capturing when a test ends, whatever it did.
class Capture : public ::testing::Test {
 protected:
  void TearDown() override {
    // The capture file is state of the whole process, so a capture left on would go on into the
    // next test. It is switched off before the file is removed.
    capture::SetCaptureFile("");
    std::remove(path.c_str());
  }
  // Runs while the fixture is being built, when googletest already knows the current test, so each
  // test gets a file of its own.
  std::string path = TempPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

// A stub that answers its request's 4-byte payload doubled, or fails when it is 0.
class DoublingStub : public conduit::IStub {
 public:
  int GetObjectId() override { return 1; }
  void* GetObject() override { return this; }
  std::shared_ptr<conduit::ByteStream> Receive(std::shared_ptr<conduit::ByteStream> request,
                                               std::shared_ptr<conduit::ConnectionHandler> connection) override {
    // The object id has been read by the time Receive is called; what is left is the one byte that
    // Request writes as 0, then the payload. A payload of 21 gives a reply holding 42.
    request->Read(1);
    const int value = conduit::IntMarshaller::Decode(*request);
    if (value == 0) return nullptr;
    auto reply = connection->Allocate(4);
    conduit::IntMarshaller::Encode(*reply, 2 * value);
    return reply;
  }
  // The stub lives on the test's stack, so references are not counted, and a constant 1 says that
  // it is still in use.
  void IncreaseReferenceCount() override {}
  int DecreaseReferenceCount(int) override { return 1; }
  bool AcceptsModule(int) override { return true; }
};

// 4 bytes of object id, 1 zero byte and 4 bytes of payload make the 9 allocated. Integers go low
// byte first: object 1 with payload 21 is 1 0 0 0 0 21 0 0 0.
std::shared_ptr<conduit::ByteStream> Request(conduit::ConnectionHandler& end, int objectId, int payload) {
  auto request = end.Allocate(9);
  conduit::IntMarshaller::Encode(*request, objectId);
  conduit::ByteMarshaller::Encode(*request, 0);
  conduit::IntMarshaller::Encode(*request, payload);
  return request;
}

TEST_F(Capture, RecordsRoundTripThroughTheFileFormat) {
  capture::Record a;
  a.timeNanoseconds = 1700000000123456789;
  a.connection = 7;
  a.end = capture::End::kServer;
  a.direction = capture::Direction::kReceived;
  a.kind = capture::Kind::kErrorReply;
  a.callId = 0x0102030405060708ULL;
  a.message = {1, 2, 3};
  capture::Record empty;   // a message of 0 bytes is a valid reply
  empty.kind = capture::Kind::kReply;
  Bytes file = capture::EncodeHeader();
  for (const auto& r : {a, empty}) {
    const Bytes bytes = capture::EncodeRecord(r);
    file.insert(file.end(), bytes.begin(), bytes.end());
  }
  WriteFile(path, file);

  const auto records = ReadAll(path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].timeNanoseconds, a.timeNanoseconds);
  EXPECT_EQ(records[0].connection, 7u);
  EXPECT_EQ(records[0].end, capture::End::kServer);
  EXPECT_EQ(records[0].direction, capture::Direction::kReceived);
  EXPECT_EQ(records[0].kind, capture::Kind::kErrorReply);
  EXPECT_EQ(records[0].callId, a.callId);
  EXPECT_EQ(records[0].message, a.message);
  EXPECT_TRUE(records[1].message.empty());
  EXPECT_EQ(records[1].kind, capture::Kind::kReply);
}

TEST_F(Capture, DamagedFilesAreRefusedWithTheReasonAfterTheGoodRecords) {
  capture::Record good;
  // With 4 message bytes the size field holds 28 + 4 = 32, and the whole record takes 4 more bytes
  // for the field itself, 36.
  good.message = {9, 9, 9, 9};
  const Bytes header = capture::EncodeHeader();
  const Bytes record = capture::EncodeRecord(good);
  // Puts one undamaged record before the damage, so these cases also show that it is still handed
  // out before the error.
  auto withTail = [&](Bytes tail) {
    Bytes file = header;
    file.insert(file.end(), record.begin(), record.end());
    file.insert(file.end(), tail.begin(), tail.end());
    return file;
  };
  Bytes cutRecord(record.begin(), record.end() - 2);
  Bytes hugeSize = record;
  // The size is stored low byte first, so index 3 is its top byte: 32 becomes 0x7f000020.
  hugeSize[3] = 0x7f;   // size field far beyond the limit
  Bytes lengthMismatch = record;
  // The size still says 32, which leaves 4 bytes for the message, while the length now claims 3.
  lengthMismatch[4 + 24] = 3;   // message length no longer size - 28
  Bytes badKind = record;
  badKind[4 + 14] = 9;
  Bytes otherVersion = header;
  otherVersion[8] = 2;

  const struct {
    const char* name;
    Bytes file;
    std::size_t goodRecords;
    const char* reason;
  } cases[] = {
      {"not a capture", {'h', 'e', 'l', 'l', 'o', '\n'}, 0, "not a capture file"},
      {"later version", otherVersion, 0, "version 2"},
      {"cut in a size", withTail({1, 0}), 1, "ends inside the record's size"},
      {"cut in a message", withTail(cutRecord), 1, "ends inside the message (2 of 4 bytes)"},
      {"impossible size", withTail(hugeSize), 1, "impossible"},
      {"length disagrees", withTail(lengthMismatch), 1, "disagrees"},
      {"unknown kind", withTail(badKind), 1, "unknown end, direction or kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.file);
    // Counted outside the try so the number survives the throw. The reader is built inside it, so
    // a refusal may come from opening the file as well as from Next.
    std::size_t read = 0;
    try {
      capture::Reader reader(path);
      capture::Record r;
      while (reader.Next(r)) ++read;
      ADD_FAILURE() << "no error";
    } catch (const conduit::CaptureError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
    }
    EXPECT_EQ(read, c.goodRecords);
  }
}

TEST_F(Capture, ThreadsWritingAtOnceLeaveWholeRecordsInTheFile) {
  capture::SetCaptureFile(path);
  ASSERT_TRUE(capture::Enabled());
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Each message repeats its thread's number, so a torn record shows.
        const Bytes message(static_cast<std::size_t>(1 + i % 300), static_cast<unsigned char>(t));
        // The thread number goes in as the connection and `i` as the call id, so each record
        // carries what is needed to check its own length and content. With `i` up to 199 the
        // messages are 1 to 200 bytes long.
        capture::Write(static_cast<std::uint32_t>(t), capture::End::kClient, capture::Direction::kSent,
                       capture::Kind::kRequest, static_cast<std::uint64_t>(i), message.data(), message.size());
      }
    });
  }
  // Capturing may stop only after the last Write, or records would be missing from the 8 * 200 =
  // 1600 expected.
  for (auto& thread : threads) thread.join();
  capture::SetCaptureFile("");

  const auto records = ReadAll(path);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach));
  std::map<std::uint32_t, int> perThread;
  for (const auto& r : records) {
    ++perThread[r.connection];
    EXPECT_EQ(r.message.size(), 1 + r.callId % 300);
    for (unsigned char byte : r.message) ASSERT_EQ(byte, r.connection);
  }
  for (const auto& [thread, count] : perThread) EXPECT_EQ(count, kEach) << "thread " << thread;
}

TEST_F(Capture, APercentPInTheNameBecomesTheProcessId) {
  const std::string pattern = TempPath("pid_%p");
  capture::SetCaptureFile(pattern);
  const std::string expected = TempPath("pid_" + std::to_string(::getpid()));
  EXPECT_EQ(capture::CaptureFile(), expected);
  capture::SetCaptureFile("");
  EXPECT_TRUE(ReadAll(expected).empty());
  // TearDown removes `path`, which is another file.
  std::remove(expected.c_str());
}

TEST_F(Capture, AFileThatCannotBeCreatedIsAnErrorAndCaptureStaysOff) {
  EXPECT_THROW(capture::SetCaptureFile("/nonexistent-dir/x/capture"), conduit::CaptureError);
  EXPECT_FALSE(capture::Enabled());
}

// A link planted where the capture goes (in a shared directory, say) must
// not make the capture empty or overwrite another file.
TEST_F(Capture, ALinkWhereTheCaptureGoesIsRefusedAndTheFileItNamesIsLeftAsItWas) {
  const std::string other = TempPath("other-file");
  WriteFile(other, {'k', 'e', 'e', 'p'});
  const struct {
    const char* what;
    int (*plant)(const char* target, const char* at);
    const char* says;
  } cases[] = {
      {"a symbolic link", [](const char* target, const char* at) { return ::symlink(target, at); }, "symbolic link"},
      {"a hard link", [](const char* target, const char* at) { return ::link(target, at); }, "other names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.plant(other.c_str(), path.c_str()), 0);
    try {
      capture::SetCaptureFile(path);
      ADD_FAILURE() << "the capture went through " << c.what;
    } catch (const conduit::CaptureError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.says));
    }
    EXPECT_FALSE(capture::Enabled());
    EXPECT_EQ(ReadFile(other), "keep");
    std::remove(path.c_str());
  }
  std::remove(other.c_str());
}

TEST_F(Capture, TheInProcessPairRecordsEachCallOnceWithPairedCallIds) {
  conduit::LoopbackPair pair = conduit::MakeLoopbackPair({"korvel"});
  DoublingStub stub;
  // The empty deleter keeps the shared pointer from deleting a stub that lives on the stack.
  auto shared = std::shared_ptr<conduit::IStub>(&stub, [](conduit::IStub*) {});
  pair.server->GetOrCreateStub(&stub, "Doubling", [&](void*, int, auto) { return shared; });
  pair.client->GetOrCreateStub(&stub, "Doubling", [&](void*, int, auto) { return shared; });
  // Switched on after the setup and off before Close, so the file holds just the messages of the
  // three calls.
  capture::SetCaptureFile(path);

  ASSERT_TRUE(pair.client->Send(Request(*pair.client, 1, 21), true));
  EXPECT_THROW(pair.client->Send(Request(*pair.client, 1, 0), true), conduit::RemoteError);
  ASSERT_TRUE(pair.server->Send(Request(*pair.server, 1, 5), true));   // a call back from the server
  capture::SetCaptureFile("");
  pair.client->Close();

  const auto records = ReadAll(path);
  // Three calls with a request and a reply each; the records at 0, 2 and 4 are the requests.
  ASSERT_EQ(records.size(), 6u);
  std::set<std::uint32_t> connections;
  for (const auto& r : records) connections.insert(r.connection);
  EXPECT_EQ(connections.size(), 1u) << "both ends record under the pair's one serial";

  EXPECT_EQ(records[0].kind, capture::Kind::kRequest);
  EXPECT_EQ(records[0].end, capture::End::kClient);
  EXPECT_EQ(records[0].direction, capture::Direction::kSent);
  EXPECT_EQ(records[0].message, (Bytes{1, 0, 0, 0, 0, 21, 0, 0, 0}));
  EXPECT_EQ(records[1].kind, capture::Kind::kReply);
  EXPECT_EQ(records[1].direction, capture::Direction::kReceived);
  EXPECT_EQ(records[1].callId, records[0].callId);
  EXPECT_EQ(records[1].message, (Bytes{42, 0, 0, 0}));

  EXPECT_EQ(records[3].kind, capture::Kind::kErrorReply);
  EXPECT_EQ(records[3].callId, records[2].callId);
  EXPECT_NE(records[2].callId, records[0].callId);
  EXPECT_THAT(std::string(records[3].message.begin(), records[3].message.end()), HasSubstr("gave no reply"));

  EXPECT_EQ(records[4].end, capture::End::kServer);
  // Caller is the end that made the call, Sender the end a message came from. In the reply to the
  // call back they differ: the server called, the client answered.
  EXPECT_EQ(records[4].Caller(), capture::End::kServer);
  EXPECT_EQ(records[5].Caller(), capture::End::kServer);
  EXPECT_EQ(records[5].Sender(), capture::End::kClient);
}

}  // namespace
