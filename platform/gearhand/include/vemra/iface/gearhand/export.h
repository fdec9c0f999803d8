#ifndef VEMRA_IFACE_GEARHAND_EXPORT_H
#define VEMRA_IFACE_GEARHAND_EXPORT_H

// The library is built with hidden visibility; what carries GEARHAND_API is
// its public interface.
#if defined(__GNUC__)
#define GEARHAND_API __attribute__((visibility("default")))
#else
#define GEARHAND_API
#endif

#endif  // VEMRA_IFACE_GEARHAND_EXPORT_H
