// TlsContext: the OpenSSL configuration of one role (client or server) under
// the current TlsSettings, and who the peer of a connection turned out to be.
//
// A context holds the certificate, the key and the trust anchors read from
// their files, the protocol floor (TLS 1.3 unless the settings allow 1.2),
// the verification rules and the allow-lists of peers. It is made once per
// settings and reused by every connection of that role, and made again when
// the settings or one of the files change.
//
// Verification, failing the handshake with a reason that says what failed:
//   client: the server's chain against the trust anchors, and that the
//           certificate is for the host name or IP address the client dialled;
//   server: the client's certificate (required unless the settings say not)
//           against the trust anchors;
//   both:   when allow-lists are set, the peer's certificate carries an
//           allowed name (subject common name or DNS name) or fingerprint.
// Session resumption is off: every connection authenticates in full.
//
// Internal to the runtime. A context is immutable once made and may be used
// by any number of threads; ForRole is thread-safe.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_TLS_CONTEXT_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_TLS_CONTEXT_H

#include <vemra/proglibs/conduit/settings.h>

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace vemra::proglibs::conduit::detail {

enum class TlsRole { kClient, kServer };

// Who is at the other end of a TLS connection: for messages, and as the key
// of per-peer bounds.
struct PeerIdentity {
  std::string remote;        // "203.0.113.5:40312"
  std::string subject;       // "CN=rip-1,O=Example" (RFC 2253), empty without a certificate
  std::string commonName;    // "rip-1"
  std::string fingerprint;   // SHA-256 of the certificate, "ab:12:..." (lower case), empty without one

  // "203.0.113.5:40312, certificate CN=rip-1,O=Example"
  std::string Describe() const;
};

class TlsContext {
 public:
  // The shared context of `role` for the current settings (EffectiveTlsSettings).
  // ConnectError saying what is missing or unreadable: no trust anchors, no
  // certificate for a server, a key that does not match its certificate.
  static std::shared_ptr<TlsContext> ForRole(TlsRole role);
  // A context of its own for these settings (taken as they are; no
  // environment), for tests and benchmarks.
  static std::shared_ptr<TlsContext> Make(TlsRole role, const TlsSettings& settings);

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  TlsRole Role() const { return role_; }
  SSL_CTX* Get() const { return context_; }

  // A new connection's SSL object, set up for this role; `host` (client) is
  // the name or address dialled, which the server's certificate must match.
  // The failure reasons of its handshake are kept with it (FailureOf).
  SSL* NewConnection(const std::string& host, bool hostIsAddress) const;

  // Empty when the allow-lists let this certificate in (or there are none),
  // else why not. `certificate` may be null (the peer sent none).
  std::string CheckAllowed(X509* certificate) const;
  bool HasAllowLists() const { return !allowedNames_.empty() || !allowedFingerprints_.empty(); }

  // Why the handshake of `ssl` failed, from what verification recorded and
  // the error `code` of OpenSSL's queue (0: none): "unknown issuer: ...",
  // "expired: ...", "no client certificate: ...". Never key material.
  static std::string FailureOf(SSL* ssl, unsigned long code, TlsRole role);

  static PeerIdentity IdentityOf(SSL* ssl, const std::string& remote);

 private:
  TlsContext(TlsRole role, SSL_CTX* context, const TlsSettings& settings);

  const TlsRole role_;
  SSL_CTX* const context_;
  std::vector<std::string> allowedNames_;          // as configured
  std::vector<std::string> allowedFingerprints_;   // 64 lower-case hex digits each
};

// "ab:12:..." for the SHA-256 of `certificate`.
std::string FingerprintOf(X509* certificate);

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_TLS_CONTEXT_H
