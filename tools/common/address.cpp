#include "common/address.h"

#include <vemra/proglibs/conduit/connector.h>
#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/settings.h>

#include <unistd.h>

namespace korvel_tools {

namespace {
// The component name under which the interface's server registers.
const char kComponent[] = "KORVEL";
}  // namespace

std::string UseAddress(const std::string& address) {
  try {
    if (address.empty()) {
      // The environment's address is checked as --address would be, so that
      // a bad one is a usage error whichever way it came.
      vemra::proglibs::conduit::ResolveAddress(kComponent);
    } else {
      vemra::proglibs::conduit::SetAddress(kComponent, address);
    }
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

std::string CurrentAddress() {
  try {
    return vemra::proglibs::conduit::ResolveAddress(kComponent);
  } catch (const std::exception& error) {
    return std::string("(no usable address: ") + error.what() + ")";
  }
}

std::string UseListenAddresses(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return {};
  try {
    vemra::proglibs::conduit::SetListenAddresses(kComponent, addresses);
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

std::string ServingAddresses(bool activated) {
  const std::vector<std::string> addresses = vemra::proglibs::conduit::ListeningAddresses(kComponent);
  if (addresses.empty()) return CurrentAddress();
  std::string text;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i != 0) text += ", ";
    text += activated && i == 0 ? std::string("the socket the service manager passed") : addresses[i];
  }
  return text;
}

std::string UseTlsFiles(const TlsFiles& files) {
  namespace conduit = vemra::proglibs::conduit;
  conduit::TlsSettings settings = conduit::GetTlsSettings();
  const struct {
    const std::string& file;
    const char* flag;
    std::string& setting;
  } each[] = {{files.certificate, "--tls-cert", settings.certificateFile},
              {files.privateKey, "--tls-key", settings.privateKeyFile},
              {files.trustAnchors, "--tls-ca", settings.trustAnchors}};
  for (const auto& file : each) {
    if (file.file.empty()) continue;
    if (access(file.file.c_str(), R_OK) != 0) return std::string(file.flag) + " " + file.file + ": cannot read it";
    file.setting = file.file;
  }
  try {
    conduit::SetTlsSettings(settings);
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

}  // namespace korvel_tools
