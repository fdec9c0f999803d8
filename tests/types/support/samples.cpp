/*
 * Supplies sample records for the tests and, beside each, the bytes it should encode to, written
 * out by hand through Wire. No marshaller is called here, so the expected bytes are independent of
 * the code they check. Larger records reuse the samples of the records they contain, in the value
 * and in the bytes alike, so a change to a small sample reaches both sides. Where a sample takes a
 * base, a sheet count or a set of flags, the value and its bytes have to be asked for with the
 * same argument.
 */
#include "support/samples.h"

namespace korvel_test {

namespace gearhand = vemra::iface::gearhand;
namespace jobtune = vemra::iface::jobtune;
namespace pixelforms = vemra::iface::pixelforms;

// Each record's value and its bytes stand side by side, field by field.

K::SheetPair FullSheetPair() { return K::SheetPair(11, 12); }
// Neither number has a presence marker in front: a SheetPair is two bare integers wherever it is
// nested.
Wire FullSheetPairWire() { return Wire().i32(11).i32(12); }

K::BitmapPair FullBitmapPair() { return K::BitmapPair(21, 22); }
Wire FullBitmapPairWire() { return Wire().i32(21).i32(22); }

K::Integer64 FullInteger64() { return K::Integer64(31, 32); }
// Only the first half can be absent, so only 31 has a marker before it; 32 follows bare.
Wire FullInteger64Wire() { return Wire().set().i32(31).i32(32); }

K::ConsumableEntry FullConsumableEntry() {
  return K::ConsumableEntry(K::CONSUMABLETYPE_BACK_SIDE_INK_MICR, K::Integer64(41, 42));
}
Wire FullConsumableEntryWire() { return Wire().i32(10).set().i32(41).i32(42); }

K::CompleteResult FullCompleteResult() {
  // The second entry leaves the first half of its Integer64 empty, so this sample covers an absent
  // value next to a present one.
  return K::CompleteResult(std::vector<K::ConsumableEntry>{
      FullConsumableEntry(), K::ConsumableEntry(K::CONSUMABLETYPE_FRONT_SIDE_INK_MAGENTA, K::Integer64({}, 43))});
}
Wire FullCompleteResultWire() {
  // The list can itself be absent, so a marker comes before the count 2. In the second entry 1 is
  // the consumable type, then the unset marker stands with no number after it, and 43 is the
  // second half.
  return Wire().set().i32(2).then(FullConsumableEntryWire()).i32(1).unset().i32(43);
}

K::CmykCurves FullCmykCurves() { return K::CmykCurves({1, 2}, {3, 4, 5}, {6}, {7, 8}); }
Wire FullCmykCurvesWire() {
  // Four curves in a row, each with its count first and no marker: 2 then 1 2, 3 then 3 4 5, 1
  // then 6, 2 then 7 8.
  return Wire().i32(2).i32(1).i32(2).i32(3).i32(3).i32(4).i32(5).i32(1).i32(6).i32(2).i32(7).i32(8);
}

// The base shifts the five plain numbers and leaves the texts and enums alone. A base of 50 gives
// 51 to 55 and 200 gives 201 to 205, so media in one record can be told apart.
K::MediaAttributes FullMediaAttributes(int base) {
  return K::MediaAttributes("media name", "media color", "media description", K::SheetPair(base + 1, base + 2),
                            base + 3, K::TABTYPE_EXCLUSIVE, K::INSERTTYPE_PROCESS, base + 4, base + 5,
                            K::FEEDDIRECTION_SEF);
}
Wire FullMediaAttributesWire(int base) {
  return Wire()
      .str("media name")
      .str("media color")
      .str("media description")
      .i32(base + 1)
      .i32(base + 2)   // MediaSize
      .i32(base + 3)   // Weight
      .i32(2)          // Tab
      .i32(2)          // Insert
      .i32(base + 4)   // Cyclicity
      .i32(base + 5)   // PunchCount
      .i32(1);         // FeedDirection
}

K::MediaInfo FullMediaInfo(unsigned bools) {
  // The two flags draw on positions 0 and 1 of bools. The byte builder has to use the same
  // positions, or the pair agrees only when both flags happen to be equal.
  return K::MediaInfo("info name", "info color", 61, "info description", 62, 63, 64, K::INSERTTYPE_BYPASS,
                      Bit(bools, 0), 65, Bit(bools, 1));
}
Wire FullMediaInfoWire(unsigned bools) {
  return Wire()
      .str("info name")
      .str("info color")
      .i32(61)
      .str("info description")
      .i32(62)   // Punchcount
      .i32(63)   // Width
      .i32(64)   // Length
      .i32(1)    // InsertType
      .boolean(Bit(bools, 0))
      .i32(65)   // CycleCount
      .boolean(Bit(bools, 1));
}

K::PageAttributes FullPageAttributes(unsigned bools) {
  // The three screen texts are passed as std::string and, like the curves, are optional fields, so
  // their bytes carry markers. The rip unit is a plain text and has none.
  return K::PageAttributes(71, K::BITMAPTYPE_BLACK_WHITE, "rip unit", K::SheetPair(72, 73), K::BitmapPair(74, 75),
                           K::BitmapPair(76, 77), Bit(bools, 0), std::string("screen text"),
                           std::string("screen non-text"), std::string("screen graphics"),
                           pixelforms::BITMAPCOLORTYPE_CMYK, 78, 79, Bit(bools, 1), FullCmykCurves());
}
Wire FullPageAttributesWire(unsigned bools) {
  return Wire()
      .i32(71)
      .i32(1)
      .str("rip unit")
      .i32(72)
      .i32(73)
      .i32(74)
      .i32(75)
      .i32(76)
      .i32(77)
      .boolean(Bit(bools, 0))
      .set()
      .str("screen text")
      .set()
      .str("screen non-text")
      .set()
      .str("screen graphics")
      .i32(2)    // BitmapColorType
      .i32(78)   // Contrast
      .i32(79)   // Brightness
      .boolean(Bit(bools, 1))
      .set()
      .then(FullCmykCurvesWire());
}

K::SheetsToRemoveFromLocation FullSheetsToRemoveFromLocation(int nrSheets) {
  // All three fields are optional, so each one has its own marker in the bytes.
  return K::SheetsToRemoveFromLocation(std::string("output location"), std::string("gather station"), nrSheets);
}
Wire FullSheetsToRemoveFromLocationWire(int nrSheets) {
  return Wire().set().str("output location").set().str("gather station").set().i32(nrSheets);
}

K::ReconditionAction FullReconditionAction() {
  // The two elements differ only in their sheet count, 81 and 82, which is enough to show a
  // swapped order.
  return K::ReconditionAction(K::RECONDITIONACTIONTYPE_REMOVE_SHEETS,
                              std::vector<K::SheetsToRemoveFromLocation>{FullSheetsToRemoveFromLocation(81),
                                                                         FullSheetsToRemoveFromLocation(82)});
}
Wire FullReconditionActionWire() {
  // The action type 3 comes first without a marker; the optional list follows as marker, count 2
  // and the two elements.
  return Wire()
      .i32(3)
      .set()
      .i32(2)
      .then(FullSheetsToRemoveFromLocationWire(81))
      .then(FullSheetsToRemoveFromLocationWire(82));
}

K::RuntimeContradiction FullRuntimeContradiction() {
  // FullMediaInfo is called without flags here and in the byte builder, so both sides rest on the
  // same default.
  return K::RuntimeContradiction(K::RUNTIMECONTRADICTIONTYPE_WASTE_CONTAINER_FULL, K::WASTECONTAINER_TRIMMER_V7, 91,
                                 std::string("contradiction output"), std::string("finisher"), FullMediaInfo(),
                                 K::FEEDDIRECTION_SEF, K::CONSUMABLE_GLUE);
}
Wire FullRuntimeContradictionWire() {
  // Only the leading contradiction type is unmarked; the seven fields after it are optional. The
  // value 7 appears twice, first as that type and last as the consumable.
  return Wire()
      .i32(7)
      .set()
      .i32(3)
      .set()
      .i32(91)
      .set()
      .str("contradiction output")
      .set()
      .str("finisher")
      .set()
      .then(FullMediaInfoWire())
      .set()
      .i32(1)
      .set()
      .i32(7);
}

K::SheetAttributes FullSheetAttributes(unsigned bools) {
  // Flag positions 0, 1 and 2 go to Crease, FramingLight and IgnoreMediaDependentRegistration.
  // Only the last of these is optional, so its bytes are a marker followed by the boolean, where
  // the others are the boolean alone.
  return K::SheetAttributes(K::InputTrays{1, 2, 3}, K::FOLDING_GATE_FOLD, K::PUNCH_FOUR_HOLES, K::POSITION_BOTTOM_RIGHT,
                            Bit(bools, 0), K::PLEXITY_DUPLEX, 101, 102, "sheet output", K::DEPOSITION_FACE_UP,
                            K::JOGPOSITION_BACK, K::FUSE_FRONT, 103, 104, Bit(bools, 1),
                            K::SPECIALSHEET_WHITE_SHEET_END_CYCLE, 105, Bit(bools, 2), 106,
                            K::ENGINERECOVERYALLOWEDTYPE_NO, gearhand::PrintMode("print mode", 107),
                            gearhand::MediaTrayInfo(108, "tray medium"));
}
Wire FullSheetAttributesWire(unsigned bools) {
  // The tray list is a count and its elements with no marker, so an empty list would still write
  // its count. Of the two gearhand records at the end, the print mode is always written and the
  // tray info is optional.
  return Wire()
      .i32(3).i32(1).i32(2).i32(3)   // InputTrays
      .i32(4)                        // Folding
      .i32(3)                        // PunchCount
      .set().i32(5)                  // PunchPosition
      .boolean(Bit(bools, 0))        // Crease
      .i32(3)                        // Plexity
      .i32(101)                      // MediaCycleIndex
      .i32(102)                      // TabCycleIndex
      .str("sheet output")
      .i32(1)                        // OutputDeposition
      .i32(1)                        // OutputJogPosition
      .i32(2)                        // PostFuse
      .set().i32(103)                // LightOutput
      .set().i32(104)                // VBias
      .boolean(Bit(bools, 1))        // FramingLight
      .i32(3)                        // SpecialSheet
      .set().i32(105)                // MaximumWeightForecast
      .set().boolean(Bit(bools, 2))  // IgnoreMediaDependentRegistration
      .set().i32(106)                // MediaId
      .i32(2)                        // EngineRecoveryAllowed
      .str("print mode").i32(107)    // MediaPrintMode: gearhand's name, speed
      .set().i32(108).str("tray medium");   // QaMediaInfo: gearhand's tray id, medium
}

K::SetAttributes FullSetAttributes(unsigned bools) {
  // The plain numbers run from 1001 to 1021 without repeats, and the media bases 50, 200 and 300
  // keep theirs outside that range, so two swapped numeric fields cannot go unnoticed. The
  // fourteen flags take positions 0 to 13 in field order; a flag added in the middle means
  // renumbering the later ones here and in the byte builder.
  return K::SetAttributes(
      1001, Bit(bools, 0), K::SheetPair(1002, 1003), "set output", Bit(bools, 1), Bit(bools, 2),
      K::STAPLEPOSTITION_CENTER, K::FOLDING_Z_FOLD, K::MULTIFOLDING_MULTI_TRI_FOLD_IN, K::TRIMMING_THREE_WAY, 1004,
      1005, 1006, Bit(bools, 3), FullMediaAttributes(50), K::SheetPair(1007, 1008), Bit(bools, 4), 1009, 1010, 1011,
      1012, 1013, 1014, std::vector<K::MediaAttributes>{FullMediaAttributes(200), FullMediaAttributes(300)},
      K::MediaIdList{1015, 1016}, Bit(bools, 5), 1017, K::INPUTTYPE_MIXED, Bit(bools, 6), Bit(bools, 7),
      Bit(bools, 8), Bit(bools, 9), Bit(bools, 10), Bit(bools, 11), K::VOLUMETOGROUPTABLE_VOLUMEGROUP,
      K::PRINTSHARPNESS_SHARP3, K::SMOOTHINGTARGET_STRONG, K::SMOOTHINGTARGET_NONE, Bit(bools, 12), "job.pdf", 1018,
      Bit(bools, 13), 1019, 1020, jobtune::EngineJobParameters("engine job", 1021));
}
Wire FullSetAttributesWire(unsigned bools) {
  // The byte order follows the constructor's argument order. Markers depend on the field and not
  // on its type: Folding has one here but none in SheetAttributes, and the lists in fields 24 and
  // 25 start directly with their count, unlike the list in a ReconditionAction. The two smoothing
  // targets hold different values, 1 and 2, so mixing up text and graphics changes the bytes.
  return Wire()
      .set().i32(1001)                // 1 SetSize
      .boolean(Bit(bools, 0))         // 2 FirstSetOfCopySet
      .i32(1002).i32(1003)            // 3 SizeOfFirstSheet
      .str("set output")              // 4 OutputLocation
      .boolean(Bit(bools, 1))         // 5 OffsetStacking
      .boolean(Bit(bools, 2))         // 6 StartOnNewStack
      .i32(4)                         // 7 StaplePosition
      .set().i32(6)                   // 8 Folding
      .i32(2)                         // 9 MultiFolding
      .i32(2)                         // 10 Trimming
      .set().i32(1004)                // 11 TrimmingAdjustX
      .set().i32(1005)                // 12 TrimmingAdjustZ
      .set().i32(1006)                // 13 ExpectedHeight
      .boolean(Bit(bools, 3))         // 14 PerfectBinding
      .set().then(FullMediaAttributesWire(50))   // 15 PerfectBindingCoverMedia
      .set().i32(1007).i32(1008)      // 16 MediaSizeOfFirstPerfectBinderBodySheet
      .boolean(Bit(bools, 4))         // 17 ContainsTabs
      .i32(1009).i32(1010).i32(1011).i32(1012).i32(1013).i32(1014)   // 18-23 folded sheet counts
      .i32(2).then(FullMediaAttributesWire(200)).then(FullMediaAttributesWire(300))   // 24 MediaForecast
      .i32(2).i32(1015).i32(1016)     // 25 MediaForecastIds
      .boolean(Bit(bools, 5))         // 26 SaddlePress
      .set().i32(1017)                // 27 SaddlePressAdjustment
      .i32(2)                         // 28 InputType
      .boolean(Bit(bools, 6))         // 29 DisableTonerReduction
      .boolean(Bit(bools, 7))         // 30 DisableInkVolumeCurves
      .boolean(Bit(bools, 8))         // 31 DisableUniformityCorrectionCurves
      .boolean(Bit(bools, 9))         // 32 DisableMediaCalibrationCurves
      .boolean(Bit(bools, 10))        // 33 DisableMediaAdjustmentCurves
      .boolean(Bit(bools, 11))        // 34 AlternateTotalCoverageLimitation
      .i32(2)                         // 35 VolumeToGroupTable
      .set().i32(6)                   // 36 PrintSharpness
      .set().i32(1)                   // 37 SmoothingTargetText
      .set().i32(2)                   // 38 SmoothingTargetGraphics
      .boolean(Bit(bools, 12))        // 39 FirstSetOfJob
      .str("job.pdf")                 // 40 FileName
      .i32(1018)                      // 41 JobId
      .boolean(Bit(bools, 13))        // 42 Streaming
      .i32(1019)                      // 43 ResolutionXOfFirstSheet
      .i32(1020)                      // 44 ResolutionZOfFirstSheet
      .set().str("engine job").i32(1021);   // 45 EngineJobParameters: jobtune's name, copies
}

}  // namespace korvel_test
