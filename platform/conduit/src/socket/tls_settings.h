// The TLS settings as connections use them (settings.h: TlsSettings).
//
// Internal to the runtime; thread-safe.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_TLS_SETTINGS_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_TLS_SETTINGS_H

#include <vemra/proglibs/conduit/settings.h>

#include <string>

namespace vemra::proglibs::conduit::detail {

// The settings with the environment's files where a file setting is empty
// (CONDUIT_TLS_CERT, CONDUIT_TLS_KEY, CONDUIT_TLS_CA), and every fingerprint
// in one form: 64 lower-case hexadecimal digits.
TlsSettings EffectiveTlsSettings();

// "AB:cd:..." or "abcd..." to "abcd..."; false for anything but 32 bytes in
// hex, with or without a colon between each pair of digits.
bool NormalizeFingerprint(const std::string& text, std::string& normal);

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_TLS_SETTINGS_H
