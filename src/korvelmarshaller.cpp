// All marshallers of the component: data (enumerations, records, lists) and
// interface references.
#include <vemra/iface/korvel/data_marshallers.h>
#include <vemra/iface/korvel/reference_marshallers.h>

#include "korvelstructimpl.h"
#include "report.h"

// Generated; each opens its own namespace.
#include "korvelmarshaller_data.inc"
#include "korvelmarshaller_references.inc"
