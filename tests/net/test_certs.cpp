#include "test_certs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

namespace net_test {
namespace {

class Certificates {
 public:
  Certificates() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korvel-certs-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    directory_ = pattern;
    const std::string command = std::string(MAKE_TEST_CERTS) + " '" + directory_ + "' >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("scripts/make-test-certs failed");
  }
  ~Certificates() {
    if (!directory_.empty()) std::system(("rm -rf '" + directory_ + "'").c_str());
  }
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;

  const std::string& Directory() const { return directory_; }

 private:
  std::string directory_;
};

}  // namespace

std::string CertFile(const std::string& name) {
  static const Certificates certificates;
  return certificates.Directory() + "/" + name;
}

}  // namespace net_test
