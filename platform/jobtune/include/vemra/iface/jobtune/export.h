#ifndef VEMRA_IFACE_JOBTUNE_EXPORT_H
#define VEMRA_IFACE_JOBTUNE_EXPORT_H

// The library is built with hidden visibility; what carries JOBTUNE_API is
// its public interface.
#if defined(__GNUC__)
#define JOBTUNE_API __attribute__((visibility("default")))
#else
#define JOBTUNE_API
#endif

#endif  // VEMRA_IFACE_JOBTUNE_EXPORT_H
