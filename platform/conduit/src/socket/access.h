// Who may use a server's socket: the peer check on every accepted client,
// and the socket file's permissions that let exactly those peers connect.
//
// A server always accepts its own user. SocketSettings lets in more (the
// same rule for a local socket's clients and for tcp: clients on loopback,
// whose user the kernel also knows, socket/socket_user.h):
//   allowAnyPeerUser     everybody; the socket is made 0666.
//   allowedPeerUsers     these users (uids);
//   allowedPeerGroups    users whose primary group, or one of whose
//                        supplementary groups (getgrouplist of the peer's
//                        user name), is one of these (gids).
// The file's permissions follow the same list, so the kernel already turns
// away everybody else at connect():
//   nobody else          0600
//   one group, no users  0660, the file's group set to that group (the
//                        server must be a member of it, or root)
//   otherwise            0600 plus a POSIX access list granting read and
//                        write to each user and group (ConnectError where
//                        the file system keeps no access lists)
// The directory of the socket must let them in too; that is the
// administrator's part (a service's RuntimeDirectory, say).
//
// Internal to the runtime; thread-safe (reads the settings given).
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_ACCESS_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_ACCESS_H

#include <vemra/proglibs/conduit/settings.h>

#include <sys/types.h>

#include <string>

namespace vemra::proglibs::conduit::detail {

// Whether a peer running as `uid` (with `gid` as its group) may use the
// server. Looks the user's groups up only when a group list is set.
bool PeerAllowed(const SocketSettings& settings, uid_t uid, gid_t gid);
// The same for a peer whose group the kernel does not say (a tcp: client on
// loopback, whose user the kernel's socket diagnostics tell): its user's
// primary group in the user database stands for it (none when the user has
// no entry there: then only the user rules can let it in).
bool PeerUserAllowed(const SocketSettings& settings, uid_t uid);

// True when the settings let anybody but the server's own user in.
bool OthersAllowed(const SocketSettings& settings);

// Gives the socket file at `path` the permissions above. ConnectError
// (naming `where`) when they cannot be set.
void RestrictSocketFile(const std::string& path, const SocketSettings& settings, const std::string& where);

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_ACCESS_H
