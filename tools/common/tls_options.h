// The TLS options that korvel-printd and korvel-submit share: --tls-cert,
// --tls-key and --tls-ca, read into a TlsFiles.
#ifndef KORVEL_TOOLS_COMMON_TLS_OPTIONS_H
#define KORVEL_TOOLS_COMMON_TLS_OPTIONS_H

#include "common/address.h"
#include "common/help.h"

#include <CLI/CLI.hpp>

#include <string>

namespace korvel_tools {

// `self` is who the program is ("server", "client"); `peerCertificates` what
// the CAs of --tls-ca vouch for ("clients' certificates").
inline void AddTlsOptions(CLI::App& app, TlsFiles& tls, const std::string& self, const std::string& peerCertificates) {
  app.add_option("--tls-cert", tls.certificate,
                 Fold("for tls: addresses, this " + self + "'s certificate and its intermediate CAs, PEM (default: "
                      "CONDUIT_TLS_CERT)"))
      ->type_name("FILE");
  app.add_option("--tls-key", tls.privateKey,
                 Fold("the private key of --tls-cert, unencrypted PEM; keep it mode 0600 (default: CONDUIT_TLS_KEY)"))
      ->type_name("FILE");
  app.add_option("--tls-ca", tls.trustAnchors,
                 Fold("the CA certificates that " + peerCertificates + " must chain up to, a PEM file or a hashed "
                      "directory (default: CONDUIT_TLS_CA)"))
      ->type_name("FILE");
}

}  // namespace korvel_tools

#endif  // KORVEL_TOOLS_COMMON_TLS_OPTIONS_H
