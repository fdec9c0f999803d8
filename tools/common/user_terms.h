// The runtime's texts in the words of the programs' command lines.
//
// The runtime is a library: its messages name what a library user sets
// (TlsSettings::certificateFile, SocketSettings::allowedServerUsers) beside
// the environment variables. A user of korvel-printd or korvel-submit set
// none of those; they typed --tls-cert or --server-user. The programs pass
// every runtime text they show through InUserTerms, so that the library
// stays right for its own users and the programs for theirs.
#ifndef KORVEL_TOOLS_COMMON_USER_TERMS_H
#define KORVEL_TOOLS_COMMON_USER_TERMS_H

#include <string>

namespace korvel_tools {

// `text` with each library setting replaced by the option that sets it, and
// advice the programs cannot follow (a setting they have no option for) left out.
std::string InUserTerms(std::string text);

}  // namespace korvel_tools

#endif  // KORVEL_TOOLS_COMMON_USER_TERMS_H
