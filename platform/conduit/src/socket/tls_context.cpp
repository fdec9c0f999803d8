#include "socket/tls_context.h"

#include "socket/tls_settings.h"
#include "thread_annotations.h"

#include <vemra/proglibs/conduit/errors.h>

#include <lumo/trace.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <strings.h>

namespace vemra::proglibs::conduit::detail {
namespace {

// What verification found out about one connection's peer, kept with its
// SSL object until the handshake's outcome is told.
struct VerifyRecord {
  std::string failure;   // the first reason, in words
  std::string host;      // client: what the server's certificate must be for
};

void FreeRecord(void*, void* record, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<VerifyRecord*>(record);
}

int RecordIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeRecord);
  return index;
}

VerifyRecord* RecordOf(SSL* ssl) { return static_cast<VerifyRecord*>(SSL_get_ex_data(ssl, RecordIndex())); }

// OpenSSL's error queue belongs to the thread; the text of its first entry.
std::string OpenSslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  const char* words = ERR_reason_error_string(code);
  return what + " (" + (words != nullptr ? words : "an error the TLS library does not name") + ")";
}

std::string NameText(X509_NAME* name) {
  if (name == nullptr) return "?";
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return "?";
  X509_NAME_print_ex(out, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string text(data != nullptr && size > 0 ? data : "", size > 0 ? static_cast<std::size_t>(size) : 0);
  BIO_free(out);
  return text.empty() ? "(empty subject)" : text;
}

std::string TimeText(const ASN1_TIME* time) {
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return "?";
  ASN1_TIME_print(out, time);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string text(data != nullptr && size > 0 ? data : "", size > 0 ? static_cast<std::size_t>(size) : 0);
  BIO_free(out);
  return text;
}

std::string CommonNameOf(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* text = nullptr;
  const int length = ASN1_STRING_to_UTF8(&text, value);
  if (length < 0) return {};
  std::string name(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
  OPENSSL_free(text);
  return name;
}

// The DNS names of the subject alternative names (exact bytes; a name with a
// NUL inside can match nothing).
std::vector<std::string> DnsNamesOf(X509* certificate) {
  std::vector<std::string> names;
  auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (general == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                       static_cast<std::size_t>(ASN1_STRING_length(dns)));
  }
  GENERAL_NAMES_free(general);
  return names;
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && a.find('\0') == std::string::npos && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string DescribeVerifyError(int error, X509* certificate, int depth, TlsRole role, const std::string& host) {
  const std::string whose = role == TlsRole::kClient ? "the server's" : "the client's";
  const std::string subject = certificate != nullptr ? NameText(X509_get_subject_name(certificate)) : "?";
  const std::string which = depth == 0 ? whose + " certificate " + subject
                                       : "a CA certificate (" + subject + ") in " + whose + " chain";
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "unknown issuer: " + which + " is not signed by one of the trusted CAs (issuer " +
             (certificate != nullptr ? NameText(X509_get_issuer_name(certificate)) : std::string("?")) + ")";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "expired: " + which + " expired on " +
             (certificate != nullptr ? TimeText(X509_get0_notAfter(certificate)) : std::string("?"));
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "not yet valid: " + which + " is valid only from " +
             (certificate != nullptr ? TimeText(X509_get0_notBefore(certificate)) : std::string("?"));
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "name mismatch: " + which + " is not for " + host;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      return "not a CA: " + whose + " chain runs through " + subject +
             ", which is not a CA certificate and cannot vouch for the one below it";
    case X509_V_ERR_INVALID_PURPOSE:
      return "wrong purpose: " + which + " is not for a TLS " + (role == TlsRole::kClient ? "server" : "client") +
             " (its extended key usage allows another use)";
    default:
      return "certificate rejected: " + which + ": " + X509_verify_cert_error_string(error);
  }
}

std::string TimeOf(const ASN1_TIME* time) { return time != nullptr ? TimeText(time) : std::string("?"); }

// What is wrong with this side's own certificate, as far as it can tell on
// its own: the reason behind a peer's terse alert. Empty when nothing is.
std::string OwnCertificateProblem(SSL* ssl, TlsRole role) {
  X509* mine = ssl != nullptr ? SSL_get_certificate(ssl) : nullptr;
  if (mine == nullptr) return {};
  if (X509_cmp_current_time(X509_get0_notBefore(mine)) > 0) {
    return "not yet valid: it is valid only from " + TimeOf(X509_get0_notBefore(mine));
  }
  if (X509_cmp_current_time(X509_get0_notAfter(mine)) < 0) {
    return "expired: it expired on " + TimeOf(X509_get0_notAfter(mine));
  }
  if (X509_check_purpose(mine, role == TlsRole::kClient ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER, 0) != 1) {
    return std::string("wrong purpose: it is not for a TLS ") + (role == TlsRole::kClient ? "client" : "server") +
           " (its extended key usage allows another use)";
  }
  STACK_OF(X509)* chain = nullptr;
  if (SSL_get0_chain_certs(ssl, &chain) == 1 && chain != nullptr) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* link = sk_X509_value(chain, i);
      if (X509_check_ca(link) == 0) {
        return "not a CA: its chain runs through " + NameText(X509_get_subject_name(link)) +
               ", which is not a CA certificate and cannot vouch for the one below it";
      }
    }
  }
  return {};
}

// OpenSSL's reasons that mean the bytes were no TLS a peer should send.
bool NotTlsReason(int reason) {
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_UNEXPECTED_MESSAGE:
    case SSL_R_UNEXPECTED_RECORD:
    case SSL_R_BAD_PACKET_LENGTH:
    case SSL_R_BAD_LENGTH:
    case SSL_R_LENGTH_MISMATCH:
    case SSL_R_LENGTH_TOO_SHORT:
    case SSL_R_BAD_RECORD_TYPE:
    case SSL_R_BAD_HANDSHAKE_LENGTH:
    case SSL_R_BAD_PACKET:
    case SSL_R_EXCESSIVE_MESSAGE_SIZE:
    case SSL_R_NOT_ON_RECORD_BOUNDARY:
      return true;
    default:
      return false;
  }
}

// OpenSSL's words for an error, without its codes.
std::string ReasonWords(unsigned long code) {
  const int reason = ERR_GET_REASON(code);
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET) {
    return std::string("the peer ended the handshake with the alert \"") +
           SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET) + "\"";
  }
  const char* words = ERR_reason_error_string(code);
  return words != nullptr ? words : "an error the TLS library does not name";
}

int Verify(int ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return ok;
  VerifyRecord* record = RecordOf(ssl);
  const auto* context = static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (record == nullptr || context == nullptr) return 0;   // not one of ours: refuse
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  if (!ok) {
    if (record->failure.empty()) {
      record->failure =
          DescribeVerifyError(X509_STORE_CTX_get_error(store), certificate, depth, context->Role(), record->host);
    }
    return 0;
  }
  if (depth == 0 && context->HasAllowLists()) {
    std::string refused = context->CheckAllowed(certificate);
    if (!refused.empty()) {
      if (record->failure.empty()) record->failure = std::move(refused);
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      return 0;
    }
  }
  return 1;
}

// A file's identity and age, so that a renewed certificate is noticed.
std::string FileStamp(const std::string& path) {
  struct stat status {};
  if (path.empty() || stat(path.c_str(), &status) != 0) return "-";
  return std::to_string(status.st_dev) + "." + std::to_string(status.st_ino) + "." +
         std::to_string(status.st_size) + "." + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec);
}

std::string CacheKey(const TlsSettings& settings) {
  std::string key;
  for (const std::string* file : {&settings.certificateFile, &settings.privateKeyFile, &settings.trustAnchors}) {
    key += *file + '\0' + FileStamp(*file) + '\0';
  }
  for (const std::string& name : settings.allowedPeerNames) key += "n" + name + '\0';
  for (const std::string& print : settings.allowedFingerprints) key += "f" + print + '\0';
  key += settings.requireClientCertificate ? "r" : "-";
  key += settings.lowestVersion == TlsVersion::k1_2 ? "2" : "3";
  return key;
}

// A private key that users other than its owner and group can read is no
// secret: it is used (refusing would stop a running service over a mode),
// with a warning that says how to mend it.
void WarnIfOthersCanRead(const std::string& side, const std::string& file) {
  struct stat status {};
  if (stat(file.c_str(), &status) != 0 || (status.st_mode & S_IROTH) == 0) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  const std::string text = side + ": the private key " + file + " can be read by every user (mode " + mode +
                           "); keep it readable by its owner alone (chmod 600 " + file + ")";
  lumo_sds_log("tls_context.cpp", __LINE__, "vemra::proglibs::conduit::detail::TlsContext::Make", "CONDUIT",
               lumo_sds_fatal(2, 7301, "%s", text.c_str()));
}

}  // namespace

std::string TlsPeer::Describe() const {
  if (subject.empty()) return remote + ", no certificate";
  return remote + ", certificate " + subject;
}

std::string FingerprintOf(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i != 0) text += ':';
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

TlsContext::TlsContext(TlsRole role, SSL_CTX* context, const TlsSettings& settings)
    : role_(role), context_(context), allowedNames_(settings.allowedPeerNames) {
  for (const std::string& fingerprint : settings.allowedFingerprints) {
    std::string normal;
    if (NormalizeFingerprint(fingerprint, normal)) allowedFingerprints_.push_back(normal);
  }
}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

std::shared_ptr<TlsContext> TlsContext::Make(TlsRole role, const TlsSettings& settings) {
  const std::string side = role == TlsRole::kClient ? "TLS client" : "TLS server";
  for (const std::string& fingerprint : settings.allowedFingerprints) {
    std::string normal;
    if (!NormalizeFingerprint(fingerprint, normal)) {
      throw ConnectError(side + ": \"" + fingerprint + "\" is not a SHA-256 certificate fingerprint");
    }
  }
  // OpenSSL's own clean-up at exit would free its locks and tables while
  // the runtime's threads may still end connections: the process leaves
  // that to the system instead.
  static const bool initialized = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)initialized;
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(role == TlsRole::kClient ? TLS_client_method() : TLS_server_method());
  if (raw == nullptr) throw ConnectError(OpenSslError(side + ": cannot set up TLS"));
  std::shared_ptr<TlsContext> context(new TlsContext(role, raw, settings));
  SSL_CTX_set_app_data(raw, context.get());

  SSL_CTX_set_min_proto_version(raw, settings.lowestVersion == TlsVersion::k1_2 ? TLS1_2_VERSION : TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
  // TLS 1.2, where allowed: forward secrecy and authenticated encryption only.
  SSL_CTX_set_cipher_list(raw, "ECDHE+AESGCM:ECDHE+CHACHA20");
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(raw, 0);

  if (!settings.certificateFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(raw, settings.certificateFile.c_str()) != 1) {
      throw ConnectError(OpenSslError(side + ": cannot use the certificate file " + settings.certificateFile));
    }
    if (settings.privateKeyFile.empty()) {
      throw ConnectError(side + ": the certificate " + settings.certificateFile + " has no private key file");
    }
    const bool keyTaken = SSL_CTX_use_PrivateKey_file(raw, settings.privateKeyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    if (!keyTaken && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
      throw ConnectError(OpenSslError(side + ": cannot use the private key file " + settings.privateKeyFile));
    }
    if (!keyTaken || SSL_CTX_check_private_key(raw) != 1) {
      ERR_clear_error();
      throw ConnectError(side + ": the private key " + settings.privateKeyFile + " does not belong to the certificate " +
                         settings.certificateFile);
    }
    WarnIfOthersCanRead(side, settings.privateKeyFile);
  } else if (role == TlsRole::kServer) {
    throw ConnectError(side + ": no certificate (TlsSettings::certificateFile or CONDUIT_TLS_CERT)");
  }

  const bool verifies = role == TlsRole::kClient || settings.requireClientCertificate;
  if (!settings.trustAnchors.empty()) {
    struct stat status {};
    const bool directory = stat(settings.trustAnchors.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    const int loaded = directory ? SSL_CTX_load_verify_locations(raw, nullptr, settings.trustAnchors.c_str())
                                 : SSL_CTX_load_verify_locations(raw, settings.trustAnchors.c_str(), nullptr);
    if (loaded != 1) throw ConnectError(OpenSslError(side + ": cannot read the trust anchors " + settings.trustAnchors));
    if (role == TlsRole::kServer && !directory) {
      // Tells clients which CAs it takes, so one with several certificates picks right.
      if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.trustAnchors.c_str())) {
        SSL_CTX_set_client_CA_list(raw, names);
      }
    }
  } else if (verifies) {
    throw ConnectError(side + ": no trust anchors to verify the " +
                       (role == TlsRole::kClient ? std::string("server") : std::string("clients")) +
                       " against (TlsSettings::trustAnchors or CONDUIT_TLS_CA)");
  }
  int mode = SSL_VERIFY_NONE;
  if (role == TlsRole::kClient) {
    mode = SSL_VERIFY_PEER;
  } else if (!settings.trustAnchors.empty()) {
    mode = SSL_VERIFY_PEER | (settings.requireClientCertificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
  }
  SSL_CTX_set_verify(raw, mode, Verify);
  ERR_clear_error();
  return context;
}

std::shared_ptr<TlsContext> TlsContext::ForRole(TlsRole role) {
  struct Slot {
    std::string key;
    std::shared_ptr<TlsContext> context;
  };
  // Never destroyed: connections that end while the process exits may
  // still look them up.
  static Mutex& mutex = *new Mutex;
  static Slot* const slots PT_GUARDED_BY(mutex) = new Slot[2];
  const TlsSettings settings = EffectiveTlsSettings();
  std::string key = CacheKey(settings);
  Slot& slot = slots[role == TlsRole::kClient ? 0 : 1];
  {
    const MutexLock lock(mutex);
    if (slot.context && slot.key == key) return slot.context;
  }
  std::shared_ptr<TlsContext> made = Make(role, settings);   // reads files: not under the lock
  const MutexLock lock(mutex);
  slot.key = std::move(key);
  slot.context = made;
  return made;
}

SSL* TlsContext::NewConnection(const std::string& host, bool hostIsAddress) const {
  ERR_clear_error();
  SSL* ssl = SSL_new(context_);
  if (ssl == nullptr) throw ConnectError(OpenSslError("cannot set up a TLS connection"));
  auto* record = new VerifyRecord;
  record->host = host;
  SSL_set_ex_data(ssl, RecordIndex(), record);   // freed with the SSL object
  if (role_ == TlsRole::kClient) {
    SSL_set_connect_state(ssl);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = hostIsAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                  : SSL_set1_host(ssl, host.c_str()) && SSL_set_tlsext_host_name(ssl, host.c_str());
    if (set != 1) {
      SSL_free(ssl);
      throw ConnectError(OpenSslError("cannot check the server's certificate against " + host));
    }
  } else {
    SSL_set_accept_state(ssl);
  }
  return ssl;
}

std::string TlsContext::CheckAllowed(X509* certificate) const {
  if (!HasAllowLists()) return {};
  if (certificate == nullptr) return "not an allowed peer: it presented no certificate, and only listed peers may connect";
  const std::string fingerprint = FingerprintOf(certificate);
  std::string plain;
  for (const char c : fingerprint) {
    if (c != ':') plain += c;
  }
  if (std::find(allowedFingerprints_.begin(), allowedFingerprints_.end(), plain) != allowedFingerprints_.end()) {
    return {};
  }
  std::vector<std::string> names = DnsNamesOf(certificate);
  names.push_back(CommonNameOf(certificate));
  for (const std::string& allowed : allowedNames_) {
    for (const std::string& name : names) {
      if (!name.empty() && SameName(name, allowed)) return {};
    }
  }
  return "not an allowed peer: certificate " + NameText(X509_get_subject_name(certificate)) + " (SHA-256 " +
         fingerprint + ") has none of the allowed names and fingerprints";
}

std::string TlsContext::FailureOf(SSL* ssl, unsigned long code, TlsRole role) {
  if (ssl != nullptr) {
    if (VerifyRecord* record = RecordOf(ssl); record != nullptr && !record->failure.empty()) return record->failure;
  }
  const bool client = role == TlsRole::kClient;
  const std::string peer = client ? "the server" : "the client";
  const std::string mine = client ? "this client's certificate" : "this server's certificate";
  if (code == 0) return "the TLS connection failed";
  if (ERR_GET_LIB(code) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(code)) {
      case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        return "no client certificate: the client sent none, and this server requires one";
      case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        return "no client certificate: the server requires one (TlsSettings::certificateFile or CONDUIT_TLS_CERT)";
      case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        if (const std::string own = OwnCertificateProblem(ssl, role); own.compare(0, 9, "not a CA:") == 0) {
          return "not a CA: " + peer + " cannot verify " + mine + ": " + own.substr(10);
        }
        return "unknown issuer: " + peer + " does not trust the CA of " + mine;
      case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        return "expired: " + peer + " finds " + mine + " expired";
      case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
      case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE: {
        // The alert says little; this side's own certificate may say why.
        const std::string own = OwnCertificateProblem(ssl, role);
        if (!own.empty()) {
          const std::size_t colon = own.find(": ");
          return own.substr(0, colon) + ": " + peer + " refused " + mine + ": " + own.substr(colon + 2);
        }
        if (ERR_GET_REASON(code) == SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE) {
          return "wrong purpose: " + peer + " refused " + mine + " as not meant for this use";
        }
        if (ERR_GET_REASON(code) == SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN) return peer + " refused " + mine;
        return peer + " refused " + mine +
               " (not an allowed peer, not yet valid, or not for the name it was reached at)";
      }
      case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
        return "not an allowed peer: " + peer + " denies access to " + mine;
      case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        return "handshake failure: " + peer + " found nothing to agree on or refused " + mine;
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
      case SSL_R_VERSION_TOO_LOW:
        return "wrong version: " + peer + " and this side have no TLS version in common";
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_HTTP_REQUEST:
      case SSL_R_RECORD_LENGTH_MISMATCH:
        return "not TLS: " + peer + " sent something that is not a TLS record";
      case SSL_R_CERTIFICATE_VERIFY_FAILED:
        return "certificate rejected: " +
               std::string(X509_verify_cert_error_string(ssl != nullptr ? SSL_get_verify_result(ssl) : 0));
      case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return peer + " closed the connection in the middle of a TLS record";
      default:
        if (NotTlsReason(ERR_GET_REASON(code))) {
          return "not TLS: " + peer + " sent bytes that look like TLS but are not (" + ReasonWords(code) + ")";
        }
        break;
    }
  }
  return "TLS failed: " + ReasonWords(code);
}

TlsPeer TlsContext::IdentityOf(SSL* ssl, const std::string& remote) {
  TlsPeer identity;
  identity.remote = remote;
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (certificate == nullptr) return identity;
  identity.subject = NameText(X509_get_subject_name(certificate));
  identity.commonName = CommonNameOf(certificate);
  identity.fingerprint = FingerprintOf(certificate);
  return identity;
}

}  // namespace vemra::proglibs::conduit::detail
