// Decode of what Encode wrote gives the value back, through both forms, for
// every record and list, with nothing set and with everything set; and the
// heap traffic of encoding and decoding.
#include "support/alloc_counter.h"
#include "support/samples.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>

namespace {

namespace K = vemra::iface::Korvel;
namespace conduit = vemra::proglibs::conduit;
using korvel_test::AllocationScope;
using korvel_test::Bytes;

// Public form round trip, plus the nested form writing the same bytes and
// reading them back.
template <class M, class T>
void ExpectRoundTrip(const T& value) {
  // These bytes are the reference for everything below. The nested form has to write exactly the
  // same ones, so a difference between the two forms fails here even if each could read back its
  // own output.
  const Bytes bytes = korvel_test::Encode<M>(value);
  std::size_t consumed = 0;
  EXPECT_TRUE(korvel_test::Decode<M>(bytes, &consumed) == value);
  // An equal value alone would not reveal a decoder that leaves bytes at the end unread, so the
  // consumed count has to cover the whole buffer.
  EXPECT_EQ(consumed, bytes.size());

  // Both pointers are null, so the marshallers run here have to encode and decode without a live
  // connection or any brokers.
  const std::shared_ptr<conduit::ConnectionHandler> connection;
  const std::shared_ptr<K::InterfaceBrokers> brokers;
  const K::WireContext wire{connection, brokers};
  conduit::ByteStream out(static_cast<std::size_t>(M::SizeOf(value)));
  M::Encode(out, value, wire);
  EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Size()), bytes);
  // The nested decoder reads the public form's bytes rather than those in out, which crosses the
  // two forms: one writes, the other reads.
  conduit::ByteStream in(bytes.data(), bytes.size());
  EXPECT_TRUE(M::Decode(in, wire) == value);
  EXPECT_EQ(in.Remaining(), 0u);
}

// Ties a trace label to a check. The std::function hides the marshaller and value types, so
// instantiations of ExpectRoundTrip with different template arguments fit in one table.
struct RoundTrip {
  const char* what;
  std::function<void()> check;
};

// A lambda builds its sample only when the check runs, so initialising this static table calls no
// sample builder and no marshaller. A new record needs an entry of its own and a line in the entry
// for records with nothing set.
const RoundTrip kRoundTrips[] = {
    {"SheetPair", [] { ExpectRoundTrip<K::SheetPairMarshaller>(korvel_test::FullSheetPair()); }},
    {"BitmapPair", [] { ExpectRoundTrip<K::BitmapPairMarshaller>(korvel_test::FullBitmapPair()); }},
    {"Integer64", [] { ExpectRoundTrip<K::Integer64Marshaller>(korvel_test::FullInteger64()); }},
    {"ConsumableEntry", [] { ExpectRoundTrip<K::ConsumableEntryMarshaller>(korvel_test::FullConsumableEntry()); }},
    {"CompleteResult", [] { ExpectRoundTrip<K::CompleteResultMarshaller>(korvel_test::FullCompleteResult()); }},
    {"CmykCurves", [] { ExpectRoundTrip<K::CmykCurvesMarshaller>(korvel_test::FullCmykCurves()); }},
    {"MediaAttributes", [] { ExpectRoundTrip<K::MediaAttributesMarshaller>(korvel_test::FullMediaAttributes()); }},
    {"MediaInfo", [] { ExpectRoundTrip<K::MediaInfoMarshaller>(korvel_test::FullMediaInfo()); }},
    {"PageAttributes", [] { ExpectRoundTrip<K::PageAttributesMarshaller>(korvel_test::FullPageAttributes()); }},
    {"SheetsToRemoveFromLocation",
     [] { ExpectRoundTrip<K::SheetsToRemoveFromLocationMarshaller>(korvel_test::FullSheetsToRemoveFromLocation()); }},
    {"ReconditionAction", [] { ExpectRoundTrip<K::ReconditionActionMarshaller>(korvel_test::FullReconditionAction()); }},
    {"RuntimeContradiction",
     [] { ExpectRoundTrip<K::RuntimeContradictionMarshaller>(korvel_test::FullRuntimeContradiction()); }},
    {"SheetAttributes", [] { ExpectRoundTrip<K::SheetAttributesMarshaller>(korvel_test::FullSheetAttributes()); }},
    {"SetAttributes", [] { ExpectRoundTrip<K::SetAttributesMarshaller>(korvel_test::FullSetAttributes()); }},
    {"every record with nothing set",
     [] {
       // These checks share one label, so a failure is traced to the group and not to the record.
       // The expectations are non-fatal, so the records after a failing one are still checked.
       ExpectRoundTrip<K::SheetPairMarshaller>(K::SheetPair());
       ExpectRoundTrip<K::BitmapPairMarshaller>(K::BitmapPair());
       ExpectRoundTrip<K::Integer64Marshaller>(K::Integer64());
       ExpectRoundTrip<K::ConsumableEntryMarshaller>(K::ConsumableEntry());
       ExpectRoundTrip<K::CompleteResultMarshaller>(K::CompleteResult());
       ExpectRoundTrip<K::CmykCurvesMarshaller>(K::CmykCurves());
       ExpectRoundTrip<K::MediaAttributesMarshaller>(K::MediaAttributes());
       ExpectRoundTrip<K::MediaInfoMarshaller>(K::MediaInfo());
       ExpectRoundTrip<K::PageAttributesMarshaller>(K::PageAttributes());
       ExpectRoundTrip<K::SheetsToRemoveFromLocationMarshaller>(K::SheetsToRemoveFromLocation());
       ExpectRoundTrip<K::ReconditionActionMarshaller>(K::ReconditionAction());
       ExpectRoundTrip<K::RuntimeContradictionMarshaller>(K::RuntimeContradiction());
       ExpectRoundTrip<K::SheetAttributesMarshaller>(K::SheetAttributes());
       ExpectRoundTrip<K::SetAttributesMarshaller>(K::SetAttributes());
     }},
    {"record lists with none, one and many elements",
     [] {
       ExpectRoundTrip<K::ConsumablesListMarshaller>(K::ConsumablesList{});
       ExpectRoundTrip<K::ConsumablesListMarshaller>(K::ConsumablesList{korvel_test::FullConsumableEntry()});
       // The default element sits between two full ones with different bases. If it were read with
       // the wrong length, the third element would start at the wrong byte and no longer compare
       // equal.
       ExpectRoundTrip<K::MediaListMarshaller>(
           K::MediaList{korvel_test::FullMediaAttributes(1), K::MediaAttributes(), korvel_test::FullMediaAttributes(2)});
       ExpectRoundTrip<K::ReconditionActionListMarshaller>(
           K::ReconditionActionList{korvel_test::FullReconditionAction(), K::ReconditionAction()});
       ExpectRoundTrip<K::RuntimeContradictionListMarshaller>(
           K::RuntimeContradictionList{K::RuntimeContradiction(), korvel_test::FullRuntimeContradiction()});
       // Parentheses pick the constructor taking a count and a value, giving 50 copies of the same
       // record.
       ExpectRoundTrip<K::SheetsToRemoveFromLocationsMarshaller>(K::SheetsToRemoveFromLocations(
           50, korvel_test::FullSheetsToRemoveFromLocation()));
     }},
    {"integer lists with none, one and many elements",
     [] {
       ExpectRoundTrip<K::CurveMarshaller>(K::Curve{});
       // A single INT_MIN has only the sign bit set, so a lost or misplaced sign shows at once.
       ExpectRoundTrip<K::CurveMarshaller>(K::Curve{INT_MIN});
       ExpectRoundTrip<K::InputTraysMarshaller>(K::InputTrays{1, -2, INT_MAX});
       // Parentheses matter here: they make 1000 zeros to overwrite, where braces would make a
       // list holding the one value 1000.
       K::MediaIdList many(1000);
       // Gives distinct values of both signs that stay within int: index 0 holds -3000000, 378
       // holds -6618, 379 holds 1301 and 999 holds 4911081. An element out of place therefore
       // breaks the comparison.
       for (int i = 0; i < 1000; ++i) many[static_cast<std::size_t>(i)] = i * 7919 - 3000000;
       ExpectRoundTrip<K::MediaIdListMarshaller>(many);
     }},
};

TEST(RoundTrips, GiveTheEncodedValueBackThroughBothForms) {
  for (const auto& r : kRoundTrips) {
    SCOPED_TRACE(r.what);
    r.check();
  }
}

TEST(RoundTrips, KeepBytesOfTextsUnchanged) {
  K::MediaInfo info;
  // The explicit length 6 is needed because the text starts with a zero byte; built from the bare
  // literal, the string would be empty. The bytes FF and 80 are not valid UTF-8, so any text
  // conversion on the way would change them.
  info.setName(std::string("\x00\xFF\x80 z\n", 6));
  // 70000 is above 65535, so a length kept in 16 bits could not describe this text.
  info.setDescription(std::string(70000, 'x'));
  ExpectRoundTrip<K::MediaInfoMarshaller>(info);
}

TEST(EncodeCost, AllocatesNothingBeyondTheStream) {
  const K::SetAttributes set = korvel_test::FullSetAttributes();
  const K::SheetAttributes sheet = korvel_test::FullSheetAttributes();
  const std::shared_ptr<conduit::ConnectionHandler> connection;
  const auto brokers = std::shared_ptr<K::InterfaceBrokers>();
  // One stream sized for both records, so the second Encode has to carry on where the first
  // stopped.
  conduit::ByteStream stream(static_cast<std::size_t>(K::SetAttributesMarshaller::SizeOf(set) +
                                                      K::SheetAttributesMarshaller::SizeOf(sheet)));
  // Opened only once the samples and the stream exist, since building them may allocate. The
  // WireContext temporaries are made inside the scope and so count towards the zero.
  AllocationScope allocations;
  K::SetAttributesMarshaller::Encode(stream, set, K::WireContext{connection, brokers});
  K::SheetAttributesMarshaller::Encode(stream, sheet, K::WireContext{connection, brokers});
  EXPECT_EQ(allocations.count(), 0);
  // A full stream shows that the two SizeOf results add up to exactly what was written.
  EXPECT_EQ(stream.Size(), stream.Capacity());
}

TEST(DecodeCost, AllocatesOnlyWhatTheValueHolds) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::function<void(conduit::ByteStream&)> decode;
    long allocations;
  };
  const std::shared_ptr<conduit::ConnectionHandler> connection;
  const std::shared_ptr<K::InterfaceBrokers> brokers;
  const K::WireContext wire{connection, brokers};
  K::RuntimeContradiction withMedia;
  withMedia.setMedia(K::MediaInfo());
  K::SetAttributes oneEach;   // short texts stay inside their strings
  oneEach.setPerfectBindingCoverMedia(K::MediaAttributes());
  oneEach.setMediaForecast({K::MediaAttributes()});
  oneEach.setMediaForecastIds({7});
  K::SetAttributes longTexts = oneEach;
  longTexts.setOutputLocation(std::string(40, 'o'));
  longTexts.setFileName(std::string(100, 'f'));
  const K::MediaIdList manyIds(1000, 42);
  const K::MediaList fourMedia(4, K::MediaAttributes());
  const Case cases[] = {
      {"a SheetPair: its fields", korvel_test::Encode<K::SheetPairMarshaller>(K::SheetPair(1, 2)),
       [&](conduit::ByteStream& s) { (void)K::SheetPairMarshaller::Decode(s, wire); }, 1},
      {"a RuntimeContradiction with its MediaInfo", korvel_test::Encode<K::RuntimeContradictionMarshaller>(withMedia),
       [&](conduit::ByteStream& s) { (void)K::RuntimeContradictionMarshaller::Decode(s, wire); }, 2},
      // The record, SizeOfFirstSheet, the cover medium with its MediaSize, one
      // list buffer with one medium and its MediaSize, one id list buffer.
      {"a SetAttributes with one of each", korvel_test::Encode<K::SetAttributesMarshaller>(oneEach),
       [&](conduit::ByteStream& s) { (void)K::SetAttributesMarshaller::Decode(s, wire); }, 8},
      {"a SetAttributes with two long texts: one allocation each",
       korvel_test::Encode<K::SetAttributesMarshaller>(longTexts),
       [&](conduit::ByteStream& s) { (void)K::SetAttributesMarshaller::Decode(s, wire); }, 10},
      // A list's buffer is made once, at the size its count gives.
      {"a thousand ids: one buffer", korvel_test::Encode<K::MediaIdListMarshaller>(manyIds),
       [&](conduit::ByteStream& s) { (void)K::MediaIdListMarshaller::Decode(s, wire); }, 1},
      {"four media: one buffer, each medium with its MediaSize", korvel_test::Encode<K::MediaListMarshaller>(fourMedia),
       [&](conduit::ByteStream& s) { (void)K::MediaListMarshaller::Decode(s, wire); }, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    conduit::ByteStream stream(c.bytes.data(), c.bytes.size());
    AllocationScope allocations;
    c.decode(stream);
    EXPECT_EQ(allocations.count(), c.allocations);
  }
}

}  // namespace
