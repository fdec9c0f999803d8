// Record rendering: the text of every record in its default state, texts of
// set fields, and the records' stream output.
#include <vemra/iface/korvel/korvel.h>

#include <lumo/testing.h>

#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>

namespace {

using namespace vemra::iface::Korvel;

// One row of a table-driven test. The state labels the row in failure messages, and the rendered
// text must equal the expected one character for character.
struct RecordText {
  const char* state;
  // A function and not a finished string, so that the record is built and rendered while the test
  // runs. Its reports then reach the test's capture, which would miss them if the text were made
  // when the table is initialised.
  std::function<std::string()> render;
  std::string expected;
};

// Turns a record type into a function that fits the render member, so a row of the default table
// needs just the type.
template <typename Record>
std::string DefaultText() {
  // Declared without braces on purpose of the check: this form does not zero plain members by
  // itself, so the zeros in the expected texts have to come from the record's own initialisation.
  Record record;
  return record.toString();
}

// Written out by hand from the record catalogue, independently of the generator.
const RecordText kDefaultTexts[] = {
    {"BitmapPair", DefaultText<BitmapPair>, "BitmapPair; x=0; y=0"},
    {"CmykCurves", DefaultText<CmykCurves>, "CmykCurves; c=[]; m=[]; y=[]; k=[]"},
    {"CompleteResult", DefaultText<CompleteResult>, "CompleteResult; consumables='none'"},
    {"ConsumableEntry", DefaultText<ConsumableEntry>,
     "ConsumableEntry; type=CONSUMABLETYPE_FRONT_SIDE_INK_CYAN; amount=Integer64; upper='none'; lower=0"},
    {"Integer64", DefaultText<Integer64>, "Integer64; upper='none'; lower=0"},
    {"MediaAttributes", DefaultText<MediaAttributes>,
     "MediaAttributes; media_name=; media_color=; media_description=; media_size=SheetPair; x=0; z=0; "
     "weight=0; tab=TABTYPE_NONE; insert=INSERTTYPE_NONE; cyclicity=0; punch_count=0; "
     "feed_direction=FEEDDIRECTION_LEF"},
    {"MediaInfo", DefaultText<MediaInfo>,
     "MediaInfo; name=; media_color=; weight=0; description=; punchcount=0; width=0; length=0; "
     "insert_type=INSERTTYPE_NONE; oriented=0; cycle_count=0; tab=0"},
    {"PageAttributes", DefaultText<PageAttributes>,
     "PageAttributes; bitmap_id=0; bitmap_type=BITMAPTYPE_COLOR; rip_unit_id=; sheet_offset=SheetPair; x=0; z=0; "
     "image_offset=BitmapPair; x=0; y=0; image_size=BitmapPair; x=0; y=0; rotate180=0; screen_text='none'; "
     "screen_non_text='none'; screen_graphics='none'; bitmap_color_type=BITMAPCOLORTYPE_GRAY; contrast=0; "
     "brightness=0; toner_saving=0; page_curves='none'"},
    {"ReconditionAction", DefaultText<ReconditionAction>,
     "ReconditionAction; recondition_action=RECONDITIONACTIONTYPE_REPLACE_JAMMED_SHEETS; "
     "sheets_to_remove_from_locations='none'"},
    {"RuntimeContradiction", DefaultText<RuntimeContradiction>,
     "RuntimeContradiction; runtime_contradiction=RUNTIMECONTRADICTIONTYPE_TRAY_EMPTY; container='none'; "
     "tray_id='none'; output_location='none'; finisher='none'; media='none'; direction='none'; consumable='none'"},
    {"SetAttributes", DefaultText<SetAttributes>,
     "SetAttributes; set_size='none'; first_set_of_copy_set=0; size_of_first_sheet=SheetPair; x=0; z=0; "
     "output_location=; offset_stacking=0; start_on_new_stack=0; staple_position=STAPLEPOSTITION_NONE; "
     "folding='none'; multi_folding=MULTIFOLDING_NONE; trimming=TRIMMING_NONE; trimming_adjust_x='none'; "
     "trimming_adjust_z='none'; expected_height='none'; perfect_binding=0; perfect_binding_cover_media='none'; "
     "media_size_of_first_perfect_binder_body_sheet='none'; contains_tabs=0; number_of_Z_folded_sheets=0; "
     "number_of_tri_fold_out_folded_sheets=0; number_of_half_folded_sheets=0; "
     "number_of_tri_fold_in_folded_sheets=0; number_of_double_parallel_folded_sheets=0; "
     "number_of_simple_gate_folded_sheets=0; media_forecast=[]; media_forecast_ids=[]; saddle_press=0; "
     "saddle_press_adjustment='none'; input_type=INPUTTYPE_PRINT; disable_toner_reduction=0; "
     "disable_ink_volume_curves=0; disable_uniformity_correction_curves=0; disable_media_calibration_curves=0; "
     "disable_media_adjustment_curves=0; alternate_total_coverage_limitation=0; "
     "volume_to_group_table=VOLUMETOGROUPTABLE_STANDARDGROUP; print_sharpness='none'; "
     "smoothing_target_text='none'; smoothing_target_graphics='none'; first_set_of_job=0; file_name=; job_id=0; "
     "streaming=0; resolution_x_of_first_sheet=0; resolution_z_of_first_sheet=0; engine_job_parameters='none'"},
    {"SheetAttributes", DefaultText<SheetAttributes>,
     "SheetAttributes; input_trays=[]; folding=FOLDING_NONE; punch_count=PUNCH_NONE; punch_position='none'; "
     "crease=0; plexity=PLEXITY_NONE; media_cycle_index=0; tab_cycle_index=0; output_location=; "
     "output_deposition=DEPOSITION_FACE_DOWN; output_jog_position=JOGPOSITION_FRONT; post_fuse=FUSE_NONE; "
     "light_output='none'; v_bias='none'; framing_light=0; special_sheet=SPECIALSHEET_NORMAL; "
     "maximum_weight_forecast='none'; ignore_media_dependent_registration='none'; media_id='none'; "
     "engine_recovery_allowed=ENGINERECOVERYALLOWEDTYPE_YES; media_print_mode=PrintMode; name=; speed=0; "
     "qa_media_info='none'"},
    {"SheetPair", DefaultText<SheetPair>, "SheetPair; x=0; z=0"},
    {"SheetsToRemoveFromLocation", DefaultText<SheetsToRemoveFromLocation>,
     "SheetsToRemoveFromLocation; output_location='none'; internal_gather_station='none'; nr_sheets='none'"},
};

// The default texts show the forms of an untouched field: 'none' in quotes for an unset optional
// one, [] for a list, nothing after the equals sign for a text, 0 for a number or bool, and the
// name numbered 0 for an enumeration. A nested record is written in place with its own name and
// fields.
TEST(RecordText, OfEveryRecordInItsDefaultStateNamesEveryFieldInOrder) {
  lumo::testing::Capture capture;
  for (const RecordText& example : kDefaultTexts) {
    // An EXPECT, so one wrong record does not hide the others. The state says which row failed.
    EXPECT_EQ(example.render(), example.expected) << example.state;
  }
  EXPECT_TRUE(capture.reports().empty());
}

// These rows set fields through the setters and render the result. Fields that a row leaves alone
// must keep their default form and their place, whatever order the setters are called in.
const RecordText kSetTexts[] = {
    {"BitmapPair with X 3 and Y -4",
     [] {
       BitmapPair pair;
       pair.setX(3);
       pair.setY(-4);
       return pair.toString();
     },
     "BitmapPair; x=3; y=-4"},
    {"Integer64 with Upper 1 and Lower -2",
     [] {
       // Upper and Lower are written as two separate fields, each with its own sign, and are not
       // joined into one number.
       Integer64 amount;
       amount.setUpper(1);
       amount.setLower(-2);
       return amount.toString();
     },
     "Integer64; upper=1; lower=-2"},
    {"Integer64 after clearUpper",
     [] {
       Integer64 amount;
       // Set first, so that clearUpper has a value to remove. The expected text is the default one
       // with 'none'; upper=0 would mean that a value is still present.
       amount.setUpper(9);
       amount.clearUpper();
       return amount.toString();
     },
     "Integer64; upper='none'; lower=0"},
    {"SheetsToRemoveFromLocation with NrSheets 2",
     [] {
       SheetsToRemoveFromLocation location;
       location.setNrSheets(2);
       return location.toString();
     },
     "SheetsToRemoveFromLocation; output_location='none'; internal_gather_station='none'; nr_sheets=2"},
    {"CompleteResult with an empty list",
     [] {
       CompleteResult result;
       // An optional list that is set but empty prints [], while the default CompleteResult prints
       // 'none'. The two states have to stay distinguishable in the text.
       result.setConsumables({});
       return result.toString();
     },
     "CompleteResult; consumables=[]"},
    {"CompleteResult with two entries",
     [] {
       ConsumableEntry glue;
       glue.setType(CONSUMABLETYPE_BACK_SIDE_COLOR_GRIP);
       Integer64 amount;
       amount.setUpper(5);
       amount.setLower(7);
       glue.setAmount(amount);
       CompleteResult result;
       // The second entry is left in its default state. List elements are separated by a comma,
       // fields by a semicolon, and a nested record has no closing mark, so the comma after
       // lower=7 is what shows where the first entry ends.
       result.setConsumables({glue, ConsumableEntry()});
       return result.toString();
     },
     "CompleteResult; consumables=[ConsumableEntry; type=CONSUMABLETYPE_BACK_SIDE_COLOR_GRIP; amount=Integer64; "
     "upper=5; lower=7, ConsumableEntry; type=CONSUMABLETYPE_FRONT_SIDE_INK_CYAN; amount=Integer64; "
     "upper='none'; lower=0]"},
    {"MediaAttributes with a nested size, empty texts and a text holding separators",
     [] {
       MediaAttributes media;
       // Texts are written without quotes or escapes. The result therefore seems to hold two
       // weights, 999 from inside the name and the real 80 further on, which means that the fields
       // cannot be recovered reliably by splitting the text.
       media.setMediaName("A4; weight=999");
       SheetPair size;
       size.setX(210);
       size.setZ(297);
       media.setMediaSize(size);
       media.setWeight(80);
       media.setFeedDirection(FEEDDIRECTION_SEF);
       return media.toString();
     },
     "MediaAttributes; media_name=A4; weight=999; media_color=; media_description=; "
     "media_size=SheetPair; x=210; z=297; weight=80; tab=TABTYPE_NONE; insert=INSERTTYPE_NONE; cyclicity=0; "
     "punch_count=0; feed_direction=FEEDDIRECTION_SEF"},
    {"RuntimeContradiction with Media set and out-of-range values",
     [] {
       MediaInfo info;
       info.setName("plain");
       info.setOriented(true);
       info.setTab(true);
       info.setInsertType(INSERTTYPE_PROCESS);
       RuntimeContradiction contradiction;
       // Numbers outside the enumerations, 99 and -1, are accepted by the setters and print as
       // unknown followed by the enumeration's name. The number itself does not appear in the
       // text.
       contradiction.setRuntimeContradiction(static_cast<RuntimeContradictionType>(99));
       contradiction.setContainer(static_cast<WasteContainer>(-1));
       // An optional text set to the empty string prints nothing after the equals sign, in
       // contrast to the unset tray_id, finisher and direction, which print 'none'.
       contradiction.setOutputLocation("");
       contradiction.setMedia(info);
       contradiction.setConsumable(CONSUMABLE_GLUE);
       return contradiction.toString();
     },
     "RuntimeContradiction; runtime_contradiction=unknown RuntimeContradictionType; "
     "container=unknown WasteContainer; tray_id='none'; output_location=; finisher='none'; "
     "media=MediaInfo; name=plain; media_color=; weight=0; description=; punchcount=0; width=0; length=0; "
     "insert_type=INSERTTYPE_PROCESS; oriented=1; cycle_count=0; tab=1; direction='none'; "
     "consumable=CONSUMABLE_GLUE"},
    {"PageAttributes with PageCurves set",
     [] {
       CmykCurves curves;
       // M and Y are not set and print as [], because the curves inside CmykCurves are plain
       // lists. The page_curves field that holds them is optional and would print 'none' if
       // setPageCurves were not called.
       curves.setC(Curve{1, 2});
       curves.setK(Curve{-255});
       PageAttributes page;
       page.setScreenNonText("line 150");
       page.setPageCurves(curves);
       return page.toString();
     },
     "PageAttributes; bitmap_id=0; bitmap_type=BITMAPTYPE_COLOR; rip_unit_id=; sheet_offset=SheetPair; x=0; z=0; "
     "image_offset=BitmapPair; x=0; y=0; image_size=BitmapPair; x=0; y=0; rotate180=0; screen_text='none'; "
     "screen_non_text=line 150; screen_graphics='none'; bitmap_color_type=BITMAPCOLORTYPE_GRAY; contrast=0; "
     "brightness=0; toner_saving=0; page_curves=CmykCurves; c=[1, 2]; m=[]; y=[]; k=[-255]"},
    {"ReconditionAction with a list of locations",
     [] {
       SheetsToRemoveFromLocation location;
       location.setInternalGatherStation("gather 2");
       ReconditionAction action;
       action.setReconditionAction(RECONDITIONACTIONTYPE_REMOVE_SHEETS);
       // The braces make a list of one location. In that location just the gather station is set,
       // so its other two fields print 'none' inside the list.
       action.setSheetsToRemoveFromLocations({location});
       return action.toString();
     },
     "ReconditionAction; recondition_action=RECONDITIONACTIONTYPE_REMOVE_SHEETS; "
     "sheets_to_remove_from_locations=[SheetsToRemoveFromLocation; output_location='none'; "
     "internal_gather_station=gather 2; nr_sheets='none']"},
};

TEST(RecordText, OfSetFieldsWritesTheirValuesInline) {
  // The capture covers all rows, so the check after the loop also shows that the out-of-range
  // enumeration values are rendered without a report.
  lumo::testing::Capture capture;
  for (const RecordText& example : kSetTexts) {
    EXPECT_EQ(example.render(), example.expected) << example.state;
  }
  EXPECT_TRUE(capture.reports().empty());
}

TEST(RecordText, OfAnOptionalBoolWritesADigitWhenSetAndNoneWhenUnset) {
  // The separators on both sides are part of the searched text, so the match covers the complete
  // field. Without the trailing one, "=1" would also be found in a longer value such as "=10".
  const std::string unset = "; ignore_media_dependent_registration='none'; ";
  SheetAttributes sheet;
  EXPECT_NE(sheet.toString().find(unset), std::string::npos);
  sheet.setIgnoreMediaDependentRegistration(true);
  EXPECT_NE(sheet.toString().find("; ignore_media_dependent_registration=1; "), std::string::npos);
  // False is a set value and has to print 0. Rendering that tested the value instead of its
  // presence would print 'none' here.
  sheet.setIgnoreMediaDependentRegistration(false);
  EXPECT_NE(sheet.toString().find("; ignore_media_dependent_registration=0; "), std::string::npos);
  // Clearing brings back the unset form, even though the field last held false.
  sheet.clearIgnoreMediaDependentRegistration();
  EXPECT_NE(sheet.toString().find(unset), std::string::npos);
}

// Fields can hold types from the neighbouring namespaces gearhand, jobtune and pixelforms. Their
// texts are inserted in place, in the same form as those of the records declared here.
TEST(RecordText, OfSiblingTypesUsesTheirOwnTextForms) {
  SheetAttributes sheet;
  sheet.setMediaPrintMode(vemra::iface::gearhand::PrintMode("N", 60));
  sheet.setQaMediaInfo(vemra::iface::gearhand::MediaTrayInfo(3, "M"));
  const std::string sheetText = sheet.toString();
  EXPECT_NE(sheetText.find("; media_print_mode=PrintMode; name=N; speed=60; qa_media_info=MediaTrayInfo; "
                           "tray_id=3; media_name=M"),
            std::string::npos)
      << sheetText;

  SetAttributes set;
  set.setEngineJobParameters(vemra::iface::jobtune::EngineJobParameters("J", 2));
  const std::string setText = set.toString();
  // The engine job parameters are the last field of SetAttributes, so the comparison is made with
  // the end of the text. A field added behind them makes this check fail.
  const std::string tail = "; engine_job_parameters=EngineJobParameters; job_name=J; copies=2";
  // Has to stop the test when the text is too short: the unsigned subtraction below would wrap
  // around to a huge position, and substr would throw.
  ASSERT_GE(setText.size(), tail.size());
  EXPECT_EQ(setText.substr(setText.size() - tail.size()), tail);

  PageAttributes page;
  page.setBitmapColorType(vemra::iface::pixelforms::BITMAPCOLORTYPE_CMYK);
  EXPECT_NE(page.toString().find("; bitmap_color_type=BITMAPCOLORTYPE_CMYK; "), std::string::npos);
}

TEST(RecordStreamOutput, AppendsExactlyTheRecordTextToWhatTheStreamHolds) {
  SetAttributes set;
  set.setSetSize(12);
  set.setFolding(FOLDING_Z_FOLD);
  set.setMediaForecastIds(MediaIdList{4, 5});
  std::ostringstream out;
  // Written first to show that the record's text is added behind what the stream holds and does
  // not replace it.
  out << "set: ";
  const std::ostream& result = out << set;
  // The operator must return the stream it was given, or chained output would go elsewhere.
  EXPECT_EQ(&result, &out);
  EXPECT_EQ(out.str(), "set: " + set.toString());
}

// The record's text is 23 characters long, so a width of 30 puts 7 dots in front of it. The width
// applies to the text as a whole and not to its first piece, and it is used up afterwards, since
// the bar is not padded. With the stream's flags in effect, 255 would appear as ff.
TEST(RecordStreamOutput, PadsTheWholeTextAndIgnoresTheStreamsFlags) {
  BitmapPair pair;
  pair.setX(255);
  pair.setY(-1);
  std::ostringstream out;
  out << std::hex << std::showpos << std::boolalpha << std::setw(30) << std::setfill('.') << pair << '|';
  EXPECT_EQ(out.str(), ".......BitmapPair; x=255; y=-1|");
  std::ostringstream left;
  // Left adjustment puts the padding behind the text: 19 characters in a width of 24 leave 5
  // spaces before the bar.
  left << std::left << std::setw(24) << SheetPair() << '|';
  EXPECT_EQ(left.str(), "SheetPair; x=0; z=0     |");
}

// A numpunct that groups digits by three, as many national locales do.
class GroupingNumpunct : public std::numpunct<char> {
 protected:
  char do_thousands_sep() const override { return ','; }
  char do_decimal_point() const override { return '#'; }
  // Each character of the string is a group size given by its numeric value, so it is the
  // character with code 3 and not the digit '3', whose code is far larger.
  std::string do_grouping() const override { return "\3"; }
};

// Streams created without a locale of their own take the global one, so installing it here reaches
// the streams made inside the library as well. The setting holds for the whole process, and the
// fixture therefore has to undo it.
class WithAGroupingGlobalLocale : public ::testing::Test {
 protected:
  // std::locale takes ownership of the facet and deletes it with its last copy.
  WithAGroupingGlobalLocale() : previous_(std::locale::global(std::locale(std::locale::classic(), new GroupingNumpunct))) {}
  // Runs after the test body even when an assertion failed, so tests that run later in this
  // process do not see the grouping.
  ~WithAGroupingGlobalLocale() override { std::locale::global(previous_); }

 private:
  // Holds the locale that std::locale::global returned when the new one was installed, which is
  // the one that was in force before.
  std::locale previous_;
};

// Under the installed locale an ordinary stream would write 1,234,567 for the first number and 1#5
// for 1.5. In a list, grouping commas would also be hard to tell from the separators: [1,000,
// 2,000].
TEST_F(WithAGroupingGlobalLocale, TextFormsStillWritePlainDecimalNumbers) {
  Integer64 amount;
  amount.setUpper(1234567);
  amount.setLower(-7654321);
  EXPECT_EQ(amount.toString(), "Integer64; upper=1234567; lower=-7654321");
  EXPECT_EQ(ToString(MediaIdList{1000, 2000}), "[1000, 2000]");
  EXPECT_EQ(ToString(1234567), "1234567");
  EXPECT_EQ(ToString(1.5), "1.5");
}

}  // namespace
