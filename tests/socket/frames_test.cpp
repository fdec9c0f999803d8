// The frame corpus: each file in frames/ is a sequence of bytes that a raw
// client sends to a real server process (socket_peer serve), with the outcome
// it must have. New cases are new files; this loop runs every one of them.
//
// The format of a file (frames/README.md says the same, with examples):
//
//   # a comment runs from '#' to the end of the line (outside quotes)
//   expect: OUTCOME         required, once
//   handshake: yes | no     yes (the default): the client completes the
//                           handshake first; no: the bytes are the first the
//                           connection carries, in place of the handshake
//   then: close sending     after the bytes the client shuts down its sending
//                           side, so the server reads end of file (a frame
//                           cut short stays cut short)
//   known fault: TEXT       the server does not yet have the outcome: the
//                           case is skipped with TEXT as the reason, until
//                           the fault is mended and the line goes
//
// Every other line holds bytes, in any mix of: pairs of hex digits ("2d",
// "00 00 00", "c0ffee"), "quoted text" (its bytes as they stand, no
// escapes), and XX*N (N times the byte XX, e.g. 78*100000).
//
// OUTCOME is one of
//   served              every request (kind 1) of the bytes is answered with
//                       a reply, nothing else comes (but a welcome for a
//                       hello in the bytes), and the server reports nothing
//                       about this client
//   error reply: TEXT   every request is answered, and the answers that are
//                       error replies (at least one) hold TEXT
//   reported: TEXT      nothing is answered (one-way requests)
//   refused: TEXT       the server answers with a refusal holding TEXT and
//                       closes the connection
//   closed[: TEXT]      the server closes the connection; before that it
//                       may only answer requests of the bytes (and a hello)
// Where a TEXT is given, the server's report naming this client (the
// transport's report, on the server's standard error) holds it too.
// After served, error reply and reported, the same connection still
// answers a request; after every case a new client is served, and in the
// end the server exits cleanly when told to.
#include "test_peer.h"

#include "support/process.h"
#include "support/raw_wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace socket_test {
namespace {

using namespace test_support;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

enum class Outcome { kServed, kErrorReply, kReported, kRefused, kClosed };

struct FrameCase {
  std::string name;   // the file's name without its ending
  std::string file;
  Outcome outcome = Outcome::kClosed;
  std::string text;   // what the answer and the report hold; may be empty for kClosed
  bool handshake = true;
  bool closeSending = false;
  std::string knownFault;
  std::string bytes;
  std::string problem;   // why the file cannot be read; the case fails with it
};

void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.file; }

std::string Trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// The bytes of one line (without its comment); false, with the reason, for
// what is not bytes.
bool LineBytes(const std::string& line, std::string& bytes, std::string& problem) {
  std::size_t at = 0;
  while (at < line.size()) {
    const char c = line[at];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++at;
      continue;
    }
    if (c == '"') {
      const std::size_t end = line.find('"', at + 1);
      if (end == std::string::npos) {
        problem = "unterminated quoted text";
        return false;
      }
      bytes += line.substr(at + 1, end - at - 1);
      at = end + 1;
      continue;
    }
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r' && line[end] != '"') ++end;
    const std::string token = line.substr(at, end - at);
    at = end;
    const std::size_t star = token.find('*');
    if (star != std::string::npos) {
      const std::string count = token.substr(star + 1);
      if (star != 2 || HexDigit(token[0]) < 0 || HexDigit(token[1]) < 0 || count.empty() ||
          !std::all_of(count.begin(), count.end(), [](char d) { return d >= '0' && d <= '9'; }) || count.size() > 9) {
        problem = "\"" + token + "\" is not XX*COUNT";
        return false;
      }
      bytes.append(std::stoul(count), static_cast<char>(HexDigit(token[0]) * 16 + HexDigit(token[1])));
      continue;
    }
    if (token.size() % 2 != 0 ||
        !std::all_of(token.begin(), token.end(), [](char d) { return HexDigit(d) >= 0; })) {
      problem = "\"" + token + "\" is not pairs of hex digits";
      return false;
    }
    for (std::size_t i = 0; i < token.size(); i += 2) {
      bytes += static_cast<char>(HexDigit(token[i]) * 16 + HexDigit(token[i + 1]));
    }
  }
  return true;
}

bool ParseOutcome(const std::string& value, FrameCase& c) {
  const struct {
    const char* word;
    Outcome outcome;
    bool needsText;
  } outcomes[] = {{"served", Outcome::kServed, false},      {"error reply", Outcome::kErrorReply, true},
                  {"reported", Outcome::kReported, true},   {"refused", Outcome::kRefused, true},
                  {"closed", Outcome::kClosed, false}};
  for (const auto& o : outcomes) {
    const std::string word = o.word;
    if (value.compare(0, word.size(), word) != 0) continue;
    const std::string rest = value.substr(word.size());
    if (rest.empty() && !o.needsText) {
      c.outcome = o.outcome;
      return true;
    }
    if (rest.empty() || rest[0] != ':' || o.outcome == Outcome::kServed) break;
    c.outcome = o.outcome;
    c.text = Trimmed(rest.substr(1));
    if (c.text.empty()) break;
    return true;
  }
  c.problem = "\"expect: " + value + "\" is not an outcome this runner knows";
  return false;
}

FrameCase ReadCase(const std::filesystem::path& file) {
  FrameCase c;
  c.file = file.filename().string();
  c.name = file.stem().string();
  for (char& ch : c.name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  std::ifstream in(file);
  if (!in) {
    c.problem = "cannot read the file";
    return c;
  }
  bool expected = false;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = c.file + ":" + std::to_string(number) + ": ";
    // The comment starts at the first '#' outside quotes.
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') quoted = !quoted;
      if (line[i] == '#' && !quoted) {
        line.erase(i);
        break;
      }
    }
    const std::string text = Trimmed(line);
    if (text.empty()) continue;
    const std::size_t colon = text.find(':');
    const std::string key = colon == std::string::npos ? "" : Trimmed(text.substr(0, colon));
    const std::string value = colon == std::string::npos ? "" : Trimmed(text.substr(colon + 1));
    if (key == "expect") {
      if (expected) {
        c.problem = where + "a second expect";
        return c;
      }
      expected = true;
      if (!ParseOutcome(value, c)) {
        c.problem = where + c.problem;
        return c;
      }
    } else if (key == "handshake") {
      if (value != "yes" && value != "no") {
        c.problem = where + "handshake is yes or no";
        return c;
      }
      c.handshake = value == "yes";
    } else if (key == "then") {
      if (value != "close sending") {
        c.problem = where + "the only \"then\" is \"close sending\"";
        return c;
      }
      c.closeSending = true;
    } else if (key == "known fault") {
      if (value.empty()) {
        c.problem = where + "a known fault says what it is";
        return c;
      }
      c.knownFault = value;
    } else {
      std::string problem;
      if (!LineBytes(text, c.bytes, problem)) {
        c.problem = where + problem;
        return c;
      }
    }
  }
  if (!expected) c.problem = c.file + ": no \"expect:\" line";
  return c;
}

std::vector<FrameCase> Corpus() {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(SOCKET_FRAMES_DIR, error)) {
    if (entry.path().extension() == ".frames") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<FrameCase> cases;
  for (const auto& file : files) cases.push_back(ReadCase(file));
  return cases;
}

// The whole frames at the start of `bytes` (the rest, if any, is cut short).
std::vector<RawFrame> WholeFrames(const std::string& bytes, bool& cutShort) {
  std::vector<RawFrame> frames;
  std::size_t at = 0;
  while (at + kRawHeaderSize <= bytes.size()) {
    std::uint64_t length = 0, callId = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
    for (int i = 15; i >= 8; --i) callId = (callId << 8) | static_cast<unsigned char>(bytes[at + i]);
    if (at + kRawHeaderSize + length > bytes.size()) break;
    RawFrame frame;
    frame.kind = static_cast<std::uint8_t>(bytes[at + 4]);
    frame.callId = callId;
    frames.push_back(frame);
    at += kRawHeaderSize + length;
  }
  cutShort = at != bytes.size();
  return frames;
}

std::string KindText(std::uint8_t kind) {
  static const char* const names[] = {"?", "request", "one-way request", "reply", "error reply", "hello", "welcome",
                                      "refusal"};
  return kind <= kRawRefusal ? names[kind] : "kind " + std::to_string(kind);
}

// A request to the test component's echo method.
std::string EchoRequest(std::uint64_t callId, const std::string& text) {
  return Frame(kRawRequest, callId, 0, RequestPayload(0, 0, std::string(1, static_cast<char>(kEcho)) + text));
}

class FrameSequence : public ::testing::TestWithParam<FrameCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(server.WaitForLine("ready", 20s), "ready") << server.OutputSoFar();
  }

  std::string SocketPath() const { return dir.Path() + "/test.socket"; }
  std::string Peer() const { return "client pid " + std::to_string(getpid()) + " "; }

  // A line of the server's output that names this client and holds `text`.
  bool ReportedWithin(const std::string& text, std::chrono::milliseconds timeout) {
    for (const auto until = std::chrono::steady_clock::now() + timeout;;) {
      std::istringstream lines(server.OutputSoFar());
      for (std::string line; std::getline(lines, line);) {
        if (line.find(Peer()) != std::string::npos && line.find(text) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // A request on `socket` is answered.
  void ExpectAnswering(RawSocket& socket, std::uint64_t callId) {
    ASSERT_TRUE(socket.Send(EchoRequest(callId, "still here"))) << "the connection no longer takes requests";
    RawFrame answer;
    ASSERT_EQ(socket.Read(answer), ReadResult::kFrame) << "the connection no longer answers";
    EXPECT_EQ(answer.kind, kRawReply) << KindText(answer.kind) << ": " << answer.payload;
    EXPECT_EQ(answer.callId, callId);
    EXPECT_EQ(answer.payload, "still here");
  }

  TempDir dir;
  Child server{SOCKET_PEER_PATH, {"serve", dir.Address()}};
};

TEST_P(FrameSequence, HasItsOutcome) {
  const FrameCase& c = GetParam();
  ASSERT_EQ(c.problem, "") << "the file is not in the corpus format (see frames/README.md)";
  if (!c.knownFault.empty()) GTEST_SKIP() << "a known fault of the server: " << c.knownFault;

  RawSocket client = RawSocket::Connect(SocketPath());
  ASSERT_TRUE(client.Connected());
  if (c.handshake) {
    ASSERT_TRUE(client.Handshake(kComponent, kModules)) << "the handshake before the bytes failed";
  }
  const bool sent = client.Send(c.bytes);
  if (c.closeSending) client.CloseWriting();

  bool cutShort = false;
  const std::vector<RawFrame> frames = WholeFrames(c.bytes, cutShort);
  std::set<std::uint64_t> requests;
  bool hello = false;
  std::uint64_t lastCall = 0;
  for (const RawFrame& frame : frames) {
    if (frame.kind == kRawRequest) requests.insert(frame.callId);
    hello = hello || (!c.handshake && frame.kind == kRawHello);
    lastCall = std::max(lastCall, frame.callId);
  }

  RawFrame answer;
  switch (c.outcome) {
    case Outcome::kServed:
    case Outcome::kErrorReply:
    case Outcome::kReported: {
      ASSERT_TRUE(sent) << "the server stopped taking the bytes";
      ASSERT_FALSE(cutShort) << "for this outcome the bytes must be whole frames";
      if (hello) {
        ASSERT_EQ(client.Read(answer), ReadResult::kFrame);
        ASSERT_EQ(answer.kind, kRawWelcome) << KindText(answer.kind) << ": " << answer.payload;
      }
      if (c.outcome == Outcome::kReported) {
        ASSERT_TRUE(requests.empty()) << "requests want answers: use another outcome";
      }
      int errors = 0;
      for (std::set<std::uint64_t> waiting = requests; !waiting.empty();) {
        ASSERT_EQ(client.Read(answer), ReadResult::kFrame) << waiting.size() << " request(s) not answered";
        ASSERT_EQ(waiting.erase(answer.callId), 1u) << "an answer to call " << answer.callId << ", which is not waiting";
        if (c.outcome == Outcome::kServed) {
          EXPECT_EQ(answer.kind, kRawReply) << "call " << answer.callId << ": " << KindText(answer.kind) << ": "
                                            << answer.payload;
        } else if (answer.kind == kRawError) {
          ++errors;
          EXPECT_THAT(answer.payload, HasSubstr(c.text));
        } else {
          EXPECT_EQ(answer.kind, kRawReply) << "call " << answer.callId << ": " << KindText(answer.kind);
        }
      }
      if (c.outcome == Outcome::kErrorReply) {
        EXPECT_GT(errors, 0) << "no request was answered with an error reply";
      }
      ExpectAnswering(client, lastCall + 1);
      break;
    }
    case Outcome::kRefused:
      ASSERT_EQ(client.Read(answer), ReadResult::kFrame) << "no answer to the hello";
      EXPECT_EQ(answer.kind, kRawRefusal) << KindText(answer.kind) << ": " << answer.payload;
      EXPECT_THAT(answer.payload, HasSubstr(c.text));
      EXPECT_EQ(client.Read(answer), ReadResult::kClosed) << "the connection stayed open after the refusal";
      break;
    case Outcome::kClosed:
      for (;;) {
        const ReadResult got = client.Read(answer);
        if (got == ReadResult::kClosed) break;
        ASSERT_EQ(got, ReadResult::kFrame) << "the connection stayed open";
        const bool answersRequest =
            (answer.kind == kRawReply || answer.kind == kRawError) && requests.count(answer.callId) == 1;
        const bool welcomesHello = answer.kind == kRawWelcome && hello;
        ASSERT_TRUE(answersRequest || welcomesHello)
            << "before the close the server sent a " << KindText(answer.kind) << " (call " << answer.callId
            << "): " << answer.payload;
      }
      break;
  }

  if (!c.text.empty()) {
    EXPECT_TRUE(ReportedWithin(c.text, 10s)) << "no report naming this client holds \"" << c.text
                                             << "\"; the server wrote:\n"
                                             << server.OutputSoFar();
  } else if (c.outcome == Outcome::kServed) {
    EXPECT_FALSE(ReportedWithin("", 0ms)) << "the server reported on a client it served:\n" << server.OutputSoFar();
  }

  // The server goes on serving others, and ends cleanly.
  RawSocket next = RawSocket::Connect(SocketPath());
  ASSERT_TRUE(next.Connected());
  ASSERT_TRUE(next.Handshake(kComponent, kModules)) << "a new client is not welcomed";
  ExpectAnswering(next, 1);
  client.Close();
  next.Close();
  server.CloseInput();
  const Finished end = server.Wait(20s);
  EXPECT_EQ(end.exitCode, 0) << "the server ended with " << end.Describe();
}

INSTANTIATE_TEST_SUITE_P(Corpus, FrameSequence, ::testing::ValuesIn(Corpus()),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

// A wrong folder would run no case at all.
TEST(FrameCorpus, IsFound) { EXPECT_FALSE(Corpus().empty()) << "no *.frames file in " << SOCKET_FRAMES_DIR; }

}  // namespace
}  // namespace socket_test
