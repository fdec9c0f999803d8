// Sample values for the seed corpora and the load and fault programs: every
// field that a mistake could lose is set to something other than its default.
#ifndef KORVEL_FUZZ_COMMON_SAMPLES_H
#define KORVEL_FUZZ_COMMON_SAMPLES_H

#include <vemra/iface/korvel/korvel.h>

namespace korvel_fuzz {

namespace K = vemra::iface::Korvel;

K::MediaAttributes SampleMediaAttributes();
K::SetAttributes SampleSetAttributes();
K::SheetAttributes SampleSheetAttributes();
K::PageAttributes SamplePageAttributes();
K::CompleteResult SampleCompleteResult();
K::MediaInfo SampleMediaInfo();
K::RuntimeContradictionList SampleContradictions();
K::ReconditionActionList SampleActions();

}  // namespace korvel_fuzz

#endif  // KORVEL_FUZZ_COMMON_SAMPLES_H
