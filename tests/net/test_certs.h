// The certificates of the TLS tests: made once per test program by
// scripts/make-test-certs into a private temporary directory, removed when
// the program ends.
#ifndef KORVEL_TESTS_NET_TEST_CERTS_H
#define KORVEL_TESTS_NET_TEST_CERTS_H

#include <string>

namespace net_test {

// The file `name` ("ca.crt", "server.key", ...) of the test certificates;
// the test fails when they cannot be made.
std::string CertFile(const std::string& name);

}  // namespace net_test

#endif  // KORVEL_TESTS_NET_TEST_CERTS_H
