#ifndef VEMRA_IFACE_PIXELFORMS_EXPORT_H
#define VEMRA_IFACE_PIXELFORMS_EXPORT_H

// The library is built with hidden visibility; what carries PIXELFORMS_API is
// its public interface.
#if defined(__GNUC__)
#define PIXELFORMS_API __attribute__((visibility("default")))
#else
#define PIXELFORMS_API
#endif

#endif  // VEMRA_IFACE_PIXELFORMS_EXPORT_H
