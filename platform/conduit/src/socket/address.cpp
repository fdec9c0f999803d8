#include "socket/address.h"

#include <vemra/proglibs/conduit/errors.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vemra::proglibs::conduit::detail {
namespace {

[[noreturn]] void Refuse(const std::string& component, const std::string& address, const std::string& why) {
  throw ConnectError("address " + address + " of component " + component + ": " + why);
}

// A component name becomes a file name of its own: no separators, no dot
// files, nothing the shell or a log would misread.
void CheckComponentName(const std::string& component) {
  bool fine = !component.empty() && component.size() <= 64 && component[0] != '.';
  for (const char c : component) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.';
    fine = fine && plain;
  }
  if (!fine) {
    throw ConnectError("component name \"" + component +
                       "\" cannot name a socket (letters, digits, '_', '-' and '.', at most 64)");
  }
}

std::string DefaultDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/conduit";
  return "/tmp/conduit-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

SocketAddress ParseAddress(const std::string& component, const std::string& text) {
  SocketAddress address;
  std::string why;
  if (!ParseAddressText(text, address, why)) Refuse(component, text, why);
  return address;
}

namespace {

std::string Variable(const char* prefix, const std::string& component) {
  std::string name = prefix;
  for (const char c : component) {
    if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name += c;
    } else {
      name += '_';
    }
  }
  return name;
}

}  // namespace

std::string AddressVariable(const std::string& component) { return Variable("CONDUIT_ADDRESS_", component); }

std::string ListenVariable(const std::string& component) { return Variable("CONDUIT_LISTEN_", component); }

void CheckListenAddresses(const std::string& component, const std::vector<std::string>& addresses) {
  std::vector<std::string> seen;
  for (const std::string& text : addresses) {
    const SocketAddress address = ParseAddress(component, text);
    if (std::find(seen.begin(), seen.end(), address.text) != seen.end()) {
      Refuse(component, text, "it is named twice among the addresses to listen at");
    }
    seen.push_back(address.text);
  }
}

std::vector<SocketAddress> ResolveListenAddresses(const std::string& component) {
  std::vector<std::string> texts = ConfiguredListenAddresses(component);
  if (texts.empty()) {
    if (const char* variable = std::getenv(ListenVariable(component).c_str())) {
      std::istringstream words{std::string(variable)};
      for (std::string word; words >> word;) texts.push_back(word);
    }
  }
  if (texts.empty()) return {ResolveSocketAddress(component, std::string())};
  CheckListenAddresses(component, texts);
  std::vector<SocketAddress> addresses;
  for (const std::string& text : texts) addresses.push_back(ParseAddress(component, text));
  return addresses;
}

SocketAddress ResolveSocketAddress(const std::string& component, const std::string& explicitAddress) {
  if (!explicitAddress.empty()) return ParseAddress(component, explicitAddress);
  const std::string configured = ConfiguredAddress(component);
  if (!configured.empty()) return ParseAddress(component, configured);
  const char* variable = std::getenv(AddressVariable(component).c_str());
  if (variable != nullptr && variable[0] != '\0') return ParseAddress(component, variable);
  CheckComponentName(component);
  SocketAddress address = ParseAddress(component, "unix:" + DefaultDirectory() + "/" + component + ".socket");
  address.isDefault = true;
  return address;
}

bool PreparePrivateDirectory(const std::string& component, const SocketAddress& address, bool create) {
  const std::string directory = DirectoryOf(address.path);
  struct stat status {};
  if (lstat(directory.c_str(), &status) != 0) {
    if (errno != ENOENT) Refuse(component, address.text, "cannot look at " + directory + ": " + std::strerror(errno));
    if (!create) return false;
    if (mkdir(directory.c_str(), 0700) == 0) {
      // The umask may have taken bits the owner needs; it can never have added any.
      chmod(directory.c_str(), 0700);
    } else if (errno != EEXIST) {
      Refuse(component, address.text, "cannot make the directory " + directory + ": " + std::strerror(errno));
    }
    if (lstat(directory.c_str(), &status) != 0) {
      Refuse(component, address.text, "cannot look at " + directory + ": " + std::strerror(errno));
    }
  }
  // Whoever owns or can write the directory could put a socket of their own
  // in the server's place, and whoever can enter it could reach the server.
  if (!S_ISDIR(status.st_mode)) Refuse(component, address.text, directory + " is not a directory");
  if (status.st_uid != geteuid()) {
    Refuse(component, address.text,
           "refusing the directory " + directory + ": it belongs to user " +
               std::to_string(static_cast<unsigned long>(status.st_uid)) + ", not to this process's user");
  }
  if ((status.st_mode & 077) != 0) {
    Refuse(component, address.text, "refusing the directory " + directory + ": it is open to other users");
  }
  return true;
}

}  // namespace vemra::proglibs::conduit::detail
