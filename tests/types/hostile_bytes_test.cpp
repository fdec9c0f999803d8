// Bytes from a peer that does not follow the format: every failure is the
// runtime's StreamError, never a crash, and nothing is allocated from a
// number the peer sent.
#include "support/alloc_counter.h"
#include "support/samples.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace K = vemra::iface::Korvel;
namespace conduit = vemra::proglibs::conduit;
using korvel_test::AllocationScope;
using korvel_test::Bytes;
using korvel_test::Wire;

// Feeds the decoders messages that are cut short, claim false counts or lengths, or are altered at
// random, and accepts only a decoded value or a StreamError. Decoders() pairs each decoder with a
// valid encoding, from which the truncation and corruption tests start; the count and length tests
// write their messages by hand with Wire. AllocationScope records the largest single request,
// which shows whether a number in the message became a reservation before the data behind it was
// seen.
struct Decoder {
  const char* record;
  std::function<void(const Bytes&)> decode;   // decodes one value from the bytes
  Bytes full;                                  // the encoding of a record with everything set
};

// M is named by the caller and T is deduced from the argument. The lambda needs no capture because
// the marshaller is a type, and the full record is encoded once, here.
template <class M, class T>
Decoder For(const char* record, const T& full) {
  return {record, [](const Bytes& bytes) { (void)korvel_test::Decode<M>(bytes); }, korvel_test::Encode<M>(full)};
}

const std::vector<Decoder>& Decoders() {
  using namespace korvel_test;   // NOLINT: the sample builders
  // Built on the first call and shared by the tests afterwards, so a test that changes bytes must
  // work on a copy.
  static const std::vector<Decoder> decoders = {
      For<K::SheetPairMarshaller>("SheetPair", FullSheetPair()),
      For<K::BitmapPairMarshaller>("BitmapPair", FullBitmapPair()),
      For<K::Integer64Marshaller>("Integer64", FullInteger64()),
      For<K::ConsumableEntryMarshaller>("ConsumableEntry", FullConsumableEntry()),
      For<K::CompleteResultMarshaller>("CompleteResult", FullCompleteResult()),
      For<K::CmykCurvesMarshaller>("CmykCurves", FullCmykCurves()),
      For<K::MediaAttributesMarshaller>("MediaAttributes", FullMediaAttributes()),
      For<K::MediaInfoMarshaller>("MediaInfo", FullMediaInfo()),
      For<K::PageAttributesMarshaller>("PageAttributes", FullPageAttributes()),
      For<K::SheetsToRemoveFromLocationMarshaller>("SheetsToRemoveFromLocation", FullSheetsToRemoveFromLocation()),
      For<K::ReconditionActionMarshaller>("ReconditionAction", FullReconditionAction()),
      For<K::RuntimeContradictionMarshaller>("RuntimeContradiction", FullRuntimeContradiction()),
      For<K::SheetAttributesMarshaller>("SheetAttributes", FullSheetAttributes()),
      For<K::SetAttributesMarshaller>("SetAttributes", FullSetAttributes()),
      For<K::MediaListMarshaller>("MediaList", K::MediaList{FullMediaAttributes(1), FullMediaAttributes(2)}),
      For<K::RuntimeContradictionListMarshaller>("RuntimeContradictionList",
                                                 K::RuntimeContradictionList{FullRuntimeContradiction()}),
      For<K::ReconditionActionListMarshaller>("ReconditionActionList",
                                              K::ReconditionActionList{FullReconditionAction()}),
  };
  return decoders;
}

TEST(HostileBytes, EveryTruncationOfEveryRecordFailsWithStreamError) {
  for (const auto& d : Decoders()) {
    SCOPED_TRACE(d.record);
    // Covers each proper prefix, the empty one included: an encoding of 8 bytes is cut at lengths
    // 0 to 7.
    for (std::size_t length = 0; length < d.full.size(); ++length) {
      // The prefix gets a buffer of its own, so that a read past the cut leaves that buffer and a
      // sanitizer can notice it.
      const Bytes prefix(d.full.begin(), d.full.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_THROW(d.decode(prefix), conduit::StreamError) << "cut after " << length << " bytes";
    }
    // The counter-check: without it, a decoder that threw on any input would pass the loop above.
    EXPECT_NO_THROW(d.decode(d.full));
  }
}

// Counts no data backs: nothing may be reserved or allocated from them.
TEST(HostileBytes, HugeCountsFailAtTheEndOfTheDataWithoutLargeAllocations) {
  // INT_MAX four-byte ints would ask for almost 8 GiB, while 1000 could pass for a real count and
  // must still fail because the data end first.
  const int huge[] = {INT_MAX, 0x10000000, 1000};
  for (int count : huge) {
    SCOPED_TRACE(count);
    // The lambdas hold count by reference, which is sound because the table is rebuilt and used up
    // within one round of the loop.
    const struct {
      const char* what;
      std::function<void()> decode;
    } cases[] = {
        {"an int list", [&] { (void)korvel_test::Decode<K::MediaIdListMarshaller>(Wire().i32(count).i32(1).i32(2)); }},
        {"a record list",
         [&] { (void)korvel_test::Decode<K::MediaListMarshaller>(Wire().i32(count).then(korvel_test::FullMediaAttributesWire())); }},
        {"a list inside a record",
         [&] { (void)korvel_test::Decode<K::CompleteResultMarshaller>(Wire().set().i32(count).i32(0).unset().i32(1)); }},
        {"a curve inside a page",
         [&] {
           (void)korvel_test::Decode<K::CmykCurvesMarshaller>(Wire().i32(1).i32(5).i32(count).i32(6));
         }},
        {"a list of lists",
         [&] {
           (void)korvel_test::Decode<K::ReconditionActionListMarshaller>(Wire().i32(2).i32(3).set().i32(count).unset());
         }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Opened per case and after the trace text is made. The message and the exception are still
      // created inside the scope, so the limit below has to leave room for them.
      AllocationScope allocations;
      EXPECT_THROW(c.decode(), conduit::StreamError);
      EXPECT_LT(allocations.largest(), 4096u);
    }
  }
}

TEST(HostileBytes, BadStringLengthsFailWithStreamErrorWithoutLargeAllocations) {
  // Converted to an unsigned size without a check, -1 and INT_MIN would become enormous. The two
  // positive lengths are valid numbers, but at most three bytes follow them.
  const int lengths[] = {-1, INT_MIN, 1000, INT_MAX};
  for (int length : lengths) {
    SCOPED_TRACE(length);
    // The well-formed fields in front lead the decoder up to the length under test. The messages
    // are built before the scope opens, so their own buffers are not measured.
    const Bytes page = Wire().i32(1).i32(0).i32(length).raw({'a', 'b', 'c'});   // RipUnitId
    const Bytes info = Wire().i32(length).raw({'x'});                           // Name
    const Bytes set = Wire().unset().boolean(true).i32(1).i32(2).i32(length);   // OutputLocation
    AllocationScope allocations;
    EXPECT_THROW((void)korvel_test::Decode<K::PageAttributesMarshaller>(page), conduit::StreamError);
    EXPECT_THROW((void)korvel_test::Decode<K::MediaInfoMarshaller>(info), conduit::StreamError);
    EXPECT_THROW((void)korvel_test::Decode<K::SetAttributesMarshaller>(set), conduit::StreamError);
    EXPECT_LT(allocations.largest(), 4096u);
  }
}

// Fixed-size fields next to each other, a list of ints and a text are
// checked against the message at once. Where the message is cut inside them,
// decoding still fails at the field that runs out, with the runtime's error
// for that read and the stream left at that field; DecodeInto has replaced
// the fields before it and left the others as they were.
TEST(HostileBytes, ACutFailsAtTheFieldThatRunsOutAsFieldByFieldReadingDoes) {
  const std::shared_ptr<conduit::ConnectionHandler> noConnection;
  const std::shared_ptr<K::InterfaceBrokers> noBrokers;
  const K::WireContext wire{noConnection, noBrokers};
  K::SheetPair pair(5, 6);
  K::MediaAttributes medium = korvel_test::FullMediaAttributes();
  K::MediaAttributes mediumCutAtTab = korvel_test::FullMediaAttributes();
  mediumCutAtTab.setMediaName("a");
  mediumCutAtTab.setMediaColor("b");
  mediumCutAtTab.setMediaDescription("c");
  mediumCutAtTab.setMediaSize(K::SheetPair(1, 2));
  mediumCutAtTab.setWeight(3);
  K::MediaAttributes mediumCutAtColor = korvel_test::FullMediaAttributes();
  mediumCutAtColor.setMediaName("a");
  K::MediaIdList ids{9, 9, 9, 9};
  const struct {
    const char* what;
    Bytes bytes;
    std::function<void(conduit::ByteStream&)> decodeInto;
    std::function<bool()> filled;   // whether the target holds what it should after the failure
    const char* error;
    std::size_t position;           // where the stream stands after the failure
  } cases[] = {
      {"the second int of a SheetPair", Wire().i32(7).raw({1, 2}),
       [&](conduit::ByteStream& s) { K::SheetPairMarshaller::DecodeInto(s, pair, wire); },
       [&] { return pair == K::SheetPair(7, 6); }, "read of 4 bytes with 2 remaining in a message of 6 bytes", 4},
      {"the Tab of a medium, after its MediaSize and Weight",
       Wire().str("a").str("b").str("c").i32(1).i32(2).i32(3).raw({9}),
       [&](conduit::ByteStream& s) { K::MediaAttributesMarshaller::DecodeInto(s, medium, wire); },
       [&] { return medium == mediumCutAtTab; }, "read of 4 bytes with 1 remaining in a message of 28 bytes", 27},
      {"the third id of a list", Wire().i32(3).i32(1).i32(2).raw({3, 0}),
       [&](conduit::ByteStream& s) { K::MediaIdListMarshaller::DecodeInto(s, ids, wire); },
       [&] { return ids == K::MediaIdList{1, 2}; }, "read of 4 bytes with 2 remaining in a message of 14 bytes", 12},
      {"a text longer than the rest", Wire().str("a").i32(5).raw({'b', 'c'}),
       [&](conduit::ByteStream& s) {
         medium = korvel_test::FullMediaAttributes();
         K::MediaAttributesMarshaller::DecodeInto(s, medium, wire);
       },
       [&] { return medium == mediumCutAtColor; },
       "string length 5 exceeds the 2 bytes remaining in a message of 11 bytes", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    conduit::ByteStream stream(c.bytes.data(), c.bytes.size());
    try {
      c.decodeInto(stream);
      ADD_FAILURE() << "decoded a cut message";
    } catch (const conduit::StreamError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(stream.ReadPosition(), c.position);
    EXPECT_TRUE(c.filled());
  }
}

// The same for writing: a message too small for a run of fixed-size fields
// fails at the field that does not fit, the fields before it written.
TEST(HostileBytes, AMessageTooSmallFailsAtTheFieldThatDoesNotFit) {
  const std::shared_ptr<conduit::ConnectionHandler> noConnection;
  const std::shared_ptr<K::InterfaceBrokers> noBrokers;
  const K::WireContext wire{noConnection, noBrokers};
  const K::MediaAttributes medium("a", "b", "c", K::SheetPair(1, 2), 3, K::TABTYPE_NONE, K::INSERTTYPE_NONE, 0, 0,
                                  K::FEEDDIRECTION_LEF);
  const struct {
    const char* what;
    std::size_t capacity;
    std::function<void(conduit::ByteStream&)> encode;
    Bytes written;
    const char* error;
  } cases[] = {
      {"the second int of a SheetPair", 6,
       [&](conduit::ByteStream& s) { K::SheetPairMarshaller::Encode(s, K::SheetPair(7, 8), wire); }, Wire().i32(7),
       "write of 4 bytes with 2 bytes free in a message of 6 bytes"},
      {"the Tab of a medium, after its MediaSize and Weight", 28,
       [&](conduit::ByteStream& s) { K::MediaAttributesMarshaller::Encode(s, medium, wire); },
       Wire().str("a").str("b").str("c").i32(1).i32(2).i32(3),
       "write of 4 bytes with 1 byte free in a message of 28 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    conduit::ByteStream stream(c.capacity);
    try {
      c.encode(stream);
      ADD_FAILURE() << "encoded into too small a message";
    } catch (const conduit::StreamError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(Bytes(stream.Data(), stream.Data() + stream.Size()), c.written);
  }
}

// Random changes to valid encodings: each decode either succeeds or fails
// with StreamError. Run under the sanitizers, this also shows that no byte
// past the message is read and nothing leaks on the way out.
TEST(HostileBytes, CorruptedRecordsDecodeOrFailWithStreamError) {
  // The fixed seed makes a failure repeatable. One generator serves the whole table, so adding a
  // decoder or changing an encoding's size also changes the inputs of the entries after it.
  std::mt19937 random(20240611);
  for (const auto& d : Decoders()) {
    SCOPED_TRACE(d.record);
    for (int round = 0; round < 300; ++round) {
      Bytes bytes = d.full;
      // Gives 1 to 4 changes. Positions may repeat and a new byte may equal the old one, so some
      // rounds decode an unchanged message.
      const int changes = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < changes; ++i) {
        // The remainder needs a size above zero, so an entry that encodes to no bytes cannot join
        // the table.
        bytes[random() % bytes.size()] = static_cast<unsigned char>(random());
      }
      // About one round in four also loses its tail; the new length is between 0 and size - 1, so
      // it is shorter each time.
      if (random() % 4 == 0) bytes.resize(random() % bytes.size());
      // Only StreamError is swallowed. Any other exception leaves the loop and fails the test.
      try {
        d.decode(bytes);
      } catch (const conduit::StreamError&) {
      }
    }
  }
}

}  // namespace
