/*
 * Builds the filled-in records that serve as sample values, with fixed contents so that each call
 * gives an equal result. Larger samples are put together from smaller ones: set attributes contain
 * media attributes, and a contradiction contains media information. Numbers within a record mostly
 * differ from one another, so that fields exchanged by mistake show up as a changed value. The
 * table in codecs.cpp takes some samples apart again, so the order of list elements matters.
 */
#include "common/samples.h"

#include <optional>

namespace korvel_fuzz {

using namespace vemra::iface::Korvel;

MediaAttributes SampleMediaAttributes() {
  MediaAttributes media;
  media.setMediaName("Gloss 170");
  media.setMediaColor("white");
  media.setMediaDescription("coated, two sides");
  // The two halves differ, so writing them in the wrong order cannot go unnoticed.
  media.setMediaSize(SheetPair(210000, 297000));
  media.setWeight(170);
  media.setTab(TABTYPE_EXCLUSIVE);
  media.setInsert(INSERTTYPE_PROCESS);
  media.setCyclicity(3);
  media.setPunchCount(4);
  media.setFeedDirection(FEEDDIRECTION_SEF);
  return media;
}

SetAttributes SampleSetAttributes() {
  SetAttributes set;
  set.setSetSize(12);
  set.setFirstSetOfCopySet(true);
  set.setSizeOfFirstSheet(SheetPair(215900, 279400));
  set.setOutputLocation("stacker 2");
  set.setStaplePosition(STAPLEPOSTITION_BOTH);
  set.setFolding(FOLDING_Z_FOLD);
  // A negative number, which would change if the sign were lost on the way.
  set.setTrimmingAdjustX(-5);
  set.setPerfectBindingCoverMedia(SampleMediaAttributes());
  // Differs from the size of the first sheet above, so a mix-up of these two fields of the same
  // type is visible.
  set.setMediaSizeOfFirstPerfectBinderBodySheet(SheetPair(1, 2));
  // A full record followed by a default one: the second is read correctly only if the first was
  // consumed to its exact end.
  set.setMediaForecast({SampleMediaAttributes(), MediaAttributes()});
  set.setMediaForecastIds(MediaIdList{7, -1, 42});
  set.setSaddlePressAdjustment(2);
  set.setPrintSharpness(PRINTSHARPNESS_SHARP2);
  set.setSmoothingTargetText(SMOOTHINGTARGET_STRONG);
  set.setFileName("report.pdf");
  set.setJobId(-77);
  set.setEngineJobParameters(vemra::iface::jobtune::EngineJobParameters("nightly", 3));
  return set;
}

SheetAttributes SampleSheetAttributes() {
  SheetAttributes sheet;
  sheet.setInputTrays(InputTrays{2, 5});
  sheet.setPunchPosition(POSITION_TOP_LEFT);
  sheet.setPlexity(PLEXITY_DUPLEX);
  sheet.setOutputLocation("top tray");
  sheet.setMediaCycleIndex(9);
  sheet.setLightOutput(-3);
  sheet.setIgnoreMediaDependentRegistration(false);
  sheet.setMediaId(17);
  sheet.setMediaPrintMode(vemra::iface::gearhand::PrintMode("fine", 60));
  sheet.setQaMediaInfo(vemra::iface::gearhand::MediaTrayInfo(3, "bond"));
  return sheet;
}

PageAttributes SamplePageAttributes() {
  PageAttributes page;
  page.setBitmapId(1234);
  page.setRipUnitId("rip-3");
  page.setImageSize(BitmapPair(4960, 7016));
  page.setRotate180(true);
  page.setScreenText("stochastic");
  page.setScreenGraphics("am 150");
  page.setBitmapColorType(vemra::iface::pixelforms::BITMAPCOLORTYPE_CMYK);
  page.setContrast(-8);
  // The curves have lengths 3, 1, 0 and 2. The empty one sits between filled ones, so a reader
  // that skipped it would give its place to the last curve.
  page.setPageCurves(CmykCurves(Curve{0, 128, 255}, Curve{1}, Curve{}, Curve{9, 9}));
  return page;
}

CompleteResult SampleCompleteResult() {
  CompleteResult result;
  // One entry has both parts of its Integer64, the other lacks the first part, so both shapes
  // occur in one list.
  result.setConsumables({ConsumableEntry(CONSUMABLETYPE_FRONT_SIDE_INK_BLACK, Integer64(1, -2)),
                         ConsumableEntry(CONSUMABLETYPE_FRONT_SIDE_INK_MAGENTA, Integer64(std::nullopt, 500))});
  return result;
}

MediaInfo SampleMediaInfo() {
  MediaInfo media;
  media.setName("Bond 80");
  media.setMediaColor("blue");
  media.setWeight(80);
  media.setDescription("uncoated");
  media.setWidth(210000);
  media.setLength(297000);
  media.setInsertType(INSERTTYPE_BYPASS);
  media.setOriented(true);
  media.setTab(true);
  return media;
}

// Apart from the contradiction type the two records set separate fields, so each leaves unset what
// the other fills. The variable named empty is the tray-empty case, not a blank record.
RuntimeContradictionList SampleContradictions() {
  RuntimeContradiction empty;
  empty.setRuntimeContradiction(RUNTIMECONTRADICTIONTYPE_TRAY_EMPTY);
  empty.setTrayId(4);
  empty.setMedia(SampleMediaInfo());
  RuntimeContradiction consumable;
  consumable.setRuntimeContradiction(RUNTIMECONTRADICTIONTYPE_OUT_OF_CONSUMABLE);
  consumable.setContainer(WASTECONTAINER_TRIMMER_Q7);
  consumable.setOutputLocation("exit 1");
  consumable.setFinisher("binder");
  consumable.setDirection(FEEDDIRECTION_LEF);
  consumable.setConsumable(CONSUMABLE_GLUE);
  return {empty, consumable};
}

// The action with locations must stay first, because codecs.cpp takes its location samples from
// front().
ReconditionActionList SampleActions() {
  SheetsToRemoveFromLocation location;
  location.setOutputLocation("path 3");
  location.setInternalGatherStation("gather 1");
  location.setNrSheets(2);
  ReconditionAction remove;
  remove.setReconditionAction(RECONDITIONACTIONTYPE_REMOVE_SHEETS);
  // The default location after the filled one gives the list an element with nothing set.
  remove.setSheetsToRemoveFromLocations({location, SheetsToRemoveFromLocation()});
  ReconditionAction accessory;
  accessory.setReconditionAction(RECONDITIONACTIONTYPE_SWITCH_ON_ACCESSORY);
  return {remove, accessory};
}

}  // namespace korvel_fuzz
