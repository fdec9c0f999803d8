#include "socket/tls_settings.h"

#include <cstdlib>

namespace vemra::proglibs::conduit::detail {

bool NormalizeFingerprint(const std::string& text, std::string& normal) {
  normal.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      // Only between pairs of digits.
      if (normal.empty() || normal.size() % 2 != 0 || i + 1 == text.size() || text[i + 1] == ':') return false;
      continue;
    }
    if (c >= '0' && c <= '9') {
      normal += c;
    } else if (c >= 'a' && c <= 'f') {
      normal += c;
    } else if (c >= 'A' && c <= 'F') {
      normal += static_cast<char>(c - 'A' + 'a');
    } else {
      return false;
    }
  }
  return normal.size() == 64;
}

TlsSettings EffectiveTlsSettings() {
  TlsSettings settings = GetTlsSettings();
  const auto fallBack = [](std::string& field, const char* variable) {
    if (!field.empty()) return;
    const char* value = std::getenv(variable);
    if (value != nullptr) field = value;
  };
  fallBack(settings.certificateFile, "CONDUIT_TLS_CERT");
  fallBack(settings.privateKeyFile, "CONDUIT_TLS_KEY");
  fallBack(settings.trustAnchors, "CONDUIT_TLS_CA");
  for (std::string& fingerprint : settings.allowedFingerprints) {
    std::string normal;
    NormalizeFingerprint(fingerprint, normal);   // checked by SetTlsSettings
    fingerprint = normal;
  }
  return settings;
}

}  // namespace vemra::proglibs::conduit::detail
