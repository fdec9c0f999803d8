// How korvel-printd runs as a system service: whom it serves besides its own
// user, and whether it takes its listening socket from the service manager.
//
//   --allow-user NAME|UID     (repeatable) processes of that user may connect
//   --allow-group NAME|GID    (repeatable) members of that group may connect
//   --socket-activation       serve on the socket the service manager passed
//
// and, for a job client, whose server it trusts besides its own user and root
// (--server-user).
//
// The runtime checks every client against these (its user, its primary group
// and its user's supplementary groups), and gives the socket file the
// permissions that let exactly them in (see conduit's SocketSettings).
#ifndef KORVEL_TOOLS_COMMON_SERVICE_H
#define KORVEL_TOOLS_COMMON_SERVICE_H

#include <string>
#include <vector>

namespace korvel_tools {

struct ServiceOptions {
  std::vector<std::string> allowUsers;    // names or numeric ids
  std::vector<std::string> allowGroups;
  bool socketActivation = false;
};

// A user name or a numeric uid; empty on success, else why not (an unknown
// name is an error, a number is taken as it is).
std::string ResolveUser(const std::string& text, unsigned& uid);
// As ResolveUser, naming `option` in the message.
std::string ResolveUserFor(const std::string& option, const std::string& text, unsigned& uid);
std::string ResolveGroup(const std::string& text, unsigned& gid);

// Puts the options into the runtime's socket settings, for the server this
// process registers next. Empty on success, else what is wrong.
std::string ApplyServiceOptions(const ServiceOptions& options);

// For a job client (--server-user NAME|UID, repeatable): the users besides
// its own and root whose server it accepts at the address it is given, such
// as the account of a system service that binds its socket itself. Empty on
// success, else what is wrong (an unknown name).
std::string AcceptServerUsers(const std::vector<std::string>& users);

}  // namespace korvel_tools

#endif  // KORVEL_TOOLS_COMMON_SERVICE_H
