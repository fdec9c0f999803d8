// The process's live connection ends, for the runtime's view
// (runtime_view.h).
//
// Internal to the runtime. An end lists itself at the end of ConnectionEnd's
// constructor and unlists itself first thing in its destructor; the
// registry's lock is held while a snapshot reads an end, so a listed end's
// base is never destroyed under a reader. Lock order: the registry's lock,
// then an end's table lock.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_END_REGISTRY_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_END_REGISTRY_H

#include <cstdint>

namespace vemra::proglibs::conduit::detail {

class ConnectionEnd;

std::uint64_t NextEndSerial();
void ListEnd(ConnectionEnd* end);
// Also keeps the end's figures for the process's totals.
void UnlistEnd(ConnectionEnd* end);

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_END_REGISTRY_H
