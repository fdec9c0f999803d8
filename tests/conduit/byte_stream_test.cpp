/*
 * Checks the byte stream and the int, bool and string marshallers against exact bytes and exact
 * error texts. A stream appends writes up to its capacity and reads forward through what was
 * written, with a separate position for each. A refused call throws StreamError and must leave
 * both positions alone, so several tests catch the error and go on using the same stream. The
 * round-trip tests encode into a stream and decode from that same stream, which needs no rewind in
 * between.
 */
#include <vemra/proglibs/conduit/byte_stream.h>
#include <vemra/proglibs/conduit/marshallers.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vemra::proglibs::conduit;
using ::testing::HasSubstr;

std::vector<unsigned char> Bytes(const ByteStream& stream) {
  return std::vector<unsigned char>(stream.Data(), stream.Data() + stream.Size());
}

TEST(ByteStream, RefusesToWritePastItsCapacityAndStaysUnchanged) {
  ByteStream stream(5);
  stream.Write("abc", 3);
  try {
    // Three of five bytes are used, so this write must be refused whole, not cut down to the two
    // that fit.
    stream.Write("xyz", 3);
    FAIL() << "write past the capacity was accepted";
  } catch (const StreamError& error) {
    EXPECT_STREQ(error.what(), "write of 3 bytes with 2 bytes free in a message of 5 bytes");
  }
  EXPECT_EQ(stream.Size(), 3u);
  // Fits exactly only if the refused write moved nothing; the text below also shows that no x or y
  // was left behind.
  stream.Write("de", 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Data()), 5), "abcde");
}

TEST(ByteStream, RefusesToReadPastWhatWasWrittenAndStaysUnchanged) {
  const unsigned char data[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  ByteStream stream(data, sizeof data);
  stream.Read(7);
  try {
    stream.Read(4);
    FAIL() << "read past the end was accepted";
  } catch (const StreamError& error) {
    EXPECT_STREQ(error.what(), "read of 4 bytes with 2 remaining in a message of 9 bytes");
  }
  EXPECT_EQ(stream.Remaining(), 2u);
  EXPECT_EQ(*stream.Read(1), 8);
}

TEST(ByteStream, ReadsOnlyTheWrittenPartOfAnAllocatedMessage) {
  ByteStream stream(8);
  stream.Write("ab", 2);
  EXPECT_EQ(stream.Remaining(), 2u);
  // The limit is the two bytes written, not the capacity of eight.
  EXPECT_THROW(stream.Read(3), StreamError);
}

TEST(ByteStream, OfNoBytesAcceptsOnlyEmptyReadsAndWrites) {
  ByteStream stream(0);
  EXPECT_EQ(stream.Capacity(), 0u);
  stream.Write(nullptr, 0);
  stream.Read(0);
  EXPECT_THROW(stream.Write("a", 1), StreamError);
  EXPECT_THROW(stream.Read(1), StreamError);
}

TEST(ByteStream, KeepsHeadroomInFrontOfTheMessage) {
  ByteStream stream(4, 8);
  EXPECT_EQ(stream.HeadroomSize(), 8u);
  EXPECT_EQ(stream.Headroom() + 8, stream.Data());
  stream.Write("abcd", 4);
  // Headroom does not count as capacity: four bytes fill the message though eight lie free in
  // front of it.
  EXPECT_THROW(stream.Write("e", 1), StreamError);
}

TEST(ByteStream, SetSizeMarksReceivedBytesAndRefusesMoreThanTheCapacity) {
  ByteStream stream(4);
  stream.MutableData()[0] = 7;
  // Storing through MutableData() does not move the size, so SetSize() has to announce the byte
  // before it can be read.
  stream.SetSize(1);
  EXPECT_EQ(*stream.Read(1), 7);
  EXPECT_THROW(stream.SetSize(5), StreamError);
  stream.Rewind();
  EXPECT_EQ(stream.Remaining(), 1u);
}

TEST(IntMarshaller, WritesFourBytesLittleEndianAndReadsThemBack) {
  const struct {
    int value;
    std::vector<unsigned char> bytes;
  } cases[] = {{0, {0, 0, 0, 0}},
               {1, {1, 0, 0, 0}},
               {0x12345678, {0x78, 0x56, 0x34, 0x12}},
               {-1, {0xff, 0xff, 0xff, 0xff}},
               {-2147483647 - 1, {0, 0, 0, 0x80}}};
  for (const auto& c : cases) {
    ByteStream stream(4);
    IntMarshaller::Encode(stream, c.value);
    EXPECT_EQ(Bytes(stream), c.bytes) << c.value;
    EXPECT_EQ(IntMarshaller::Decode(stream), c.value);
  }
}

TEST(BoolMarshaller, TakesAnyNonZeroByteAsTrue) {
  const unsigned char data[] = {0, 1, 2, 0xff};
  auto stream = std::make_shared<ByteStream>(data, sizeof data);
  EXPECT_FALSE(BoolMarshaller::Decode(stream, nullptr));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(BoolMarshaller::Decode(stream, nullptr));
  ByteStream out(2);
  BoolMarshaller::Encode(out, true);
  BoolMarshaller::Encode(out, false);
  EXPECT_EQ(Bytes(out), (std::vector<unsigned char>{1, 0}));
}

TEST(StringMarshaller, WritesTheLengthThenTheBytesAndReadsThemBack) {
  // The length 3 is passed because a plain literal would end at its zero byte. That string takes 4
  // + 3 = 7 bytes, the empty one just its 4 length bytes.
  for (const std::string& text : {std::string(), std::string("KORVEL"), std::string("a\0b", 3)}) {
    auto stream = std::make_shared<ByteStream>(static_cast<std::size_t>(StringMarshaller::SizeOf(text)));
    StringMarshaller::Encode(stream, text, nullptr);
    EXPECT_EQ(stream->Size(), stream->Capacity());
    EXPECT_EQ(GetInt32(stream->Data()), static_cast<int>(text.size()));
    EXPECT_EQ(StringMarshaller::Decode(stream, nullptr), text);
  }
}

TEST(StringMarshaller, RefusesBadLengthsBeforeReadingAnythingOfTheString) {
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* message;
  } cases[] = {
      {"negative", {0xfb, 0xff, 0xff, 0xff, 'a'}, "string length -5 is negative"},
      {"longer than the message", {3, 0, 0, 0, 'a', 'b'}, "string length 3 exceeds the 2 bytes remaining"},
      {"huge", {0xff, 0xff, 0xff, 0x7f}, "string length 2147483647 exceeds the 0 bytes remaining"},
      {"no room for the length", {1, 0}, "read of 4 bytes with 2 remaining"},
  };
  for (const auto& c : cases) {
    ByteStream stream(c.bytes.data(), c.bytes.size());
    try {
      StringMarshaller::Decode(stream);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const StreamError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message)) << c.name;
    }
    // Covers the length field too: in the negative case all five bytes must still be unread, not
    // just the one after the length.
    EXPECT_EQ(stream.Remaining(), c.bytes.size()) << c.name << ": the stream moved";
  }
}

TEST(StringMarshaller, RefusesAStringThatDoesNotFitWithoutWritingItsLength) {
  ByteStream stream(6);
  // Four length bytes plus three of text make 7, one over the capacity; the length alone would
  // fit, so the check must come before it is written.
  EXPECT_THROW(StringMarshaller::Encode(stream, "abc"), StreamError);
  EXPECT_EQ(stream.Size(), 0u);
}

}  // namespace
