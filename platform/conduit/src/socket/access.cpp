#include "socket/access.h"

#include <vemra/proglibs/conduit/errors.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vemra::proglibs::conduit::detail {
namespace {

template <class T>
bool Contains(const std::vector<unsigned>& list, T id) {
  return std::find(list.begin(), list.end(), static_cast<unsigned>(id)) != list.end();
}

// The groups of the user `uid` beyond `gid`, as the group database says.
std::vector<gid_t> GroupsOf(uid_t uid, gid_t gid) {
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(found->pw_name, gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    groups.resize(static_cast<std::size_t>(count) + 16);   // count now says how many there are
  }
  return {};
}

// The binary form of a POSIX access list (linux/posix_acl_xattr.h): a
// version word, then entries of tag, permissions and id, ordered by tag and
// id, all little-endian.
class AccessList {
 public:
  static constexpr std::uint16_t kUserObject = 0x01, kUser = 0x02, kGroupObject = 0x04, kGroup = 0x08,
                                 kMask = 0x10, kOther = 0x20;
  static constexpr std::uint16_t kReadWrite = 6, kNone = 0;
  static constexpr std::uint32_t kNoId = 0xFFFFFFFFu;

  AccessList() { Put32(2); }
  void Add(std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
    Put16(tag);
    Put16(permissions);
    Put32(id);
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  void Put16(std::uint16_t value) {
    bytes_ += static_cast<char>(value & 0xFF);
    bytes_ += static_cast<char>(value >> 8);
  }
  void Put32(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes_ += static_cast<char>((value >> shift) & 0xFF);
  }
  std::string bytes_;
};

}  // namespace

bool OthersAllowed(const SocketSettings& settings) {
  return settings.allowAnyPeerUser || !settings.allowedPeerUsers.empty() || !settings.allowedPeerGroups.empty();
}

bool PeerAllowed(const SocketSettings& settings, uid_t uid, gid_t gid) {
  if (uid == geteuid() || settings.allowAnyPeerUser || Contains(settings.allowedPeerUsers, uid)) return true;
  if (settings.allowedPeerGroups.empty()) return false;
  if (Contains(settings.allowedPeerGroups, gid)) return true;
  for (const gid_t group : GroupsOf(uid, gid)) {
    if (Contains(settings.allowedPeerGroups, group)) return true;
  }
  return false;
}

bool PeerUserAllowed(const SocketSettings& settings, uid_t uid) {
  gid_t gid = static_cast<gid_t>(-1);
  if (!settings.allowedPeerGroups.empty()) {
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) gid = found->pw_gid;
  }
  return PeerAllowed(settings, uid, gid);
}

void RestrictSocketFile(const std::string& path, const SocketSettings& settings, const std::string& where) {
  const auto fail = [&](const std::string& what) {
    throw ConnectError("cannot register a server for " + where + ": " + what + ": " + std::strerror(errno));
  };
  if (settings.allowAnyPeerUser) {
    if (chmod(path.c_str(), 0666) != 0) fail("cannot open the socket to all users");
    return;
  }
  if (chmod(path.c_str(), 0600) != 0) fail("cannot restrict the socket to its owner");
  if (!OthersAllowed(settings)) return;
  if (settings.allowedPeerUsers.empty() && settings.allowedPeerGroups.size() == 1) {
    const gid_t group = static_cast<gid_t>(settings.allowedPeerGroups.front());
    if (chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) {
      fail("cannot give the socket to group " + std::to_string(group) +
           " (the server must be a member of it, or run as root)");
    }
    if (chmod(path.c_str(), 0660) != 0) fail("cannot open the socket to group " + std::to_string(group));
    return;
  }
  std::vector<unsigned> users = settings.allowedPeerUsers, groups = settings.allowedPeerGroups;
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  AccessList list;
  list.Add(AccessList::kUserObject, AccessList::kReadWrite, AccessList::kNoId);
  for (const unsigned user : users) list.Add(AccessList::kUser, AccessList::kReadWrite, user);
  list.Add(AccessList::kGroupObject, AccessList::kNone, AccessList::kNoId);
  for (const unsigned group : groups) list.Add(AccessList::kGroup, AccessList::kReadWrite, group);
  list.Add(AccessList::kMask, AccessList::kReadWrite, AccessList::kNoId);
  list.Add(AccessList::kOther, AccessList::kNone, AccessList::kNoId);
  if (setxattr(path.c_str(), "system.posix_acl_access", list.Bytes().data(), list.Bytes().size(), 0) != 0) {
    fail(errno == ENOTSUP || errno == EOPNOTSUPP
             ? std::string("the file system keeps no access lists, which letting several users or groups in "
                           "needs (let one group in instead)")
             : std::string("cannot give the socket its access list"));
  }
}

}  // namespace vemra::proglibs::conduit::detail
