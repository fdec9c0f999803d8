/// @file
/// conduit: the IPC runtime. Everything public.
#ifndef VEMRA_PROGLIBS_CONDUIT_CONDUIT_H
#define VEMRA_PROGLIBS_CONDUIT_CONDUIT_H

#include <vemra/proglibs/conduit/byte_stream.h>
#include <vemra/proglibs/conduit/connection.h>
#include <vemra/proglibs/conduit/connector.h>
#include <vemra/proglibs/conduit/deadline.h>
#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/runtime_view.h>
#include <vemra/proglibs/conduit/marshallers.h>
#include <vemra/proglibs/conduit/peer.h>

#endif  // VEMRA_PROGLIBS_CONDUIT_CONDUIT_H
