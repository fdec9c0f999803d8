// The main of every test program.
//
// A registered server listens at its component's address, and by default that
// is one address per user. Test programs run in parallel, so each process gets
// an address of its own (unless the environment already names one) in a
// private directory that is removed when the tests end. Child processes that
// a test starts inherit it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

class PrivateAddress {
 public:
  PrivateAddress() {
    if (std::getenv("CONDUIT_ADDRESS_KORVEL") != nullptr) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korvel-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;   // tests then use the default address
    directory_ = pattern;
    setenv("CONDUIT_ADDRESS_KORVEL", ("unix:" + directory_ + "/korvel.socket").c_str(), 0);
  }
  ~PrivateAddress() {
    if (directory_.empty()) return;
    // A server killed in a test leaves its lock file beside the socket.
    for (const char* name : {"/korvel.socket", "/korvel.socket.lock"}) std::remove((directory_ + name).c_str());
    rmdir(directory_.c_str());
  }
  PrivateAddress(const PrivateAddress&) = delete;
  PrivateAddress& operator=(const PrivateAddress&) = delete;

 private:
  std::string directory_;
};

}  // namespace

int main(int argc, char** argv) {
  const PrivateAddress address;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
