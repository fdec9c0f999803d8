// ToString of the primitives, pointers and lists, the lists' stream output,
// and a test that every exported ToString instance links.
#include <vemra/iface/korvel/korvel.h>

#include <gtest/gtest.h>

#include <climits>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vemra::iface::Korvel;

TEST(ToStringOfAPrimitive, WritesWhatADefaultStreamWrites) {
  EXPECT_EQ(ToString(true), "1");
  EXPECT_EQ(ToString(false), "0");
  // An unsigned char is written as a character, so 65 gives A and not its number.
  EXPECT_EQ(ToString(static_cast<unsigned char>(65)), "A");
  EXPECT_EQ(ToString(0), "0");
  EXPECT_EQ(ToString(-42), "-42");
  EXPECT_EQ(ToString(INT_MIN), "-2147483648");
  EXPECT_EQ(ToString(LLONG_MIN), "-9223372036854775808");
  EXPECT_EQ(ToString(LLONG_MAX), "9223372036854775807");
  // A default stream keeps six significant digits, so a double does not come back exactly from its
  // text. Large and very small values switch to the exponent form, as the next lines show.
  EXPECT_EQ(ToString(3.14159265), "3.14159");
  EXPECT_EQ(ToString(0.1), "0.1");
  EXPECT_EQ(ToString(1e20), "1e+20");
  EXPECT_EQ(ToString(-2.5e-7), "-2.5e-07");
  EXPECT_EQ(ToString(std::string()), "");
  // Quotes, separators and line breaks pass through unchanged; a string is neither quoted nor
  // escaped.
  EXPECT_EQ(ToString(std::string("a \"quoted\"; text=1\n")), "a \"quoted\"; text=1\n");
}

TEST(ToStringOfASharedPointer, WritesTheAddressItHolds) {
  // How a null address is printed depends on the standard library, so the expected text is taken
  // from a stream here and not written out as a literal.
  std::ostringstream null;
  null << static_cast<const void*>(nullptr);
  EXPECT_EQ(ToString(std::shared_ptr<IPrintDevice>()), null.str());
  EXPECT_EQ(ToString(std::shared_ptr<InterfaceBrokers>()), null.str());

  // Held in a variable so that the object stays alive and both texts are made from the same
  // address.
  const std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
  std::ostringstream address;
  address << static_cast<const void*>(brokers.get());
  EXPECT_EQ(ToString(brokers), address.str());
  // Makes sure that the comparison above is not met by a function that writes the null text for
  // every pointer.
  EXPECT_NE(ToString(brokers), null.str());
}

// The separator stands between elements only, so an empty list is [] and a single element has no
// comma. Each element takes the form that ToString gives it alone, including the sign of INT_MIN.
TEST(ToStringOfAList, WritesBracketsAndCommaSeparatedElements) {
  EXPECT_EQ(ToString(MediaIdList()), "[]");
  EXPECT_EQ(ToString(MediaIdList{1, 2}), "[1, 2]");
  EXPECT_EQ(ToString(Curve{-1}), "[-1]");
  EXPECT_EQ(ToString(InputTrays{0, INT_MAX, INT_MIN}), "[0, 2147483647, -2147483648]");
  EXPECT_EQ(ToString(std::vector<ConsumableEntry>()), "[]");

  // Parentheses give a count: two default locations, each of which then gets a different field
  // set, so the expected text also shows that the elements keep their order.
  std::vector<SheetsToRemoveFromLocation> locations(2);
  locations[0].setNrSheets(2);
  locations[1].setOutputLocation("tray 1");
  EXPECT_EQ(ToString(locations),
            "[SheetsToRemoveFromLocation; output_location='none'; internal_gather_station='none'; nr_sheets=2, "
            "SheetsToRemoveFromLocation; output_location=tray 1; internal_gather_station='none'; nr_sheets='none']");
}

// With hex and showpos in effect on the elements, 255 would not print as plain 255. The width
// applies to the finished list: [1, 2] has 6 characters and gets 4 stars for a width of 10. The
// fill character stays set while the width does not, so [7] is followed by 3 stars for a width of
// 6 and the bar by none.
TEST(StreamOutputOfAList, IgnoresTheTargetStreamsFlagsAndPadsTheWholeText) {
  std::ostringstream out;
  out << "ids " << std::hex << std::showpos << MediaIdList{255, 16} << std::dec << std::noshowpos;
  out << ' ' << std::setw(10) << std::setfill('*') << Curve{1, 2};
  out << ' ' << std::setw(6) << std::left << InputTrays{7} << '|';
  EXPECT_EQ(out.str(), "ids [255, 16] ****[1, 2] [7]***|");
}

TEST(StreamOutputOfAList, OfRecordsWritesEachElementsRecordText) {
  std::vector<RuntimeContradiction> contradictions(1);
  contradictions[0].setTrayId(4);
  std::ostringstream out;
  out << contradictions;
  EXPECT_EQ(out.str(),
            "[RuntimeContradiction; runtime_contradiction=RUNTIMECONTRADICTIONTYPE_TRAY_EMPTY; container='none'; "
            "tray_id=4; output_location='none'; finisher='none'; media='none'; direction='none'; consumable='none']");
  std::ostringstream empty;
  // Empty lists of records still print their brackets, and nothing is put between two lists
  // written one after the other.
  empty << std::vector<ReconditionAction>() << std::vector<MediaAttributes>();
  EXPECT_EQ(empty.str(), "[][]");
}

// Uses every instance the library exports; a missing or hidden one fails to
// link this program.
TEST(ToStringInstances, AreAllExportedFromTheLibrary) {
  // The arguments are typed to select one instance each, for example 1 for int and 2LL for long
  // long. A newly exported instance has to be added here by hand to be covered.
  const std::vector<std::string> texts = {
      ToString(static_cast<unsigned char>('x')), ToString(1), ToString(2LL), ToString(1.5), ToString(true),
      ToString(std::string("s")),
      ToString(std::shared_ptr<IPrintDevice>()), ToString(std::shared_ptr<IPrintDeviceClient>()),
      ToString(std::shared_ptr<IPrinterSuspendClient>()), ToString(std::shared_ptr<IPrinter>()),
      ToString(std::shared_ptr<ISet>()), ToString(std::shared_ptr<ISheet>()),
      ToString(std::shared_ptr<IProgressMonitor>()), ToString(std::shared_ptr<InterfaceBrokers>()),
      ToString(std::vector<ConsumableEntry>()), ToString(std::vector<MediaAttributes>()),
      ToString(std::vector<ReconditionAction>()), ToString(std::vector<RuntimeContradiction>()),
      ToString(std::vector<SheetsToRemoveFromLocation>()),
      ToString(BitmapPair()), ToString(CmykCurves()), ToString(CompleteResult()), ToString(ConsumableEntry()),
      ToString(Integer64()), ToString(MediaAttributes()), ToString(MediaInfo()), ToString(PageAttributes()),
      ToString(ReconditionAction()), ToString(RuntimeContradiction()), ToString(SetAttributes()),
      ToString(SheetAttributes()), ToString(SheetPair()), ToString(SheetsToRemoveFromLocation()),
      ToString(Curve()), ToString(InputTrays()), ToString(MediaIdList()),
      ToString(FailedResult()), ToString(Folding()), ToString(MultiFolding()), ToString(StaplePostition()),
      ToString(Deposition()), ToString(JogPosition()), ToString(Fuse()), ToString(Specialsheet()),
      ToString(Punch()), ToString(Position()), ToString(SetDelimiter()), ToString(StackEject()),
      ToString(Plexity()), ToString(TabType()), ToString(InsertType()), ToString(Coating()),
      ToString(Trimming()), ToString(FeedDirection()), ToString(VolumeToGroupTable()),
      ToString(WasteContainer()), ToString(Consumable()), ToString(RuntimeContradictionType()),
      ToString(ReconditionActionType()), ToString(InputType()), ToString(EngineRecoveryAllowedType()),
      ToString(PrintSharpness()), ToString(SmoothingTarget()), ToString(PauseReason()),
      ToString(ConsumableType()), ToString(BitmapType()),
  };
  for (const std::string& text : texts) {
    // A light check that uses the results; the exact forms are compared in other tests. It holds
    // for the string instance only because "s" is passed, as an empty string would give an empty
    // text.
    EXPECT_FALSE(text.empty());
  }
}

}  // namespace
