#include "common/service.h"

#include <vemra/proglibs/conduit/settings.h>

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace korvel_tools {
namespace {

// A plain decimal id, as the numeric forms of --allow-user/--allow-group.
bool ParseId(const std::string& text, unsigned& id) {
  if (text.empty() || text.size() > 10) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  // (uid_t)-1 means "no change" to the kernel; it names nobody.
  if (value >= 0xFFFFFFFFul) return false;
  id = static_cast<unsigned>(value);
  return true;
}

}  // namespace

std::string ResolveUser(const std::string& text, unsigned& uid) {
  return ResolveUserFor("--allow-user", text, uid);
}

std::string ResolveUserFor(const std::string& option, const std::string& text, unsigned& uid) {
  if (ParseId(text, uid)) return {};
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int error = getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (error != 0 || found == nullptr) return option + ": no user \"" + text + "\" on this system";
  uid = static_cast<unsigned>(found->pw_uid);
  return {};
}

std::string ResolveGroup(const std::string& text, unsigned& gid) {
  if (ParseId(text, gid)) return {};
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  const int error = getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (error != 0 || found == nullptr) return "--allow-group: no group \"" + text + "\" on this system";
  gid = static_cast<unsigned>(found->gr_gid);
  return {};
}

std::string ApplyServiceOptions(const ServiceOptions& options) {
  namespace conduit = vemra::proglibs::conduit;
  conduit::SocketSettings settings = conduit::GetSocketSettings();
  for (const std::string& user : options.allowUsers) {
    unsigned uid = 0;
    if (std::string problem = ResolveUser(user, uid); !problem.empty()) return problem;
    settings.allowedPeerUsers.push_back(uid);
  }
  for (const std::string& group : options.allowGroups) {
    unsigned gid = 0;
    if (std::string problem = ResolveGroup(group, gid); !problem.empty()) return problem;
    settings.allowedPeerGroups.push_back(gid);
  }
  settings.socketActivation = options.socketActivation;
  conduit::SetSocketSettings(settings);
  return {};
}

std::string AcceptServerUsers(const std::vector<std::string>& users) {
  namespace conduit = vemra::proglibs::conduit;
  if (users.empty()) return {};
  conduit::SocketSettings settings = conduit::GetSocketSettings();
  for (const std::string& user : users) {
    unsigned uid = 0;
    if (std::string problem = ResolveUserFor("--server-user", user, uid); !problem.empty()) return problem;
    settings.allowedServerUsers.push_back(uid);
  }
  conduit::SetSocketSettings(settings);
  return {};
}

}  // namespace korvel_tools
