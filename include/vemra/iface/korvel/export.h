#ifndef VEMRA_IFACE_KORVEL_EXPORT_H
#define VEMRA_IFACE_KORVEL_EXPORT_H

// The library is built with hidden visibility; what carries KORVEL_EXPORT is
// its public interface.
#if defined(__GNUC__)
#define KORVEL_EXPORT __attribute__((visibility("default")))
#else
#define KORVEL_EXPORT
#endif

#endif  // VEMRA_IFACE_KORVEL_EXPORT_H
