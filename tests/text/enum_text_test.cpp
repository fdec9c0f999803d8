// Enumeration text: every value name prints and parses back, numbers outside
// an enumeration print as "unknown <Enumeration>", and FromString and
// operator>> accept exact names only.
#include <vemra/iface/korvel/korvel.h>

#include <lumo/testing.h>

#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "text_expectations.h"

namespace {

using namespace vemra::iface::Korvel;
using korvel_text_test::ExpectNotAValueReport;

// `names` is written out here by hand, in number order, so that a name the
// generator spells wrongly, leaves out or reorders fails the test.
template <typename E>
void CheckEnum(const std::string& enumeration, const std::vector<std::string>& names) {
  // One test runs this template for many enumerations, so a failing line here does not tell which
  // one it was about. The trace adds the enumeration's name to each failure message.
  SCOPED_TRACE(enumeration);
  {
    // The inner block limits this capture to the exact names. It ends before the second capture
    // starts, so the report provoked on purpose at the end of the function cannot count against
    // the check that valid names report nothing.
    lumo::testing::Capture capture;
    // The position in the list is the expected number, so a list has to start at 0 and leave no
    // gap. In the Folding list, for example, FOLDING_Z_FOLD stands at index 6 and must have number
    // 6. A name inserted in the middle shifts the expected number of those behind it.
    for (std::size_t number = 0; number < names.size(); ++number) {
      const E value = static_cast<E>(number);
      EXPECT_EQ(ToString(value), names[number]);
      // Compared as plain numbers, so that a failure message shows the number and does not depend
      // on the enumeration's stream output, which is itself under test.
      EXPECT_EQ(static_cast<long long>(FromString<E>(names[number])), static_cast<long long>(number));
      std::istringstream in(names[number]);
      // Starts at -1, which no list contains. If operator>> left the variable untouched, a start
      // value of 0 would hide that for the first name.
      E read = static_cast<E>(-1);
      in >> read;
      EXPECT_EQ(read, value) << names[number];
    }
    EXPECT_TRUE(capture.reports().empty());
  }
  // The first number behind the list, the one before it and both ends of int. The first also
  // catches a list that is too short: if the library knew a ninth Folding, number 8 would print
  // its name instead of "unknown Folding". The cast to int gives the braced list a single element
  // type.
  for (const int outside : {static_cast<int>(names.size()), -1, INT_MAX, INT_MIN}) {
    EXPECT_EQ(ToString(static_cast<E>(outside)), "unknown " + enumeration) << outside;
  }
  // A fresh capture, because ExpectNotAValueReport requires exactly one report in the capture it
  // is given.
  lumo::testing::Capture capture;
  // The enumeration's own name is not one of its value names, so it has to be reported and give
  // number 0. The same string then serves as both the enumeration and the given text.
  EXPECT_EQ(static_cast<int>(FromString<E>(enumeration)), 0);
  ExpectNotAValueReport(capture, enumeration, enumeration);
}

// The lists define the expected spelling and numbering, so a change to an enumeration has to be
// entered here by hand. Names are compared letter by letter, unusual spellings such as
// StaplePostition included.
TEST(EnumerationText, EveryValueNamePrintsAndParsesBackAndOtherNumbersPrintAsUnknown) {
  CheckEnum<FailedResult>("FailedResult", {
      "FAILEDRESULT_UNSPECIFIED", "FAILEDRESULT_CONNECTION_LOST", "FAILEDRESULT_NOT_SEPARATED",
      "FAILEDRESULT_SEPARATED", "FAILEDRESULT_FUSED_ONCE", "FAILEDRESULT_FUSER_TWICE",
      "FAILEDRESULT_HANDED_TO_OUTPUT_DEVICE", "FAILEDRESULT_SEPARATION_STATUS_UNCLEAR"
  });
  CheckEnum<Folding>("Folding", {
      "FOLDING_NONE", "FOLDING_HALF_FOLD", "FOLDING_TRI_FOLD_IN", "FOLDING_TRI_FOLD_OUT",
      "FOLDING_GATE_FOLD", "FOLDING_DOUBLE_PARALLEL", "FOLDING_Z_FOLD", "FOLDING_Z_FOLD_LARGE_SHEETS_ONLY"
  });
  CheckEnum<MultiFolding>("MultiFolding", {
      "MULTIFOLDING_NONE", "MULTIFOLDING_MULTI_HALF_FOLD", "MULTIFOLDING_MULTI_TRI_FOLD_IN"
  });
  CheckEnum<StaplePostition>("StaplePostition", {
      "STAPLEPOSTITION_NONE", "STAPLEPOSTITION_FRONT", "STAPLEPOSTITION_BACK", "STAPLEPOSTITION_BOTH",
      "STAPLEPOSTITION_CENTER"
  });
  CheckEnum<Deposition>("Deposition", {
      "DEPOSITION_FACE_DOWN", "DEPOSITION_FACE_UP", "DEPOSITION_FACE_DONT_CARE"
  });
  CheckEnum<JogPosition>("JogPosition", {
      "JOGPOSITION_FRONT", "JOGPOSITION_BACK"
  });
  // FUSE_BOTH has number 1 and comes before the two single sides, whereas STAPLEPOSTITION_BOTH
  // comes after them with number 3. Equal numbers therefore do not mean equal sides across these
  // enumerations.
  CheckEnum<Fuse>("Fuse", {
      "FUSE_NONE", "FUSE_BOTH", "FUSE_FRONT", "FUSE_BACK"
  });
  CheckEnum<Specialsheet>("Specialsheet", {
      "SPECIALSHEET_NORMAL", "SPECIALSHEET_WHITE_SHEET_START_CYCLE",
      "SPECIALSHEET_WHITE_SHEET_NEXT_IN_CYCLE", "SPECIALSHEET_WHITE_SHEET_END_CYCLE"
  });
  CheckEnum<Punch>("Punch", {
      "PUNCH_NONE", "PUNCH_TWO_HOLES", "PUNCH_THREE_HOLES", "PUNCH_FOUR_HOLES", "PUNCH_FIXED"
  });
  CheckEnum<Position>("Position", {
      "POSITION_LEFT", "POSITION_RIGHT", "POSITION_TOP_LEFT", "POSITION_TOP_RIGHT", "POSITION_BOTTOM_LEFT",
      "POSITION_BOTTOM_RIGHT"
  });
  CheckEnum<SetDelimiter>("SetDelimiter", {
      "SETDELIMITER_END_OF_DELIVERSET", "SETDELIMITER_END_OF_COPYSET", "SETDELIMITER_END_OF_JOB"
  });
  CheckEnum<StackEject>("StackEject", {
      "STACKEJECT_STACK_COMPLETED", "STACKEJECT_IF_MIN_FILL_LEVEL", "STACKEJECT_IF_REQUESTED",
      "STACKEJECT_NOT_COMPLETED"
  });
  CheckEnum<Plexity>("Plexity", {
      "PLEXITY_NONE", "PLEXITY_FRONTPLEX", "PLEXITY_BACKPLEX", "PLEXITY_DUPLEX"
  });
  CheckEnum<TabType>("TabType", {
      "TABTYPE_NONE", "TABTYPE_INCLUSIVE", "TABTYPE_EXCLUSIVE"
  });
  CheckEnum<InsertType>("InsertType", {
      "INSERTTYPE_NONE", "INSERTTYPE_BYPASS", "INSERTTYPE_PROCESS"
  });
  // COATING_UNKNOWN is a regular value with number 0. It is different from the text "unknown
  // Coating", which stands for a number outside the enumeration, here from 4 upwards or below 0.
  CheckEnum<Coating>("Coating", {
      "COATING_UNKNOWN", "COATING_UNCOATED", "COATING_SINGLE_SIDED", "COATING_DOUBLE_SIDED"
  });
  CheckEnum<Trimming>("Trimming", {
      "TRIMMING_NONE", "TRIMMING_ONE_WAY", "TRIMMING_THREE_WAY"
  });
  CheckEnum<FeedDirection>("FeedDirection", {
      "FEEDDIRECTION_LEF", "FEEDDIRECTION_SEF"
  });
  CheckEnum<VolumeToGroupTable>("VolumeToGroupTable", {
      "VOLUMETOGROUPTABLE_STANDARDGROUP", "VOLUMETOGROUPTABLE_LINEARGROUP",
      "VOLUMETOGROUPTABLE_VOLUMEGROUP"
  });
  // There are 25 names, numbered 0 to 24. The last pair is in a different order from the pairs
  // above it: the Y7 puncher has number 23 and the Y7 stapler 24. Sorting the list or making the
  // pairs uniform would break the match with the numbers.
  CheckEnum<WasteContainer>("WasteContainer", {
      "WASTECONTAINER_WASTE_TONER", "WASTECONTAINER_TRIMMER_Q7", "WASTECONTAINER_TRIMMER_U7",
      "WASTECONTAINER_TRIMMER_V7", "WASTECONTAINER_PERFECT_BINDER_R7_TRIMMER",
      "WASTECONTAINER_PERFECT_BINDER_S7_TRIMMER", "WASTECONTAINER_PERFECT_BINDER_U7_TRIMMER",
      "WASTECONTAINER_PUNCHER_Q7_PUNCHER", "WASTECONTAINER_PUNCHER_R7_PUNCHER",
      "WASTECONTAINER_STAPLE_FINISHER_Q7_STAPLER", "WASTECONTAINER_STAPLE_FINISHER_Q7_PUNCHER",
      "WASTECONTAINER_BOOKLET_FINISHER_Q7_TRIMMER", "WASTECONTAINER_BOOKLET_FINISHER_Q7_STAPLER",
      "WASTECONTAINER_BOOKLET_FINISHER_Q7_PUNCHER", "WASTECONTAINER_STACKER_STAPLER_QX_STAPLER",
      "WASTECONTAINER_STACKER_STAPLER_QX_PUNCHER", "WASTECONTAINER_STACKER_STAPLER_QY_STAPLER",
      "WASTECONTAINER_STACKER_STAPLER_QY_PUNCHER", "WASTECONTAINER_STACKER_STAPLER_QZ_STAPLER",
      "WASTECONTAINER_STACKER_STAPLER_QZ_PUNCHER", "WASTECONTAINER_STACKER_STAPLER_QW_STAPLER",
      "WASTECONTAINER_STACKER_STAPLER_QW_PUNCHER", "WASTECONTAINER_STACKER_STAPLER_X7_PUNCHER",
      "WASTECONTAINER_STACKER_STAPLER_Y7_PUNCHER", "WASTECONTAINER_STACKER_STAPLER_Y7_STAPLER"
  });
  CheckEnum<Consumable>("Consumable", {
      "CONSUMABLE_STAPLE_1", "CONSUMABLE_STAPLE_2", "CONSUMABLE_TONER_C", "CONSUMABLE_TONER_M",
      "CONSUMABLE_TONER_Y", "CONSUMABLE_TONER_K1", "CONSUMABLE_TONER_K2", "CONSUMABLE_GLUE"
  });
  // The list has 24 names, so RUNTIMECONTRADICTIONTYPE_SECOND_FUSER_ERROR is number 23 and 24 is
  // the first number that prints as unknown.
  CheckEnum<RuntimeContradictionType>("RuntimeContradictionType", {
      "RUNTIMECONTRADICTIONTYPE_TRAY_EMPTY", "RUNTIMECONTRADICTIONTYPE_OUT_OF_CONSUMABLE",
      "RUNTIMECONTRADICTIONTYPE_EXTERNAL_FEEDER_OFFLINE",
      "RUNTIMECONTRADICTIONTYPE_TRAY_MEDIA_NOT_AVAILABLE", "RUNTIMECONTRADICTIONTYPE_MEDIA_NOT_AVAILABLE",
      "RUNTIMECONTRADICTIONTYPE_OUTPUT_FULL", "RUNTIMECONTRADICTIONTYPE_FINISHER_OFFLINE",
      "RUNTIMECONTRADICTIONTYPE_WASTE_CONTAINER_FULL",
      "RUNTIMECONTRADICTIONTYPE_WASTE_CONTAINER_NOT_PRESENT",
      "RUNTIMECONTRADICTIONTYPE_STACKER_FRONT_DOOR_OPEN", "RUNTIMECONTRADICTIONTYPE_OFFLINE_FINISHING_BUSY",
      "RUNTIMECONTRADICTIONTYPE_PERFECTBINDER_GLUE_CLOGGED", "RUNTIMECONTRADICTIONTYPE_REPLACE_CUTTING_MAT",
      "RUNTIMECONTRADICTIONTYPE_VRT_MAINTENANCE_REQUIRED",
      "RUNTIMECONTRADICTIONTYPE_STACKER_TRAY_NOT_PRESENT",
      "RUNTIMECONTRADICTIONTYPE_PUNCHER_DIE_SET_NOT_PRESENT",
      "RUNTIMECONTRADICTIONTYPE_SHADING_ADJUSTMENT_MEDIA_NOT_AVAILABLE",
      "RUNTIMECONTRADICTIONTYPE_PERFECTBINDING_IMPOSSIBLE",
      "RUNTIMECONTRADICTIONTYPE_SADDLE_STITCHING_IMPOSSIBLE", "RUNTIMECONTRADICTIONTYPE_FINISHING_CURL_JAM",
      "RUNTIMECONTRADICTIONTYPE_FINISHING_TOO_THICK_TO_BIND",
      "RUNTIMECONTRADICTIONTYPE_FINISHING_OUT_OF_TRIM_RANGE",
      "RUNTIMECONTRADICTIONTYPE_FINISHING_OUT_OF_SET_HEIGHT", "RUNTIMECONTRADICTIONTYPE_SECOND_FUSER_ERROR"
  });
  CheckEnum<ReconditionActionType>("ReconditionActionType", {
      "RECONDITIONACTIONTYPE_REPLACE_JAMMED_SHEETS",
      "RECONDITIONACTIONTYPE_RESOLVE_SIZE_DETECTION_MISMATCH", "RECONDITIONACTIONTYPE_SWITCH_ON_ACCESSORY",
      "RECONDITIONACTIONTYPE_REMOVE_SHEETS"
  });
  CheckEnum<InputType>("InputType", {
      "INPUTTYPE_PRINT", "INPUTTYPE_COPY", "INPUTTYPE_MIXED"
  });
  CheckEnum<EngineRecoveryAllowedType>("EngineRecoveryAllowedType", {
      "ENGINERECOVERYALLOWEDTYPE_YES", "ENGINERECOVERYALLOWEDTYPE_IF_NOTHING_PRINTED",
      "ENGINERECOVERYALLOWEDTYPE_NO"
  });
  // Number 0 is PRINTSHARPNESS_SMOOTH3, and PRINTSHARPNESS_NORMAL is 3. A text that names no value
  // therefore gives one end of the scale and not its middle.
  CheckEnum<PrintSharpness>("PrintSharpness", {
      "PRINTSHARPNESS_SMOOTH3", "PRINTSHARPNESS_SMOOTH2", "PRINTSHARPNESS_SMOOTH", "PRINTSHARPNESS_NORMAL",
      "PRINTSHARPNESS_SHARP", "PRINTSHARPNESS_SHARP2", "PRINTSHARPNESS_SHARP3"
  });
  // The value for none comes last here, with number 2. A text that names no value gives
  // SMOOTHINGTARGET_SMOOTH, unlike in Folding or Trimming, where number 0 is the none value.
  CheckEnum<SmoothingTarget>("SmoothingTarget", {
      "SMOOTHINGTARGET_SMOOTH", "SMOOTHINGTARGET_STRONG", "SMOOTHINGTARGET_NONE"
  });
  CheckEnum<PauseReason>("PauseReason", {
      "PAUSEREASON_HOLD_ON_SHEET", "PAUSEREASON_TRANSACTION_PRINTING", "PAUSEREASON_ERROR_RECOVERY",
      "PAUSEREASON_QA_MEDIA_CHANGED"
  });
  // The two sides do not list their inks in the same order: cyan is 0 and magenta 1 on the front,
  // but magenta is 6 and cyan 7 on the back. A back side number therefore cannot be had by adding
  // 6 to the front side number.
  CheckEnum<ConsumableType>("ConsumableType", {
      "CONSUMABLETYPE_FRONT_SIDE_INK_CYAN", "CONSUMABLETYPE_FRONT_SIDE_INK_MAGENTA",
      "CONSUMABLETYPE_FRONT_SIDE_INK_YELLOW", "CONSUMABLETYPE_FRONT_SIDE_INK_BLACK",
      "CONSUMABLETYPE_FRONT_SIDE_INK_MICR", "CONSUMABLETYPE_FRONT_SIDE_COLOR_GRIP",
      "CONSUMABLETYPE_BACK_SIDE_INK_MAGENTA", "CONSUMABLETYPE_BACK_SIDE_INK_CYAN",
      "CONSUMABLETYPE_BACK_SIDE_INK_YELLOW", "CONSUMABLETYPE_BACK_SIDE_INK_BLACK",
      "CONSUMABLETYPE_BACK_SIDE_INK_MICR", "CONSUMABLETYPE_BACK_SIDE_COLOR_GRIP"
  });
  CheckEnum<BitmapType>("BitmapType", {
      "BITMAPTYPE_COLOR", "BITMAPTYPE_BLACK_WHITE"
  });
}

// The enumeration is written into a stream that already holds text, and more text follows it. The
// name is expected rather than the number 1, and 5 is the first number behind the five
// StaplePostition values, 0 to 4.
TEST(EnumerationText, StreamOutputWritesTheNameIntoTheTargetStream) {
  std::ostringstream out;
  out << "folding: " << FOLDING_HALF_FOLD << ", staple: " << static_cast<StaplePostition>(5);
  EXPECT_EQ(out.str(), "folding: FOLDING_HALF_FOLD, staple: unknown StaplePostition");
}

// The limits are written out as numbers here, while CheckEnum takes them from the length of its
// lists. For WasteContainer both sides of the limit are checked: 24 is still a name and 25 is not.
TEST(EnumerationText, ADecodedNumberOutsideTheEnumerationPrintsAsUnknown) {
  EXPECT_EQ(ToString(static_cast<Folding>(8)), "unknown Folding");
  EXPECT_EQ(ToString(static_cast<RuntimeContradictionType>(24)), "unknown RuntimeContradictionType");
  EXPECT_EQ(ToString(static_cast<WasteContainer>(25)), "unknown WasteContainer");
  EXPECT_EQ(ToString(static_cast<WasteContainer>(24)), "WASTECONTAINER_STACKER_STAPLER_Y7_STAPLER");
}

// Texts that come close to a name but are none: each is reported literally
// and gives the value numbered 0.
TEST(FromStringOfANearMiss, ReportsTheExactTextAndGivesTheValueNumberedZero) {
  // The texts vary case, surrounding white space, missing and extra letters, the prefix, and two
  // names in one text. "1" is the number of FOLDING_HALF_FOLD, yet numbers are not parsed.
  // "%s%n%x" has to come back unchanged in the report, which fails if the text is ever used as a
  // format. "unknown Folding" shows that what ToString prints for an outside number does not parse
  // back.
  const std::string nearMisses[] = {
      "folding_half_fold",   "Folding_Half_Fold",    "FOLDING_HALF_FOLD ", " FOLDING_HALF_FOLD",
      "FOLDING_HALF_FOLD\n", "FOLDING_HALF",         "FOLDING_HALF_FOLDS", "HALF_FOLD",
      "1",                   "",                     "FOLDING_",           "FOLDING_HALF_FOLD,FOLDING_NONE",
      "%s%n%x",              "unknown Folding",
  };
  for (const std::string& given : nearMisses) {
    // The brackets make leading and trailing white space and the empty text visible in a failure
    // message.
    SCOPED_TRACE("given: [" + given + "]");
    // Created anew in each round, since the helper expects one report and not the sum of the
    // earlier rounds.
    lumo::testing::Capture capture;
    EXPECT_EQ(FromString<Folding>(given), FOLDING_NONE);
    // The ASSERT inside the helper leaves only the helper when it fails, so the loop still goes on
    // to the remaining texts.
    ExpectNotAValueReport(capture, "Folding", given);
  }
}

TEST(FromStringOfANearMiss, DoesNotStopAtAnEmbeddedNulCharacter) {
  lumo::testing::Capture capture;
  // The name has 17 characters, the NUL is the 18th and the X the 19th. The length has to be
  // passed, because a string built from the literal alone would end at the NUL and be the exact
  // name, which parses.
  EXPECT_EQ(FromString<Folding>(std::string("FOLDING_HALF_FOLD\0X", 19)), FOLDING_NONE);
  EXPECT_EQ(capture.reports().size(), 1u);
}

TEST(FromStringOfANearMiss, GivesTheValueNumberedZeroOfEachEnumeration) {
  // One capture collects the reports of all four calls, and the checks below rely on their being
  // kept in call order.
  lumo::testing::Capture capture;
  EXPECT_EQ(FromString<FailedResult>("FAILED"), FAILEDRESULT_UNSPECIFIED);
  EXPECT_EQ(FromString<WasteContainer>("WASTECONTAINER_"), WASTECONTAINER_WASTE_TONER);
  // The given text has the common spelling of the word, but the value names start with
  // STAPLEPOSTITION_. So it gives number 0, STAPLEPOSTITION_NONE, and not the front position.
  EXPECT_EQ(FromString<StaplePostition>("STAPLEPOSITION_FRONT"), STAPLEPOSTITION_NONE);
  // The text resembles the very value that number 0 stands for, so the result looks like a
  // successful parse. The report is what tells the two apart.
  EXPECT_EQ(FromString<Specialsheet>("SPECIALSHEET_normal"), SPECIALSHEET_NORMAL);
  const auto reports = capture.reports();
  // An ASSERT, because the lines below index the list up to 3 and must not run when there are
  // fewer reports.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].text, "Value is not a FailedResult: FAILED");
  EXPECT_EQ(reports[1].text, "Value is not a WasteContainer: WASTECONTAINER_");
  EXPECT_EQ(reports[2].text, "Value is not a StaplePostition: STAPLEPOSITION_FRONT");
  EXPECT_EQ(reports[3].text, "Value is not a Specialsheet: SPECIALSHEET_normal");
}

// The report text is put together with a fixed "a", whatever the enumeration's name begins with.
// The expected texts keep that wording exactly.
TEST(FromStringOfANearMiss, UsesTheArticleAEvenBeforeAVowel) {
  lumo::testing::Capture capture;
  FromString<InsertType>("x");
  FromString<InputType>("x");
  FromString<EngineRecoveryAllowedType>("x");
  const auto reports = capture.reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].text, "Value is not a InsertType: x");
  EXPECT_EQ(reports[1].text, "Value is not a InputType: x");
  EXPECT_EQ(reports[2].text, "Value is not a EngineRecoveryAllowedType: x");
}

// Reading an enumeration takes the stream's entire text and consumes nothing. Two reads in a row
// therefore give the same value, not two successive ones, and a caller cannot walk through several
// names in one stream this way.
TEST(ReadingAnEnumerationFromAStringStream, UsesTheWholeTextAndLeavesPositionAndStateAlone) {
  lumo::testing::Capture capture;
  std::istringstream in("FOLDING_Z_FOLD");
  Folding first = FOLDING_NONE;
  Folding second = FOLDING_NONE;
  in >> first;
  in >> second;
  EXPECT_EQ(first, FOLDING_Z_FOLD);
  EXPECT_EQ(second, FOLDING_Z_FOLD);
  // The position is still 0 and no state bit is set, not even the end-of-file bit, although the
  // whole text was used.
  EXPECT_EQ(std::streamoff(in.tellg()), 0);
  EXPECT_TRUE(in.good());

  std::istringstream partly("FOLDING_Z_FOLD");
  // Takes one character off first. A read from the current position would see "OLDING_Z_FOLD" and
  // report it, but the name is still recognised and the position stays at 1 afterwards.
  EXPECT_EQ(partly.get(), 'F');
  Folding after = FOLDING_NONE;
  partly >> after;
  EXPECT_EQ(after, FOLDING_Z_FOLD);
  EXPECT_EQ(std::streamoff(partly.tellg()), 1);
  EXPECT_TRUE(capture.reports().empty());
}

// White space does not separate names: the two names count as one text, which is no value name.
// The variable starts at FOLDING_GATE_FOLD, so FOLDING_NONE at the end proves that it was written.
TEST(ReadingAnEnumerationFromAStringStream, OfTwoNamesReportsAndGivesZeroWithoutFailBit) {
  lumo::testing::Capture capture;
  std::istringstream in("FOLDING_Z_FOLD FOLDING_HALF_FOLD");
  Folding value = FOLDING_GATE_FOLD;
  std::istream& result = in >> value;
  EXPECT_EQ(&result, &in);
  EXPECT_EQ(value, FOLDING_NONE);
  // The stream stays usable after a text that names no value, so a condition such as "if (in >>
  // value)" holds here too. A caller learns of the mismatch from the report alone.
  EXPECT_FALSE(in.fail());
  ExpectNotAValueReport(capture, "Folding", "FOLDING_Z_FOLD FOLDING_HALF_FOLD");
}

// An empty stream is handled like the empty text and not as the end of input. The variable starts
// at number 3, so the expected number 0 shows that it was overwritten.
TEST(ReadingAnEnumerationFromAStringStream, OfAnEmptyStreamReportsTheEmptyText) {
  lumo::testing::Capture capture;
  std::istringstream in;
  PauseReason value = PAUSEREASON_QA_MEDIA_CHANGED;
  in >> value;
  EXPECT_EQ(value, PAUSEREASON_HOLD_ON_SHEET);
  ExpectNotAValueReport(capture, "PauseReason", "");
}

}  // namespace
