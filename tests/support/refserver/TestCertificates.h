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
  // A second server certificate from the same CA, naming one host only (createNamed); empty
  // otherwise.
  std::string namedCertFile;
  std::string namedKeyFile;

  struct Options {
    // An RSA key, for the cipher suites that authenticate with RSA; else P-256.
    bool rsaKey = false;
    // The server certificate's subjectAltName; empty: none, its host only in the common name.
    std::string subjectAltName = "DNS:localhost,IP:127.0.0.1";
  };

  // Throws std::runtime_error when OpenSSL fails.
  static TestCertificates create(const std::string& dir);
  static TestCertificates create(const std::string& dir, Options options);
  // As create(dir), with also the certificate whose subjectAltName names `host` alone.
  static TestCertificates createNamed(const std::string& dir, const std::string& host);

private:
  static TestCertificates make(const std::string& dir, const Options& options,
                               const std::string& namedHost);
};

}  // namespace kestro::test
