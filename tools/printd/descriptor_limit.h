// The descriptor limit of a server: each client connection costs the
// runtime about three file descriptors and a thread, so the usual soft limit
// of 1,024 open files holds only a few hundred clients, while the hard limit
// (what an unprivileged process may raise its own soft limit to) is
// commonly far higher. A server raises its soft limit to the hard one at
// start, as daemons do; the runtime shares what there is fairly among its
// peers either way (conduit's SocketSettings::descriptorReserve).
#ifndef KORVEL_TOOLS_PRINTD_DESCRIPTOR_LIMIT_H
#define KORVEL_TOOLS_PRINTD_DESCRIPTOR_LIMIT_H

#include <string>

namespace printd {

// Raises this process's soft limit of open files (RLIMIT_NOFILE) to its hard
// limit and returns the line to log, with both figures: "open files: soft
// limit raised from 1024 to the hard limit of 524288", "... already at the
// hard limit of 1024", or, when it cannot be raised, why not.
std::string RaiseDescriptorLimit();

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_DESCRIPTOR_LIMIT_H
