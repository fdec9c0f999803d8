#include "common/user_terms.h"

namespace korvel_tools {
namespace {

struct Term {
  const char* library;
  const char* user;
};

// Longest first where one contains another.
const Term kTerms[] = {
    // The programs offer no way to send job data unencrypted across the network.
    {", or set SocketSettings::allowUnencryptedNetwork", ""},
    {"SocketSettings::allowUnencryptedNetwork", "a tls: address"},
    {"SocketSettings::allowedServerUsers", "--server-user"},
    {"SocketSettings::allowedPeerUsers", "--allow-user"},
    {"SocketSettings::allowedPeerGroups", "--allow-group"},
    {"TlsSettings::certificateFile", "--tls-cert"},
    {"TlsSettings::privateKeyFile", "--tls-key"},
    {"TlsSettings::trustAnchors", "--tls-ca"},
};

}  // namespace

std::string InUserTerms(std::string text) {
  for (const Term& term : kTerms) {
    const std::string library = term.library;
    for (std::size_t at = text.find(library); at != std::string::npos; at = text.find(library, at)) {
      text.replace(at, library.size(), term.user);
      at += std::string(term.user).size();
    }
  }
  return text;
}

}  // namespace korvel_tools
