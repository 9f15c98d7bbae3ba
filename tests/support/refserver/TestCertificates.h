#pragma once

#include <string>

namespace kestro::test {

// A throw-away certificate authority and a server certificate it signed for 127.0.0.1 and
// localhost, written as PEM files into `dir`. Made fresh for every server so that nothing
// trusted outlives the test.
struct TestCertificates {
  std::string caCertFile;
  std::string serverCertFile;
  std::string serverKeyFile;

  // Throws std::runtime_error when OpenSSL fails.
  static TestCertificates create(const std::string& dir);
};

}  // namespace kestro::test
