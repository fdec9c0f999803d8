// The record framework on the fourteen records: member signatures, defaults,
// full constructors (every argument in its own field), the optional-field
// accessors and the "Optional not assigned" report of every optional getter.
#include "support/samples.h"

#include <lumo/testing.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

namespace K = vemra::iface::Korvel;
namespace gearhand = vemra::iface::gearhand;
namespace jobtune = vemra::iface::jobtune;
namespace pixelforms = vemra::iface::pixelforms;
using korvel_test::Bit;

// Enumerations compared as numbers, so that a failure prints without the
// text functions.
#define EXPECT_ENUM(actual, expected) EXPECT_EQ(static_cast<int>(actual), static_cast<int>(expected))

// ---- the shape of the members

template <class T, class U>
constexpr bool Same = std::is_same_v<T, U>;

// Pins down the interface of the records, at compile time through static_assert and at run time
// through their getters. Member pointer types are compared exactly, so a changed const, parameter
// or return type stops the build. At run time, sample builders fill the records with distinct
// numbers and the ExpectFullFields overloads read them back, which exposes mixed-up arguments. A
// Capture collects the reports sent by getters of unset optional fields; it has to be open before
// the calls it is meant to watch.
static_assert(Same<decltype(&K::Integer64::getLower), int (K::Integer64::*)() const>);
static_assert(Same<decltype(&K::Integer64::getUpper), int (K::Integer64::*)() const>);
static_assert(Same<decltype(&K::Integer64::getOrDefaultUpper), int (K::Integer64::*)(int) const>);
static_assert(Same<decltype(&K::Integer64::hasUpper), bool (K::Integer64::*)() const>);
static_assert(Same<decltype(&K::Integer64::clearUpper), void (K::Integer64::*)()>);
static_assert(Same<decltype(&K::Integer64::setUpper), void (K::Integer64::*)(int)>);
static_assert(Same<decltype(&K::SheetAttributes::getOrDefaultIgnoreMediaDependentRegistration),
                   bool (K::SheetAttributes::*)(bool) const>);
// Not const, unlike the int and bool getters checked above: a const SheetAttributes cannot be
// asked for its folding. Code that reads such fields needs a non-const record or a copy.
static_assert(Same<decltype(&K::SheetAttributes::getFolding), K::Folding (K::SheetAttributes::*)()>);
static_assert(Same<decltype(&K::SheetAttributes::getOrDefaultPunchPosition),
                   K::Position (K::SheetAttributes::*)(K::Position)>);
// The fallback comes in by const reference but the result is returned by value, so a temporary
// fallback is fine: nothing refers to it after the call.
static_assert(Same<decltype(&K::SheetAttributes::getOrDefaultQaMediaInfo),
                   gearhand::MediaTrayInfo (K::SheetAttributes::*)(const gearhand::MediaTrayInfo&)>);
static_assert(Same<decltype(&K::MediaInfo::getName), std::string (K::MediaInfo::*)()>);
static_assert(Same<decltype(&K::RuntimeContradiction::getOrDefaultFinisher),
                   std::string (K::RuntimeContradiction::*)(const std::string&)>);
static_assert(Same<decltype(&K::RuntimeContradiction::getOrDefaultMedia),
                   K::MediaInfo (K::RuntimeContradiction::*)(const K::MediaInfo&)>);
static_assert(Same<decltype(&K::CompleteResult::getOrDefaultConsumables),
                   std::vector<K::ConsumableEntry> (K::CompleteResult::*)(const std::vector<K::ConsumableEntry>&)>);
static_assert(Same<decltype(&K::MediaAttributes::getMediaSize), K::SheetPair (K::MediaAttributes::*)()>);
// Taking the list by value lets a caller move a vector in instead of copying it.
static_assert(Same<decltype(&K::SetAttributes::setMediaForecast),
                   void (K::SetAttributes::*)(std::vector<K::MediaAttributes>)>);
static_assert(Same<decltype(&K::SetAttributes::getOrDefaultEngineJobParameters),
                   jobtune::EngineJobParameters (K::SetAttributes::*)(const jobtune::EngineJobParameters&)>);
static_assert(Same<decltype(&K::Integer64::equals), bool (K::Integer64::*)(const K::Integer64&) const>);
static_assert(Same<decltype(&K::Integer64::lessThan), bool (K::Integer64::*)(const K::Integer64&) const>);
// toString is not const either, while equals and lessThan are, so const records can be compared
// but not printed through it.
static_assert(Same<decltype(&K::Integer64::toString), std::string (K::Integer64::*)()>);
// The optional parameter is what lets {} stand for an unset upper half, as in K::Integer64({}, 9).
static_assert(std::is_constructible_v<K::Integer64, std::optional<int>, int>);
static_assert(std::is_constructible_v<K::SheetsToRemoveFromLocation, std::optional<std::string>,
                                      std::optional<std::string>, std::optional<int>>);
static_assert(std::is_constructible_v<K::CompleteResult, std::optional<std::vector<K::ConsumableEntry>>>);
static_assert(Same<K::ConsumablesList, std::vector<K::ConsumableEntry>> &&
              Same<K::MediaList, std::vector<K::MediaAttributes>> &&
              Same<K::ReconditionActionList, std::vector<K::ReconditionAction>> &&
              Same<K::RuntimeContradictionList, std::vector<K::RuntimeContradiction>> &&
              Same<K::SheetsToRemoveFromLocations, std::vector<K::SheetsToRemoveFromLocation>>);
// Curve is a class of its own derived from std::vector<int>, not an alias. Overloads can therefore
// tell a curve from input trays or media ids, though all of them hold ints.
static_assert(!std::is_same_v<K::Curve, K::InputTrays> && !std::is_same_v<K::Curve, K::MediaIdList> &&
              std::is_base_of_v<std::vector<int>, K::Curve>);
// Two members, the clone function pointer and the owner of the fields; no virtual functions.
static_assert(sizeof(K::SetAttributes) == sizeof(void*) + sizeof(std::shared_ptr<int>));
// A virtual function would add a hidden pointer to each record and break the size checked above.
static_assert(!std::is_polymorphic_v<K::SetAttributes>);
// When a std::vector grows, it moves its elements only if moving cannot throw and otherwise copies
// them if it can. For these records a copy is a deep clone, so losing noexcept would make growth
// costly without any visible error.
static_assert(std::is_nothrow_move_constructible_v<K::SetAttributes> &&
              std::is_nothrow_move_assignable_v<K::SetAttributes>);

// ---- defaults

TEST(RecordDefaults, SetAttributesHasNothingSetAndEmptyTextsAndLists) {
  K::SetAttributes s;
  // These twelve fields are also the SetAttributes rows of kUnsetGetters, so a new optional field
  // belongs in both places.
  const bool has[] = {s.hasSetSize(), s.hasFolding(), s.hasTrimmingAdjustX(), s.hasTrimmingAdjustZ(),
                      s.hasExpectedHeight(), s.hasPerfectBindingCoverMedia(),
                      s.hasMediaSizeOfFirstPerfectBinderBodySheet(), s.hasSaddlePressAdjustment(),
                      s.hasPrintSharpness(), s.hasSmoothingTargetText(), s.hasSmoothingTargetGraphics(),
                      s.hasEngineJobParameters()};
  for (bool h : has) EXPECT_FALSE(h);
  // From here on the fields are ones without a row in kUnsetGetters; their getters are expected to
  // give plain empty or zero values on a new record.
  EXPECT_TRUE(s.getMediaForecast().empty());
  EXPECT_TRUE(s.getMediaForecastIds().empty());
  EXPECT_TRUE(s.getSizeOfFirstSheet() == K::SheetPair());
  EXPECT_EQ(s.getOutputLocation(), "");
  EXPECT_EQ(s.getFileName(), "");
  EXPECT_ENUM(s.getStaplePosition(), K::STAPLEPOSTITION_NONE);
  EXPECT_ENUM(s.getVolumeToGroupTable(), K::VOLUMETOGROUPTABLE_STANDARDGROUP);
  EXPECT_FALSE(s.getStreaming());
  EXPECT_EQ(s.getJobId(), 0);
}

TEST(RecordDefaults, SheetAttributesHoldsADefaultPrintModeAndNoTrayInfo) {
  K::SheetAttributes s;
  // The print mode is a nested record with a value from the start, whereas the tray info next to
  // it is optional and starts out absent.
  EXPECT_EQ(s.getMediaPrintMode(), gearhand::PrintMode());
  EXPECT_FALSE(s.hasQaMediaInfo());
  EXPECT_ENUM(s.getEngineRecoveryAllowed(), K::ENGINERECOVERYALLOWEDTYPE_YES);
  EXPECT_ENUM(s.getFolding(), K::FOLDING_NONE);
  EXPECT_TRUE(s.getInputTrays().empty());
}

// The enumerators named here depend on the numbering of their types. Putting a new enumerator at
// zero would silently change what a default record means, and this test would show it.
TEST(RecordDefaults, EnumerationFieldsStartAtTheValueNumberedZero) {
  K::ConsumableEntry entry;
  EXPECT_ENUM(entry.getType(), K::CONSUMABLETYPE_FRONT_SIDE_INK_CYAN);
  // The nested record comes back as a copy, so one local variable serves both checks below.
  K::Integer64 amount = entry.getAmount();
  EXPECT_FALSE(amount.hasUpper());
  EXPECT_EQ(amount.getLower(), 0);
  // Reading from a temporary works even with non-const getters, since a class temporary is itself
  // not const.
  EXPECT_ENUM(K::RuntimeContradiction().getRuntimeContradiction(), K::RUNTIMECONTRADICTIONTYPE_TRAY_EMPTY);
  EXPECT_ENUM(K::ReconditionAction().getReconditionAction(), K::RECONDITIONACTIONTYPE_REPLACE_JAMMED_SHEETS);
  K::PageAttributes page;
  EXPECT_ENUM(page.getBitmapType(), K::BITMAPTYPE_COLOR);
  EXPECT_ENUM(page.getBitmapColorType(), pixelforms::BITMAPCOLORTYPE_GRAY);
  EXPECT_FALSE(page.hasPageCurves());
  K::MediaAttributes media;
  EXPECT_ENUM(media.getFeedDirection(), K::FEEDDIRECTION_LEF);
  EXPECT_ENUM(media.getTab(), K::TABTYPE_NONE);
  EXPECT_FALSE(K::MediaInfo().getTab());
}

// ---- full constructors: every argument lands in its own field

void ExpectFullFields(K::SheetPair r) {
  // The tens digit belongs to the record and the units digit to the field: 11 and 12 here, 21 and
  // 22 in BitmapPair. A value in the wrong place therefore tells where it came from.
  EXPECT_EQ(r.getX(), 11);
  EXPECT_EQ(r.getZ(), 12);
}
void ExpectFullFields(K::BitmapPair r) {
  EXPECT_EQ(r.getX(), 21);
  EXPECT_EQ(r.getY(), 22);
}
void ExpectFullFields(K::Integer64 r) {
  // If the constructor left the half unset, the getter would return 0 and also send a report, so
  // the failure would show here and in the caller's Capture.
  EXPECT_EQ(r.getUpper(), 31);
  EXPECT_EQ(r.getLower(), 32);
}
void ExpectFullFields(K::ConsumableEntry r) {
  EXPECT_ENUM(r.getType(), K::CONSUMABLETYPE_BACK_SIDE_INK_MICR);
  EXPECT_TRUE(r.getAmount() == K::Integer64(41, 42));
}
void ExpectFullFields(K::CompleteResult r) {
  const std::vector<K::ConsumableEntry> consumables = r.getConsumables();
  // The index accesses below need both elements. ASSERT leaves only this helper, so the calling
  // test goes on with its next record.
  ASSERT_EQ(consumables.size(), 2u);
  EXPECT_TRUE(consumables[0] == korvel_test::FullConsumableEntry());
  // The vector is const, so the entry is copied to get a non-const object for the getter.
  EXPECT_EQ(K::ConsumableEntry(consumables[1]).getAmount().getLower(), 43);
}
void ExpectFullFields(K::CmykCurves r) {
  // The four curves share no number, so exchanged channels cannot match. The extra parentheses
  // keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(r.getC(), (K::Curve{1, 2}));
  EXPECT_EQ(r.getM(), (K::Curve{3, 4, 5}));
  EXPECT_EQ(r.getY(), (K::Curve{6}));
  EXPECT_EQ(r.getK(), (K::Curve{7, 8}));
}
// The base tells several media records within one parent apart. With base 200, the size must be
// (201, 202), the weight 203, the cyclicity 204 and the punch count 205.
void ExpectFullFields(K::MediaAttributes r, int base = 50) {
  EXPECT_EQ(r.getMediaName(), "media name");
  EXPECT_EQ(r.getMediaColor(), "media color");
  EXPECT_EQ(r.getMediaDescription(), "media description");
  EXPECT_TRUE(r.getMediaSize() == K::SheetPair(base + 1, base + 2));
  EXPECT_EQ(r.getWeight(), base + 3);
  EXPECT_ENUM(r.getTab(), K::TABTYPE_EXCLUSIVE);
  EXPECT_ENUM(r.getInsert(), K::INSERTTYPE_PROCESS);
  EXPECT_EQ(r.getCyclicity(), base + 4);
  EXPECT_EQ(r.getPunchCount(), base + 5);
  EXPECT_ENUM(r.getFeedDirection(), K::FEEDDIRECTION_SEF);
}
void ExpectFullFields(K::MediaInfo r, unsigned bools) {
  EXPECT_EQ(r.getName(), "info name");
  EXPECT_EQ(r.getMediaColor(), "info color");
  EXPECT_EQ(r.getWeight(), 61);
  EXPECT_EQ(r.getDescription(), "info description");
  EXPECT_EQ(r.getPunchcount(), 62);
  EXPECT_EQ(r.getWidth(), 63);
  EXPECT_EQ(r.getLength(), 64);
  EXPECT_ENUM(r.getInsertType(), K::INSERTTYPE_BYPASS);
  // Each bool field has its own bit, numbered in the order in which the bools are checked. The
  // pattern 2, binary 10, stands for oriented false and tab true.
  EXPECT_EQ(r.getOriented(), Bit(bools, 0));
  EXPECT_EQ(r.getCycleCount(), 65);
  EXPECT_EQ(r.getTab(), Bit(bools, 1));
}
void ExpectFullFields(K::PageAttributes r, unsigned bools) {
  EXPECT_EQ(r.getBitmapId(), 71);
  EXPECT_ENUM(r.getBitmapType(), K::BITMAPTYPE_BLACK_WHITE);
  EXPECT_EQ(r.getRipUnitId(), "rip unit");
  EXPECT_TRUE(r.getSheetOffset() == K::SheetPair(72, 73));
  EXPECT_TRUE(r.getImageOffset() == K::BitmapPair(74, 75));
  EXPECT_TRUE(r.getImageSize() == K::BitmapPair(76, 77));
  EXPECT_EQ(r.getRotate180(), Bit(bools, 0));
  EXPECT_EQ(r.getScreenText(), "screen text");
  EXPECT_EQ(r.getScreenNonText(), "screen non-text");
  EXPECT_EQ(r.getScreenGraphics(), "screen graphics");
  EXPECT_ENUM(r.getBitmapColorType(), pixelforms::BITMAPCOLORTYPE_CMYK);
  EXPECT_EQ(r.getContrast(), 78);
  EXPECT_EQ(r.getBrightness(), 79);
  EXPECT_EQ(r.getTonerSaving(), Bit(bools, 1));
  // An unset field would yield default curves here, which differ from the sample, so this also
  // checks that the optional was set.
  EXPECT_TRUE(r.getPageCurves() == korvel_test::FullCmykCurves());
}
void ExpectFullFields(K::SheetsToRemoveFromLocation r) {
  EXPECT_EQ(r.getOutputLocation(), "output location");
  EXPECT_EQ(r.getInternalGatherStation(), "gather station");
  EXPECT_EQ(r.getNrSheets(), 81);
}
void ExpectFullFields(K::ReconditionAction r) {
  EXPECT_ENUM(r.getReconditionAction(), K::RECONDITIONACTIONTYPE_REMOVE_SHEETS);
  const auto locations = r.getSheetsToRemoveFromLocations();
  ASSERT_EQ(locations.size(), 2u);
  // The second location carries 82 sheets where the plain sample has 81, so a list that repeated
  // its first element would fail.
  EXPECT_TRUE(locations[1] == korvel_test::FullSheetsToRemoveFromLocation(82));
}
void ExpectFullFields(K::RuntimeContradiction r) {
  EXPECT_ENUM(r.getRuntimeContradiction(), K::RUNTIMECONTRADICTIONTYPE_WASTE_CONTAINER_FULL);
  EXPECT_ENUM(r.getContainer(), K::WASTECONTAINER_TRIMMER_V7);
  EXPECT_EQ(r.getTrayId(), 91);
  EXPECT_EQ(r.getOutputLocation(), "contradiction output");
  EXPECT_EQ(r.getFinisher(), "finisher");
  // Compares the whole nested record at once; its separate fields are covered by the MediaInfo
  // overload.
  EXPECT_TRUE(r.getMedia() == korvel_test::FullMediaInfo());
  EXPECT_ENUM(r.getDirection(), K::FEEDDIRECTION_SEF);
  EXPECT_ENUM(r.getConsumable(), K::CONSUMABLE_GLUE);
}
void ExpectFullFields(K::SheetAttributes r, unsigned bools) {
  EXPECT_EQ(r.getInputTrays(), (K::InputTrays{1, 2, 3}));
  EXPECT_ENUM(r.getFolding(), K::FOLDING_GATE_FOLD);
  EXPECT_ENUM(r.getPunchCount(), K::PUNCH_FOUR_HOLES);
  EXPECT_ENUM(r.getPunchPosition(), K::POSITION_BOTTOM_RIGHT);
  EXPECT_EQ(r.getCrease(), Bit(bools, 0));
  EXPECT_ENUM(r.getPlexity(), K::PLEXITY_DUPLEX);
  EXPECT_EQ(r.getMediaCycleIndex(), 101);
  EXPECT_EQ(r.getTabCycleIndex(), 102);
  EXPECT_EQ(r.getOutputLocation(), "sheet output");
  EXPECT_ENUM(r.getOutputDeposition(), K::DEPOSITION_FACE_UP);
  EXPECT_ENUM(r.getOutputJogPosition(), K::JOGPOSITION_BACK);
  EXPECT_ENUM(r.getPostFuse(), K::FUSE_FRONT);
  EXPECT_EQ(r.getLightOutput(), 103);
  EXPECT_EQ(r.getVBias(), 104);
  EXPECT_EQ(r.getFramingLight(), Bit(bools, 1));
  EXPECT_ENUM(r.getSpecialSheet(), K::SPECIALSHEET_WHITE_SHEET_END_CYCLE);
  EXPECT_EQ(r.getMaximumWeightForecast(), 105);
  // This bool is optional. A 0 bit means set to false, not left unset; an unset one would also
  // read as false, but its report would reach the Capture of the calling test.
  EXPECT_EQ(r.getIgnoreMediaDependentRegistration(), Bit(bools, 2));
  EXPECT_EQ(r.getMediaId(), 106);
  EXPECT_ENUM(r.getEngineRecoveryAllowed(), K::ENGINERECOVERYALLOWEDTYPE_NO);
  EXPECT_EQ(r.getMediaPrintMode(), gearhand::PrintMode("print mode", 107));
  EXPECT_EQ(r.getQaMediaInfo(), gearhand::MediaTrayInfo(108, "tray medium"));
}
void ExpectFullFields(K::SetAttributes r, unsigned bools) {
  EXPECT_EQ(r.getSetSize(), 1001);
  EXPECT_EQ(r.getFirstSetOfCopySet(), Bit(bools, 0));
  EXPECT_TRUE(r.getSizeOfFirstSheet() == K::SheetPair(1002, 1003));
  EXPECT_EQ(r.getOutputLocation(), "set output");
  EXPECT_EQ(r.getOffsetStacking(), Bit(bools, 1));
  EXPECT_EQ(r.getStartOnNewStack(), Bit(bools, 2));
  EXPECT_ENUM(r.getStaplePosition(), K::STAPLEPOSTITION_CENTER);
  EXPECT_ENUM(r.getFolding(), K::FOLDING_Z_FOLD);
  EXPECT_ENUM(r.getMultiFolding(), K::MULTIFOLDING_MULTI_TRI_FOLD_IN);
  EXPECT_ENUM(r.getTrimming(), K::TRIMMING_THREE_WAY);
  EXPECT_EQ(r.getTrimmingAdjustX(), 1004);
  EXPECT_EQ(r.getTrimmingAdjustZ(), 1005);
  EXPECT_EQ(r.getExpectedHeight(), 1006);
  EXPECT_EQ(r.getPerfectBinding(), Bit(bools, 3));
  // Reuses the overload for media records, so the nested fields are checked one by one and a
  // failure names the field rather than just the record.
  ExpectFullFields(r.getPerfectBindingCoverMedia(), 50);
  EXPECT_TRUE(r.getMediaSizeOfFirstPerfectBinderBodySheet() == K::SheetPair(1007, 1008));
  EXPECT_EQ(r.getContainsTabs(), Bit(bools, 4));
  EXPECT_EQ(r.getNumberOfZFoldedSheets(), 1009);
  EXPECT_EQ(r.getNumberOfTriFoldOutFoldedSheets(), 1010);
  EXPECT_EQ(r.getNumberOfHalfFoldedSheets(), 1011);
  EXPECT_EQ(r.getNumberOfTriFoldInFoldedSheets(), 1012);
  EXPECT_EQ(r.getNumberOfDoubleParallelFoldedSheets(), 1013);
  EXPECT_EQ(r.getNumberOfSimpleGateFoldedSheets(), 1014);
  const std::vector<K::MediaAttributes> forecast = r.getMediaForecast();
  // Stops this helper before the accesses to forecast[0] and forecast[1] if the list is too short;
  // the checks further down are then skipped for this pattern.
  ASSERT_EQ(forecast.size(), 2u);
  // The two forecasts use bases 200 and 300 and the cover uses 50, so a cover put into the list,
  // or two exchanged entries, would be noticed.
  ExpectFullFields(forecast[0], 200);
  ExpectFullFields(forecast[1], 300);
  EXPECT_EQ(r.getMediaForecastIds(), (K::MediaIdList{1015, 1016}));
  EXPECT_EQ(r.getSaddlePress(), Bit(bools, 5));
  EXPECT_EQ(r.getSaddlePressAdjustment(), 1017);
  EXPECT_ENUM(r.getInputType(), K::INPUTTYPE_MIXED);
  EXPECT_EQ(r.getDisableTonerReduction(), Bit(bools, 6));
  EXPECT_EQ(r.getDisableInkVolumeCurves(), Bit(bools, 7));
  EXPECT_EQ(r.getDisableUniformityCorrectionCurves(), Bit(bools, 8));
  EXPECT_EQ(r.getDisableMediaCalibrationCurves(), Bit(bools, 9));
  EXPECT_EQ(r.getDisableMediaAdjustmentCurves(), Bit(bools, 10));
  EXPECT_EQ(r.getAlternateTotalCoverageLimitation(), Bit(bools, 11));
  EXPECT_ENUM(r.getVolumeToGroupTable(), K::VOLUMETOGROUPTABLE_VOLUMEGROUP);
  EXPECT_ENUM(r.getPrintSharpness(), K::PRINTSHARPNESS_SHARP3);
  EXPECT_ENUM(r.getSmoothingTargetText(), K::SMOOTHINGTARGET_STRONG);
  EXPECT_ENUM(r.getSmoothingTargetGraphics(), K::SMOOTHINGTARGET_NONE);
  EXPECT_EQ(r.getFirstSetOfJob(), Bit(bools, 12));
  EXPECT_EQ(r.getFileName(), "job.pdf");
  EXPECT_EQ(r.getJobId(), 1018);
  // Bit 13 is the last of the fourteen bools. A new bool field needs the next bit here and a
  // higher count in the BoolPatterns call for this record.
  EXPECT_EQ(r.getStreaming(), Bit(bools, 13));
  EXPECT_EQ(r.getResolutionXOfFirstSheet(), 1019);
  EXPECT_EQ(r.getResolutionZOfFirstSheet(), 1020);
  EXPECT_EQ(r.getEngineJobParameters(), jobtune::EngineJobParameters("engine job", 1021));
}

// Bool patterns: none, all, and each bool alone, so that two swapped bool
// parameters always disagree in some pattern.
std::vector<unsigned> BoolPatterns(int count) {
  // For three bools the second pattern is 8 - 1 = 7, all bits set. The shift is defined only while
  // count stays below the width of unsigned. The mixed pattern is used for any count; the checks
  // read just the bits they have fields for.
  std::vector<unsigned> patterns = {0U, (1U << count) - 1U, korvel_test::kMixedBools};
  // Adds 1, 2 and 4 for three bools. For any two of them there is a pattern where one is true and
  // the other false, which is what reveals a swap.
  for (int i = 0; i < count; ++i) patterns.push_back(1U << i);
  return patterns;
}

TEST(FullConstructors, PutEveryArgumentIntoItsOwnField) {
  // Opened before the first record is read, so it covers all the getters called by the helpers up
  // to the final check.
  lumo::testing::Capture capture;
  ExpectFullFields(korvel_test::FullSheetPair());
  ExpectFullFields(korvel_test::FullBitmapPair());
  ExpectFullFields(korvel_test::FullInteger64());
  ExpectFullFields(korvel_test::FullConsumableEntry());
  ExpectFullFields(korvel_test::FullCompleteResult());
  ExpectFullFields(korvel_test::FullCmykCurves());
  ExpectFullFields(korvel_test::FullMediaAttributes());
  ExpectFullFields(korvel_test::FullSheetsToRemoveFromLocation());
  ExpectFullFields(korvel_test::FullReconditionAction());
  ExpectFullFields(korvel_test::FullRuntimeContradiction());
  for (unsigned bools : BoolPatterns(2)) {
    // Prints the pattern as a number with each failure; 4, for instance, means that only bit 2 was
    // set.
    SCOPED_TRACE(bools);
    ExpectFullFields(korvel_test::FullMediaInfo(bools), bools);
    ExpectFullFields(korvel_test::FullPageAttributes(bools), bools);
  }
  for (unsigned bools : BoolPatterns(3)) {
    SCOPED_TRACE(bools);
    ExpectFullFields(korvel_test::FullSheetAttributes(bools), bools);
  }
  // Fourteen bools give 17 patterns, three common ones and one for each bit, rather than the 16384
  // possible combinations.
  for (unsigned bools : BoolPatterns(14)) {
    SCOPED_TRACE(bools);
    ExpectFullFields(korvel_test::FullSetAttributes(bools), bools);
  }
  EXPECT_TRUE(capture.reports().empty()) << "every optional field was set";
}

// ---- optional fields

TEST(OptionalFields, SetClearAndGetOrDefaultFollowThePresence) {
  // Spans the whole test. The one plain getter called on an optional field, getUpper, runs while
  // the field is set, so the list has to be empty at the end.
  lumo::testing::Capture capture;
  K::Integer64 value({}, 9);
  EXPECT_FALSE(value.hasUpper());
  EXPECT_EQ(value.getOrDefaultUpper(7), 7);
  value.setUpper(5);
  EXPECT_TRUE(value.hasUpper());
  EXPECT_EQ(value.getUpper(), 5);
  EXPECT_EQ(value.getOrDefaultUpper(7), 5);
  value.clearUpper();
  EXPECT_FALSE(value.hasUpper());
  EXPECT_EQ(value.getOrDefaultUpper(7), 7);
  // A cleared field must equal one that was never set: the 5 it held may not linger where the
  // comparison can see it.
  EXPECT_TRUE(value == K::Integer64({}, 9));

  K::RuntimeContradiction r;
  EXPECT_EQ(r.getOrDefaultFinisher("none"), "none");
  EXPECT_TRUE(r.getOrDefaultMedia(korvel_test::FullMediaInfo()) == korvel_test::FullMediaInfo());
  EXPECT_ENUM(r.getOrDefaultDirection(K::FEEDDIRECTION_SEF), K::FEEDDIRECTION_SEF);
  // Setting a default-valued record still counts as setting the field, so the fallback must no
  // longer be used.
  r.setMedia(K::MediaInfo());
  EXPECT_TRUE(r.getOrDefaultMedia(korvel_test::FullMediaInfo()) == K::MediaInfo());

  K::SheetAttributes s;
  EXPECT_TRUE(s.getOrDefaultIgnoreMediaDependentRegistration(true));
  // The same rule for a bool: false is a stored value. An accessor that looked at the value
  // instead of the presence would return the fallback, true.
  s.setIgnoreMediaDependentRegistration(false);
  EXPECT_FALSE(s.getOrDefaultIgnoreMediaDependentRegistration(true));
  EXPECT_EQ(s.getOrDefaultQaMediaInfo(gearhand::MediaTrayInfo(1, "m")), gearhand::MediaTrayInfo(1, "m"));

  K::CompleteResult c;
  // The braces build a list with one entry as the fallback; getting it back shows that an unset
  // list differs from a set, empty one.
  EXPECT_TRUE(c.getOrDefaultConsumables({korvel_test::FullConsumableEntry()}).size() == 1u);
  EXPECT_TRUE(capture.reports().empty()) << "getOrDefault never reports";
}

struct UnsetGetter {
  // Must match the function name in the report letter for letter, namespaces and class included,
  // so renaming a getter means changing its row too.
  const char* function;
  std::function<bool()> readsDefault;   // calls the getter on an unset field; true if it gave T{}
};

// Each lambda builds a new record, so no row can see a field set by another. Enumeration rows
// expect the enumerator numbered zero, which need not be the neutral one: the smoothing targets
// have a NONE, yet their default is SMOOTH.
const UnsetGetter kUnsetGetters[] = {
    {"vemra::iface::Korvel::Integer64::getUpper", [] { return K::Integer64().getUpper() == 0; }},
    {"vemra::iface::Korvel::CompleteResult::getConsumables",
     [] { return K::CompleteResult().getConsumables().empty(); }},
    {"vemra::iface::Korvel::PageAttributes::getScreenText", [] { return K::PageAttributes().getScreenText().empty(); }},
    {"vemra::iface::Korvel::PageAttributes::getScreenNonText",
     [] { return K::PageAttributes().getScreenNonText().empty(); }},
    {"vemra::iface::Korvel::PageAttributes::getScreenGraphics",
     [] { return K::PageAttributes().getScreenGraphics().empty(); }},
    {"vemra::iface::Korvel::PageAttributes::getPageCurves",
     [] { return K::PageAttributes().getPageCurves() == K::CmykCurves(); }},
    {"vemra::iface::Korvel::ReconditionAction::getSheetsToRemoveFromLocations",
     [] { return K::ReconditionAction().getSheetsToRemoveFromLocations().empty(); }},
    {"vemra::iface::Korvel::RuntimeContradiction::getContainer",
     [] { return K::RuntimeContradiction().getContainer() == K::WASTECONTAINER_WASTE_TONER; }},
    {"vemra::iface::Korvel::RuntimeContradiction::getTrayId", [] { return K::RuntimeContradiction().getTrayId() == 0; }},
    {"vemra::iface::Korvel::RuntimeContradiction::getOutputLocation",
     [] { return K::RuntimeContradiction().getOutputLocation().empty(); }},
    {"vemra::iface::Korvel::RuntimeContradiction::getFinisher",
     [] { return K::RuntimeContradiction().getFinisher().empty(); }},
    {"vemra::iface::Korvel::RuntimeContradiction::getMedia",
     [] { return K::RuntimeContradiction().getMedia() == K::MediaInfo(); }},
    {"vemra::iface::Korvel::RuntimeContradiction::getDirection",
     [] { return K::RuntimeContradiction().getDirection() == K::FEEDDIRECTION_LEF; }},
    {"vemra::iface::Korvel::RuntimeContradiction::getConsumable",
     [] { return K::RuntimeContradiction().getConsumable() == K::CONSUMABLE_STAPLE_1; }},
    {"vemra::iface::Korvel::SetAttributes::getSetSize", [] { return K::SetAttributes().getSetSize() == 0; }},
    {"vemra::iface::Korvel::SetAttributes::getFolding",
     [] { return K::SetAttributes().getFolding() == K::FOLDING_NONE; }},
    {"vemra::iface::Korvel::SetAttributes::getTrimmingAdjustX",
     [] { return K::SetAttributes().getTrimmingAdjustX() == 0; }},
    {"vemra::iface::Korvel::SetAttributes::getTrimmingAdjustZ",
     [] { return K::SetAttributes().getTrimmingAdjustZ() == 0; }},
    {"vemra::iface::Korvel::SetAttributes::getExpectedHeight",
     [] { return K::SetAttributes().getExpectedHeight() == 0; }},
    {"vemra::iface::Korvel::SetAttributes::getPerfectBindingCoverMedia",
     [] { return K::SetAttributes().getPerfectBindingCoverMedia() == K::MediaAttributes(); }},
    {"vemra::iface::Korvel::SetAttributes::getMediaSizeOfFirstPerfectBinderBodySheet",
     [] { return K::SetAttributes().getMediaSizeOfFirstPerfectBinderBodySheet() == K::SheetPair(); }},
    {"vemra::iface::Korvel::SetAttributes::getSaddlePressAdjustment",
     [] { return K::SetAttributes().getSaddlePressAdjustment() == 0; }},
    {"vemra::iface::Korvel::SetAttributes::getPrintSharpness",
     [] { return K::SetAttributes().getPrintSharpness() == K::PRINTSHARPNESS_SMOOTH3; }},
    {"vemra::iface::Korvel::SetAttributes::getSmoothingTargetText",
     [] { return K::SetAttributes().getSmoothingTargetText() == K::SMOOTHINGTARGET_SMOOTH; }},
    {"vemra::iface::Korvel::SetAttributes::getSmoothingTargetGraphics",
     [] { return K::SetAttributes().getSmoothingTargetGraphics() == K::SMOOTHINGTARGET_SMOOTH; }},
    {"vemra::iface::Korvel::SetAttributes::getEngineJobParameters",
     [] { return K::SetAttributes().getEngineJobParameters() == jobtune::EngineJobParameters(); }},
    {"vemra::iface::Korvel::SheetAttributes::getPunchPosition",
     [] { return K::SheetAttributes().getPunchPosition() == K::POSITION_LEFT; }},
    {"vemra::iface::Korvel::SheetAttributes::getLightOutput",
     [] { return K::SheetAttributes().getLightOutput() == 0; }},
    {"vemra::iface::Korvel::SheetAttributes::getVBias", [] { return K::SheetAttributes().getVBias() == 0; }},
    {"vemra::iface::Korvel::SheetAttributes::getMaximumWeightForecast",
     [] { return K::SheetAttributes().getMaximumWeightForecast() == 0; }},
    {"vemra::iface::Korvel::SheetAttributes::getIgnoreMediaDependentRegistration",
     [] { return !K::SheetAttributes().getIgnoreMediaDependentRegistration(); }},
    {"vemra::iface::Korvel::SheetAttributes::getMediaId", [] { return K::SheetAttributes().getMediaId() == 0; }},
    {"vemra::iface::Korvel::SheetAttributes::getQaMediaInfo",
     [] { return K::SheetAttributes().getQaMediaInfo() == gearhand::MediaTrayInfo(); }},
    {"vemra::iface::Korvel::SheetsToRemoveFromLocation::getOutputLocation",
     [] { return K::SheetsToRemoveFromLocation().getOutputLocation().empty(); }},
    {"vemra::iface::Korvel::SheetsToRemoveFromLocation::getInternalGatherStation",
     [] { return K::SheetsToRemoveFromLocation().getInternalGatherStation().empty(); }},
    {"vemra::iface::Korvel::SheetsToRemoveFromLocation::getNrSheets",
     [] { return K::SheetsToRemoveFromLocation().getNrSheets() == 0; }},
};

TEST(OptionalFields, EveryGetterOfAnUnsetFieldReportsOnceAndReturnsADefault) {
  // Guards the table against lost rows: 1 for Integer64, 1 for CompleteResult, 4 for
  // PageAttributes, 1 for ReconditionAction, 7 for RuntimeContradiction, 12 for SetAttributes, 7
  // for SheetAttributes and 3 for SheetsToRemoveFromLocation.
  EXPECT_EQ(std::size(kUnsetGetters), 36u);
  for (const auto& getter : kUnsetGetters) {
    SCOPED_TRACE(getter.function);
    // A new Capture for each row keeps the reports of earlier getters out of the count.
    lumo::testing::Capture capture;
    // The getter has to run before the reports are fetched. Rows that return a record also compare
    // it with a default one inside this call, so comparing records must not send reports of its
    // own.
    EXPECT_TRUE(getter.readsDefault());
    const std::vector<lumo::Report> reports = capture.reports();
    // ASSERT because reports[0] is read next. A failure here ends the whole test, so the rows
    // after it are not tried.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, "Optional not assigned");
    EXPECT_EQ(reports[0].file, "korvelstructimpl");
    // The function name is the one part of the report that differs between getters; the values
    // checked around it must be the same for all of them.
    EXPECT_EQ(reports[0].function, getter.function);
    EXPECT_EQ(reports[0].severity, 1);
    EXPECT_EQ(reports[0].code, 11504);
    EXPECT_EQ(reports[0].component, "KORVEL");
  }
}

TEST(OptionalFields, ClearedFieldCountsAsUnsetWhateverItHeld) {
  // All three optional fields start with real values, so the comparison below fails if clearing
  // leaves any one of them set.
  K::SheetsToRemoveFromLocation a(std::string("x"), std::string("y"), 3);
  a.clearOutputLocation();
  a.clearInternalGatherStation();
  a.clearNrSheets();
  EXPECT_TRUE(a == K::SheetsToRemoveFromLocation());
  lumo::testing::Capture capture;
  // The result must be the default 0 and not the 3 stored before, and the read must report once,
  // just as for a field that was never set.
  EXPECT_EQ(a.getNrSheets(), 0);
  EXPECT_EQ(capture.reports().size(), 1u);
}

}  // namespace
