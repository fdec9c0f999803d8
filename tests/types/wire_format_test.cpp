// The bytes of the data wire format: the worked examples, every record with
// nothing set, every record with everything set, and what Decode accepts.
// Expected bytes are written by hand from the layout tables.
#include "support/samples.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

namespace {

namespace K = vemra::iface::Korvel;
namespace conduit = vemra::proglibs::conduit;
namespace gearhand = vemra::iface::gearhand;
using korvel_test::Bytes;
using korvel_test::Decode;
using korvel_test::Encode;
using korvel_test::Wire;

// ---- the worked examples

TEST(WorkedExamples, OptionalIntAndInteger64) {
  // An unset optional is its flag byte alone, with no value after it, so this record takes 1 + 4 =
  // 5 bytes. 1000 is 0x03E8, sent low byte first as E8 03 00 00.
  EXPECT_EQ(Encode<K::Integer64Marshaller>(K::Integer64({}, 1000)), (Bytes{0x00, 0xE8, 0x03, 0x00, 0x00}));
  // A set optional grows the record to 1 + 4 + 4 = 9 bytes. The second field has no flag, so its
  // zero is still written in full.
  EXPECT_EQ(Encode<K::Integer64Marshaller>(K::Integer64(1, 0)),
            (Bytes{0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // Two unset flags come before the third one, which is set and followed by 7. Skipping the flags
  // of unset fields would leave a decoder unable to tell which field the 7 belongs to.
  EXPECT_EQ(Encode<K::SheetsToRemoveFromLocationMarshaller>(K::SheetsToRemoveFromLocation({}, {}, 7)),
            (Bytes{0x00, 0x00, 0x01, 0x07, 0x00, 0x00, 0x00}));
}

// A list is its element count, then the elements back to back, with no flag in front of the list
// or between elements.
TEST(WorkedExamples, IntegerListsAndEmptyLists) {
  // Two ids give 4 + 2 * 4 = 12 bytes: the count 2, then 5 and 6 in list order.
  EXPECT_EQ(Encode<K::MediaIdListMarshaller>(K::MediaIdList{5, 6}),
            (Bytes{0x02, 0, 0, 0, 0x05, 0, 0, 0, 0x06, 0, 0, 0}));
  // With no elements only the count remains, so these list types share the same four zero bytes
  // whether they hold ints or records.
  const Bytes empty{0, 0, 0, 0};
  EXPECT_EQ(Encode<K::CurveMarshaller>(K::Curve{}), empty);
  EXPECT_EQ(Encode<K::InputTraysMarshaller>(K::InputTrays{}), empty);
  EXPECT_EQ(Encode<K::MediaIdListMarshaller>(K::MediaIdList{}), empty);
  EXPECT_EQ(Encode<K::ConsumablesListMarshaller>(K::ConsumablesList{}), empty);
  EXPECT_EQ(Encode<K::MediaListMarshaller>(K::MediaList{}), empty);
  EXPECT_EQ(Encode<K::ReconditionActionListMarshaller>(K::ReconditionActionList{}), empty);
  EXPECT_EQ(Encode<K::RuntimeContradictionListMarshaller>(K::RuntimeContradictionList{}), empty);
  EXPECT_EQ(Encode<K::SheetsToRemoveFromLocationsMarshaller>(K::SheetsToRemoveFromLocations{}), empty);
}

TEST(WorkedExamples, SheetsToRemoveFromLocationWithNothingSet) {
  // Three optional fields with nothing set cost one flag byte apiece. SizeOf is checked on its own
  // first because Encode also uses it to choose the length of the stream.
  EXPECT_EQ(K::SheetsToRemoveFromLocationMarshaller::SizeOf(K::SheetsToRemoveFromLocation()), 3);
  EXPECT_EQ(Encode<K::SheetsToRemoveFromLocationMarshaller>(K::SheetsToRemoveFromLocation()), (Bytes{0, 0, 0}));
}

TEST(WorkedExamples, CompleteResultWithOneConsumable) {
  // Nesting adds no framing: the optional list, its entry and the entry's Integer64 are written
  // one after another.
  const K::CompleteResult result(
      K::ConsumablesList{K::ConsumableEntry(K::CONSUMABLETYPE_FRONT_SIDE_INK_BLACK, K::Integer64({}, 250))});
  // In order: list flag 01, count 1, type 3, unset flag 00 of the inner Integer64, then 250 as FA
  // 00 00 00. That makes 1 + 4 + 4 + 1 + 4 = 14 bytes.
  const Bytes expected{0x01, 0x01, 0, 0, 0, 0x03, 0, 0, 0, 0x00, 0xFA, 0, 0, 0};
  EXPECT_EQ(Encode<K::CompleteResultMarshaller>(result), expected);
  EXPECT_TRUE(Decode<K::CompleteResultMarshaller>(expected) == result);
}

TEST(WorkedExamples, RuntimeContradictionWithItsContainerAndVariants) {
  K::RuntimeContradiction r;
  r.setRuntimeContradiction(K::RUNTIMECONTRADICTIONTYPE_WASTE_CONTAINER_FULL);
  r.setContainer(K::WASTECONTAINER_TRIMMER_V7);
  // The enumeration value 7 has no flag. The container follows as flag 01 and value 3, then six
  // zero flags stand for the optionals left unset, 4 + 5 + 6 = 15 bytes in all.
  EXPECT_EQ(Encode<K::RuntimeContradictionMarshaller>(r),
            (Bytes{0x07, 0, 0, 0, 0x01, 0x03, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

  // Clearing must bring back the unset state, not a container of value 0: the flag turns to 00 and
  // its four value bytes disappear, leaving 4 + 7 = 11 bytes.
  r.clearContainer();
  EXPECT_EQ(Encode<K::RuntimeContradictionMarshaller>(r), (Bytes{0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  r.setContainer(K::WASTECONTAINER_TRIMMER_V7);
  r.setTrayId(2);
  // The tray takes the place of the first of the six zero flags with 01 and the value 2, so the
  // record is 15 + 4 = 19 bytes and five zero flags remain.
  const Bytes withTray{0x07, 0, 0, 0, 0x01, 0x03, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Encode<K::RuntimeContradictionMarshaller>(r), withTray);
  EXPECT_TRUE(Decode<K::RuntimeContradictionMarshaller>(withTray) == r);
}

TEST(WorkedExamples, FullSheetAttributes) {
  // The fields not set below keep their defaults but still take up their places in the expected
  // bytes.
  K::SheetAttributes s;
  s.setInputTrays(K::InputTrays{1, 2});
  s.setPlexity(K::PLEXITY_DUPLEX);
  s.setLightOutput(80);
  s.setFramingLight(true);
  // An optional bool set to false is not the same as an unset one: it writes 01 00, while unset
  // writes a single 00.
  s.setIgnoreMediaDependentRegistration(false);
  s.setMediaId(12);
  s.setEngineRecoveryAllowed(K::ENGINERECOVERYALLOWEDTYPE_NO);
  s.setMediaPrintMode(gearhand::PrintMode("N", 60));
  // The chain ends in a Wire&, and its conversion to Bytes copies the run here, before the
  // temporary Wire is gone.
  const Bytes expected = Wire()
                             .raw({0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0})   // InputTrays
                             .raw({0, 0, 0, 0})                                     // Folding
                             .raw({0, 0, 0, 0})                                     // PunchCount
                             .raw({0x00})                                           // PunchPosition
                             .boolean(false)                                        // Crease
                             .raw({0x03, 0, 0, 0})                                  // Plexity
                             .raw({0, 0, 0, 0})                                     // MediaCycleIndex
                             .raw({0, 0, 0, 0})                                     // TabCycleIndex
                             .str("")                                               // OutputLocation
                             .raw({0, 0, 0, 0})                                     // OutputDeposition
                             .raw({0, 0, 0, 0})                                     // OutputJogPosition
                             .raw({0, 0, 0, 0})                                     // PostFuse
                             .raw({0x01, 0x50, 0, 0, 0})                            // LightOutput
                             .raw({0x00})                                           // VBias
                             .boolean(true)                                         // FramingLight
                             .raw({0, 0, 0, 0})                                     // SpecialSheet
                             .raw({0x00})                                           // MaximumWeightForecast
                             .raw({0x01}).boolean(false)                            // IgnoreMediaDependentRegistration
                             .raw({0x01, 0x0C, 0, 0, 0})                            // MediaId
                             .raw({0x02, 0, 0, 0})                                  // EngineRecoveryAllowed
                             .str("N").i32(60)                                      // MediaPrintMode
                             .raw({0x00});                                          // QaMediaInfo
  // 67 is the 51 table bytes of an unset record, plus 8 for two trays and 4 each for the values of
  // LightOutput and MediaId. Then come three bools (the set optional one included) and 4 for the
  // empty OutputLocation. PrintMode("N", 60) takes 4 + 1 + 4 = 9, so the total is 83.
  EXPECT_EQ(K::SheetAttributesMarshaller::SizeOf(s),
            67 + 3 * 1 + 4 + gearhand::PrintModeMarshaller::SizeOf(gearhand::PrintMode("N", 60)));
  EXPECT_EQ(Encode<K::SheetAttributesMarshaller>(s), expected);
  // Decoding the handwritten bytes, rather than the output of Encode, keeps a matching mistake in
  // both directions from cancelling out.
  EXPECT_TRUE(Decode<K::SheetAttributesMarshaller>(expected) == s);
}

// ---- every record with nothing set: the size table, and where the flags stand

struct LayoutCase {
  // Names the record in failure traces, and is compared as text with the size table to keep the
  // two in step.
  const char* record;
  // Encoding is deferred until the test calls this, so a failure raised inside Encode appears
  // under the record's trace.
  std::function<Bytes()> encoded;
  // Calls SizeOf alone, so that a size can be checked without encoding.
  std::function<int()> size;
  Bytes expected;
};

// Hides the record and marshaller types behind std::function so that different records fit in one
// vector. M must be named by the caller, while R is deduced. Both lambdas capture their own copy
// of value, so the case stays usable after the builder has returned.
template <class M, class R>
LayoutCase Layout(const char* record, R value, const Wire& expected) {
  return {record, [value] { return Encode<M>(value); }, [value] { return M::SizeOf(value); }, expected.bytes()};
}

const Wire kNoString = Wire().str("");

// The order of the cases must match the sizes table in WithNothingSetHaveTheSizesOfTheTable, which
// is walked by the same index.
std::vector<LayoutCase> UnsetLayouts() {
  const Wire zero = Wire().i32(0);
  // An unset flag and a false bool are both the byte 00. The two names keep the rows readable
  // against the table, but exchanging them here would not change the expected bytes; the layouts
  // with fields set tell them apart.
  const Wire no = Wire().unset();
  const Wire f = Wire().boolean(false);
  return {
      Layout<K::SheetPairMarshaller>("SheetPair", K::SheetPair(), Wire().then(zero).then(zero)),
      Layout<K::BitmapPairMarshaller>("BitmapPair", K::BitmapPair(), Wire().then(zero).then(zero)),
      Layout<K::Integer64Marshaller>("Integer64", K::Integer64(), Wire().then(no).then(zero)),
      Layout<K::ConsumableEntryMarshaller>("ConsumableEntry", K::ConsumableEntry(),
                                           Wire().then(zero).then(no).then(zero)),
      Layout<K::CompleteResultMarshaller>("CompleteResult", K::CompleteResult(), no),
      Layout<K::CmykCurvesMarshaller>("CmykCurves", K::CmykCurves(), Wire().i32(0).i32(0).i32(0).i32(0)),
      Layout<K::MediaAttributesMarshaller>(
          "MediaAttributes", K::MediaAttributes(),
          Wire().str("").str("").str("").i32(0).i32(0).i32(0).i32(0).i32(0).i32(0).i32(0).i32(0)),
      Layout<K::MediaInfoMarshaller>(
          "MediaInfo", K::MediaInfo(),
          Wire().str("").str("").i32(0).str("").i32(0).i32(0).i32(0).i32(0).then(f).i32(0).then(f)),
      Layout<K::PageAttributesMarshaller>("PageAttributes", K::PageAttributes(),
                                          Wire()
                                              .i32(0).i32(0).str("")      // BitmapId, BitmapType, RipUnitId
                                              .i32(0).i32(0)              // SheetOffset
                                              .i32(0).i32(0)              // ImageOffset
                                              .i32(0).i32(0)              // ImageSize
                                              .then(f)                    // Rotate180
                                              .then(no).then(no).then(no) // the three screens
                                              .i32(0).i32(0).i32(0)       // BitmapColorType, Contrast, Brightness
                                              .then(f)                    // TonerSaving
                                              .then(no)),                 // PageCurves
      Layout<K::SheetsToRemoveFromLocationMarshaller>("SheetsToRemoveFromLocation", K::SheetsToRemoveFromLocation(),
                                                      Wire().then(no).then(no).then(no)),
      Layout<K::ReconditionActionMarshaller>("ReconditionAction", K::ReconditionAction(), Wire().i32(0).then(no)),
      Layout<K::RuntimeContradictionMarshaller>(
          "RuntimeContradiction", K::RuntimeContradiction(),
          Wire().i32(0).then(no).then(no).then(no).then(no).then(no).then(no).then(no)),
      Layout<K::SheetAttributesMarshaller>("SheetAttributes", K::SheetAttributes(),
                                           Wire()
                                               .i32(0).i32(0).i32(0)            // InputTrays, Folding, PunchCount
                                               .then(no).then(f)                // PunchPosition, Crease
                                               .i32(0).i32(0).i32(0)            // Plexity, the two cycle indexes
                                               .str("")                         // OutputLocation
                                               .i32(0).i32(0).i32(0)            // deposition, jog position, fuse
                                               .then(no).then(no).then(f)       // LightOutput, VBias, FramingLight
                                               .i32(0)                          // SpecialSheet
                                               .then(no).then(no).then(no)      // weight, registration, media id
                                               .i32(0)                          // EngineRecoveryAllowed
                                               .str("").i32(0)                  // MediaPrintMode
                                               .then(no)),                      // QaMediaInfo
      Layout<K::SetAttributesMarshaller>("SetAttributes", K::SetAttributes(),
                                         Wire()
                                             .then(no).then(f)                     // 1-2
                                             .i32(0).i32(0).str("")                // 3-4
                                             .then(f).then(f).i32(0)               // 5-7
                                             .then(no).i32(0).i32(0)               // 8-10
                                             .then(no).then(no).then(no).then(f)   // 11-14
                                             .then(no).then(no).then(f)            // 15-17
                                             .i32(0).i32(0).i32(0).i32(0).i32(0).i32(0)   // 18-23
                                             .i32(0).i32(0)                        // 24-25 the two list counts
                                             .then(f).then(no).i32(0)              // 26-28
                                             .then(f).then(f).then(f).then(f).then(f).then(f)   // 29-34
                                             .i32(0)                               // 35
                                             .then(no).then(no).then(no)           // 36-38
                                             .then(f).str("").i32(0).then(f)       // 39-42
                                             .i32(0).i32(0).then(no)),             // 43-45
  };
}

TEST(RecordLayouts, WithNothingSetMatchTheTableByteForByte) {
  // The helper behind encoded() also expects the stream size to equal SizeOf, so a wrong size can
  // fail here besides a wrong byte.
  for (const auto& c : UnsetLayouts()) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(c.encoded(), c.expected);
  }
}

// Checks SizeOf against sums worked out apart from the byte runs. PageAttributes, for example, is
// eleven ints (44), one empty string (4), two bools (2) and four unset flags (4), 54 bytes in all.
TEST(RecordLayouts, WithNothingSetHaveTheSizesOfTheTable) {
  // Bytes of the table plus 4 per empty string, 1 per bool and 8 per default PrintMode.
  const std::pair<const char*, int> sizes[] = {
      {"SheetPair", 8},          {"BitmapPair", 8},
      {"Integer64", 5},          {"ConsumableEntry", 9},
      {"CompleteResult", 1},     {"CmykCurves", 16},
      {"MediaAttributes", 32 + 12},        {"MediaInfo", 24 + 12 + 2},
      {"PageAttributes", 44 + 4 + 2 + 4},  {"SheetsToRemoveFromLocation", 3},
      {"ReconditionAction", 5},  {"RuntimeContradiction", 11},
      {"SheetAttributes", 51 + 4 + 2 + 8}, {"SetAttributes", 84 + 8 + 14},
  };
  const std::vector<LayoutCase> layouts = UnsetLayouts();
  // ASSERT rather than EXPECT: with unequal lengths the loop below could index past the end of
  // sizes, so the test has to stop here.
  ASSERT_EQ(layouts.size(), std::size(sizes));
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    SCOPED_TRACE(layouts[i].record);
    // Compares the text, since two equal literals need not share an address. A case added or moved
    // in one table alone shows up here instead of as a puzzling size mismatch.
    EXPECT_STREQ(layouts[i].record, sizes[i].first);
    EXPECT_EQ(layouts[i].size(), sizes[i].second);
  }
}

std::vector<LayoutCase> FullLayouts() {
  using namespace korvel_test;   // NOLINT: the sample builders
  // Record and expected bytes come from separate builders called with the same default arguments.
  // Giving one of a pair another argument, such as a different bools mask, makes the case fail
  // without any layout error.
  return {
      Layout<K::SheetPairMarshaller>("SheetPair", FullSheetPair(), FullSheetPairWire()),
      Layout<K::BitmapPairMarshaller>("BitmapPair", FullBitmapPair(), FullBitmapPairWire()),
      Layout<K::Integer64Marshaller>("Integer64", FullInteger64(), FullInteger64Wire()),
      Layout<K::ConsumableEntryMarshaller>("ConsumableEntry", FullConsumableEntry(), FullConsumableEntryWire()),
      Layout<K::CompleteResultMarshaller>("CompleteResult", FullCompleteResult(), FullCompleteResultWire()),
      Layout<K::CmykCurvesMarshaller>("CmykCurves", FullCmykCurves(), FullCmykCurvesWire()),
      Layout<K::MediaAttributesMarshaller>("MediaAttributes", FullMediaAttributes(), FullMediaAttributesWire()),
      Layout<K::MediaInfoMarshaller>("MediaInfo", FullMediaInfo(), FullMediaInfoWire()),
      Layout<K::PageAttributesMarshaller>("PageAttributes", FullPageAttributes(), FullPageAttributesWire()),
      Layout<K::SheetsToRemoveFromLocationMarshaller>("SheetsToRemoveFromLocation", FullSheetsToRemoveFromLocation(),
                                                      FullSheetsToRemoveFromLocationWire()),
      Layout<K::ReconditionActionMarshaller>("ReconditionAction", FullReconditionAction(),
                                             FullReconditionActionWire()),
      Layout<K::RuntimeContradictionMarshaller>("RuntimeContradiction", FullRuntimeContradiction(),
                                                FullRuntimeContradictionWire()),
      Layout<K::SheetAttributesMarshaller>("SheetAttributes", FullSheetAttributes(), FullSheetAttributesWire()),
      Layout<K::SetAttributesMarshaller>("SetAttributes", FullSetAttributes(), FullSetAttributesWire()),
  };
}

TEST(RecordLayouts, WithEverythingSetPutEachFieldInItsPlace) {
  for (const auto& c : FullLayouts()) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(c.encoded(), c.expected);
    // The size is compared with the handwritten run, so SizeOf is also held to the flags, strings
    // and list elements that set fields add.
    EXPECT_EQ(c.size(), static_cast<int>(c.expected.size()));
  }
}

TEST(RecordLayouts, BoolFieldsStandInTheirOwnPlaces) {
  // 14 is the number of bool fields in SetAttributes, the largest here. The default mask 0x5555
  // sets bits 0 and 2 alike, so a swap of those two fields would go unseen there; with a single
  // bit set, the true byte moves and the comparison fails.
  for (unsigned i = 0; i < 14; ++i) {
    SCOPED_TRACE(i);
    const unsigned bools = 1U << i;
    // The explicit bytes() is needed because the vector comparison is a template and does not
    // apply the conversion from Wire.
    EXPECT_EQ(Encode<K::SetAttributesMarshaller>(korvel_test::FullSetAttributes(bools)),
              korvel_test::FullSetAttributesWire(bools).bytes());
    // SheetAttributes has three bools. From bit 3 on, its mask would leave them all false and
    // repeat the same case.
    if (i < 3) {
      EXPECT_EQ(Encode<K::SheetAttributesMarshaller>(korvel_test::FullSheetAttributes(bools)),
                korvel_test::FullSheetAttributesWire(bools).bytes());
    }
    // MediaInfo and PageAttributes have two bools apiece, so bits 0 and 1 cover them.
    if (i < 2) {
      EXPECT_EQ(Encode<K::MediaInfoMarshaller>(korvel_test::FullMediaInfo(bools)),
                korvel_test::FullMediaInfoWire(bools).bytes());
      EXPECT_EQ(Encode<K::PageAttributesMarshaller>(korvel_test::FullPageAttributes(bools)),
                korvel_test::FullPageAttributesWire(bools).bytes());
    }
  }
}

// ---- what Decode accepts

TEST(DecodeRules, AnyNonZeroFlagMeansSetAndTheValueIsRead) {
  // The flag is 02 instead of the 01 that Encode writes. Had it been taken for unset, the second
  // field would have been read from the 7.
  const K::Integer64 value = Decode<K::Integer64Marshaller>({0x02, 0x07, 0, 0, 0, 0x01, 0, 0, 0});
  EXPECT_TRUE(value == K::Integer64(7, 1));
  // FF covers the top of the byte range, and stands in the last of three flags to show that the
  // two zeros before it consumed no value bytes.
  const K::SheetsToRemoveFromLocation s = Decode<K::SheetsToRemoveFromLocationMarshaller>({0x00, 0x00, 0xFF, 5, 0, 0, 0});
  EXPECT_TRUE(s == K::SheetsToRemoveFromLocation({}, {}, 5));
}

TEST(DecodeRules, ZeroOrNegativeCountsGiveEmptyListsAndConsumeOnlyTheCount) {
  // INT_MIN is the lowest count the four bytes can hold. Any negative count turned into an
  // unsigned size would become huge, so the sign has to be tested before elements are read or room
  // is made for them.
  const int counts[] = {0, -1, -1000, INT_MIN};
  for (int count : counts) {
    SCOPED_TRACE(count);
    std::size_t consumed = 0;
    const Bytes bytes = Wire().i32(count).i32(99).i32(98);   // what follows must stay unread
    EXPECT_TRUE(Decode<K::MediaIdListMarshaller>(bytes, &consumed).empty());
    EXPECT_EQ(consumed, 4u);
    // Repeats the check with a list of records, whose elements are read by a marshaller of their
    // own.
    EXPECT_TRUE(Decode<K::MediaListMarshaller>(bytes, &consumed).empty());
    EXPECT_EQ(consumed, 4u);

    // Four lists in a row show that decoding resumes right after a bad count: the first list is
    // empty, the next two have count 0, and the last has one element, 42. Skipping or reading too
    // much would shift the later lists.
    const Bytes curves = Wire().i32(count).i32(0).i32(0).i32(1).i32(42);
    EXPECT_TRUE(Decode<K::CmykCurvesMarshaller>(curves, &consumed) == K::CmykCurves({}, {}, {}, {42}));
    EXPECT_EQ(consumed, curves.size());

    const Bytes result = Wire().set().i32(count);
    const K::CompleteResult decoded = Decode<K::CompleteResultMarshaller>(result, &consumed);
    // The flag was set, so the result holds an empty list, which is not the same as a
    // CompleteResult whose list is unset.
    EXPECT_TRUE(decoded == K::CompleteResult(K::ConsumablesList{}));
    // One flag byte plus the four-byte count.
    EXPECT_EQ(consumed, 5u);
  }
}

TEST(DecodeRules, FieldsAreToldApartOnlyByTheirPlace) {
  // The same two ints in the opposite order decode without complaint into a different pair. The
  // bytes hold no field names or tags, so reordering fields of one type changes the meaning
  // without raising an error.
  EXPECT_TRUE(Decode<K::SheetPairMarshaller>(Wire().i32(1).i32(2)) == K::SheetPair(1, 2));
  EXPECT_TRUE(Decode<K::SheetPairMarshaller>(Wire().i32(2).i32(1)) == K::SheetPair(2, 1));

  K::SheetAttributes s;
  s.setMediaCycleIndex(3);
  s.setTabCycleIndex(4);
  // Starts as a copy so that the two records differ in nothing but the exchanged indexes.
  K::SheetAttributes swapped = s;
  swapped.setMediaCycleIndex(4);
  swapped.setTabCycleIndex(3);
  EXPECT_NE(Encode<K::SheetAttributesMarshaller>(s), Encode<K::SheetAttributesMarshaller>(swapped));
  K::SheetAttributes decoded = Decode<K::SheetAttributesMarshaller>(Encode<K::SheetAttributesMarshaller>(s));
  // Reading the fields one by one shows that decoding did not exchange them, using two neighbours
  // of the same width with distinct values.
  EXPECT_EQ(decoded.getMediaCycleIndex(), 3);
  EXPECT_EQ(decoded.getTabCycleIndex(), 4);
}

TEST(DecodeRules, EnumerationValuesOutsideTheirSetPassUnchanged) {
  // 1000 is no named ConsumableType here, so the cast stands for a value from a peer that knows
  // more enumerators. It must arrive as E8 03 00 00 and come back as 1000, neither rejected nor
  // replaced by a default.
  K::ConsumableEntry entry(static_cast<K::ConsumableType>(1000), K::Integer64());
  const Bytes bytes = Encode<K::ConsumableEntryMarshaller>(entry);
  EXPECT_EQ(bytes, (Bytes{0xE8, 0x03, 0, 0, 0x00, 0, 0, 0, 0}));
  EXPECT_EQ(static_cast<int>(Decode<K::ConsumableEntryMarshaller>(bytes).getType()), 1000);

  K::RuntimeContradiction r;
  // A negative value checks that the sign survives the trip: -7 travels as F9 FF FF FF. It also
  // covers an enumeration inside an optional field.
  r.setContainer(static_cast<K::WasteContainer>(-7));
  EXPECT_EQ(static_cast<int>(Decode<K::RuntimeContradictionMarshaller>(Encode<K::RuntimeContradictionMarshaller>(r))
                                 .getContainer()),
            -7);
}

TEST(DecodeRules, DecodeIntoReplacesEveryFieldOfAnExistingRecord) {
  // Starts with the fields filled in, so one that DecodeInto leaves alone keeps its old value and
  // breaks the comparison below.
  K::SetAttributes target = korvel_test::FullSetAttributes();
  // 106 is the size of a SetAttributes with nothing set, 84 + 8 + 14 as in the size table, and has
  // to change along with that layout.
  conduit::ByteStream stream(Encode<K::SetAttributesMarshaller>(K::SetAttributes()).data(), 106);
  // Both pointers stay empty, as in the Decode helper, which passes nullptr for them: decoding
  // this record needs neither a connection nor brokers.
  const std::shared_ptr<conduit::ConnectionHandler> noConnection;
  const std::shared_ptr<K::InterfaceBrokers> noBrokers;
  K::SetAttributesMarshaller::DecodeInto(stream, target, K::WireContext{noConnection, noBrokers});
  // Unset flags must clear optionals that held a value, and zero counts must empty lists that had
  // elements, rather than leave or append to them.
  EXPECT_TRUE(target == K::SetAttributes());
  EXPECT_EQ(stream.Remaining(), 0u);
}

// Whatever the record held (longer or shorter texts, more or fewer list
// elements, optional fields set or not), DecodeInto leaves exactly the
// decoded value.
TEST(DecodeRules, DecodeIntoGivesTheDecodedValueWhateverTheRecordHeld) {
  K::SetAttributes big = korvel_test::FullSetAttributes();
  big.setOutputLocation(std::string(300, 'o'));
  big.setFileName(std::string(40, 'f'));
  big.setMediaForecast(K::MediaList(5, korvel_test::FullMediaAttributes(7)));
  big.setMediaForecastIds(K::MediaIdList(50, 3));
  K::SetAttributes shortTexts = korvel_test::FullSetAttributes();
  shortTexts.setOutputLocation("o");
  shortTexts.setFileName("");
  const struct {
    const char* what;
    K::SetAttributes target;
    K::SetAttributes decoded;
  } cases[] = {
      {"everything set into nothing set", K::SetAttributes(), korvel_test::FullSetAttributes()},
      {"shorter texts and fewer elements", big, korvel_test::FullSetAttributes()},
      {"longer texts and more elements", shortTexts, big},
      {"the same record", big, big},
  };
  const std::shared_ptr<conduit::ConnectionHandler> noConnection;
  const std::shared_ptr<K::InterfaceBrokers> noBrokers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = Encode<K::SetAttributesMarshaller>(c.decoded);
    conduit::ByteStream stream(bytes.data(), bytes.size());
    K::SetAttributes target = c.target;
    K::SetAttributesMarshaller::DecodeInto(stream, target, K::WireContext{noConnection, noBrokers});
    EXPECT_TRUE(target == c.decoded);
    EXPECT_EQ(stream.Remaining(), 0u);
  }
}

}  // namespace
