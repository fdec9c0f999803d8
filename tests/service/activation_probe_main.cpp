// activation_probe: registers a server of component PROBE with socket
// activation and says what the process keeps of what it inherited, for the
// service tests:
//   registered                     (or: error: WHY, exit 1)
//   LISTEN_PID=unset LISTEN_FDS=unset LISTEN_FDNAMES=unset
//   descriptor 3 close-on-exec=yes
// then serves until its standard input closes.
#include <vemra/proglibs/conduit/connector.h>
#include <vemra/proglibs/conduit/settings.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

namespace {

namespace conduit = vemra::proglibs::conduit;

class Probe : public conduit::Connector {
 public:
  void Register() {
    RegisterServerImpl("PROBE", false, "Probe", nullptr,
                       [](void*, int, std::shared_ptr<conduit::ConnectionHandler>) { return nullptr; }, {"probe"});
  }
  void Unregister() { UnregisterServerImpl(); }
};

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return std::string(name) + "=" + (value != nullptr ? value : "unset");
}

}  // namespace

int main() {
  conduit::SocketSettings settings = conduit::GetSocketSettings();
  settings.socketActivation = true;
  conduit::SetSocketSettings(settings);
  const auto probe = std::make_shared<Probe>();
  try {
    probe->Register();
  } catch (const std::exception& error) {
    std::printf("error: %s\n", error.what());
    return 1;
  }
  std::printf("registered\n");
  std::printf("%s %s %s\n", Variable("LISTEN_PID").c_str(), Variable("LISTEN_FDS").c_str(),
              Variable("LISTEN_FDNAMES").c_str());
  const int flags = fcntl(3, F_GETFD);
  std::printf("descriptor 3 close-on-exec=%s\n", flags >= 0 && (flags & FD_CLOEXEC) != 0 ? "yes" : "no");
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  probe->Unregister();
  return 0;
}
