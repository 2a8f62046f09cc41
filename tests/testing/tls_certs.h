// Test certificates: a self-signed ECDSA certificate for loopback names and addresses, as PEM,
// for TLS servers started inside tests.
#pragma once

#include <string>
#include <vector>

namespace testing_util {

struct TestCertificate {
  std::string certPEM;
  std::string keyPEM;
};

// Valid from an hour ago for `days`; subjectAltName from dnsNames and ipAddresses.
TestCertificate SelfSignedCertificate(const std::vector<std::string>& dnsNames,
                                      const std::vector<std::string>& ipAddresses = {"127.0.0.1"},
                                      int days = 2);

}  // namespace testing_util
