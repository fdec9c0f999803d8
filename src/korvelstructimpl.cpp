// The records: implementation classes, accessors, comparisons and rendering.
#include "korvelstructimpl.h"

#include <memory>
#include <optional>
#include <utility>

#include "report.h"

// Generated: the records' members, then their text forms.
#include "korvelstructimpl.inc"
#include "korvelstructimpl_text.inc"
