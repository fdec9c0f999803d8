/*
 * Marks the runtime's public classes and functions for export.
 */
#ifndef VEMRA_PROGLIBS_CONDUIT_EXPORT_H
#define VEMRA_PROGLIBS_CONDUIT_EXPORT_H

#if defined(__GNUC__)
// Still exports under -fvisibility=hidden.
#define CONDUIT_API __attribute__((visibility("default")))
#else
#define CONDUIT_API
#endif

#endif  // VEMRA_PROGLIBS_CONDUIT_EXPORT_H
