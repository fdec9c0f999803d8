// Sample records with every field set to a value of its own, and their wire
// bytes written by hand from the layout tables (not from the generator).
//
// `bools` gives the values of a record's bool fields: bit i is the i-th bool
// field in declaration order (an optional bool included). With one bit set at
// a time, a constructor or layout that swaps two bool fields shows.
#ifndef KORVEL_TESTS_TYPES_SAMPLES_H
#define KORVEL_TESTS_TYPES_SAMPLES_H

#include "support/wire_bytes.h"

namespace korvel_test {

namespace K = vemra::iface::Korvel;

constexpr unsigned kMixedBools = 0x5555;   // true, false, true, ...

inline bool Bit(unsigned bools, int i) { return ((bools >> i) & 1U) != 0; }

K::SheetPair FullSheetPair();
Wire FullSheetPairWire();
K::BitmapPair FullBitmapPair();
Wire FullBitmapPairWire();
K::Integer64 FullInteger64();
Wire FullInteger64Wire();
K::ConsumableEntry FullConsumableEntry();
Wire FullConsumableEntryWire();
K::CompleteResult FullCompleteResult();
Wire FullCompleteResultWire();
K::CmykCurves FullCmykCurves();
Wire FullCmykCurvesWire();
K::MediaAttributes FullMediaAttributes(int base = 50);
Wire FullMediaAttributesWire(int base = 50);
K::MediaInfo FullMediaInfo(unsigned bools = kMixedBools);        // 2 bools
Wire FullMediaInfoWire(unsigned bools = kMixedBools);
K::PageAttributes FullPageAttributes(unsigned bools = kMixedBools);   // 2 bools
Wire FullPageAttributesWire(unsigned bools = kMixedBools);
K::SheetsToRemoveFromLocation FullSheetsToRemoveFromLocation(int nrSheets = 81);
Wire FullSheetsToRemoveFromLocationWire(int nrSheets = 81);
K::ReconditionAction FullReconditionAction();
Wire FullReconditionActionWire();
K::RuntimeContradiction FullRuntimeContradiction();
Wire FullRuntimeContradictionWire();
K::SheetAttributes FullSheetAttributes(unsigned bools = kMixedBools);   // 3 bools
Wire FullSheetAttributesWire(unsigned bools = kMixedBools);
K::SetAttributes FullSetAttributes(unsigned bools = kMixedBools);       // 14 bools
Wire FullSetAttributesWire(unsigned bools = kMixedBools);

}  // namespace korvel_test

#endif  // KORVEL_TESTS_TYPES_SAMPLES_H
