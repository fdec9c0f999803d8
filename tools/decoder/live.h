// korvel-inspect --live: the runtime's view of a running server, read from
// the JSON its console offers (korvel-printd --console, GET /api/runtime).
#ifndef KORVEL_TOOLS_DECODER_LIVE_H
#define KORVEL_TOOLS_DECODER_LIVE_H

#include <ostream>
#include <string>

namespace decoder {

// Shows the view of the server whose console is at `address` ("PORT",
// "HOST:PORT" or "http://HOST:PORT"). Empty on success, else why not.
std::string ShowLive(const std::string& address, std::ostream& out);

// The same from the JSON text itself (what the console answered).
std::string ShowRuntimeJson(const std::string& json, std::ostream& out);

}  // namespace decoder

#endif  // KORVEL_TOOLS_DECODER_LIVE_H
