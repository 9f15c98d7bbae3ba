#pragma once

#include <QSslConfiguration>
#include <string>

namespace kestro {

// The certificates every https request of the client trusts, the API calls' and the web log
// sink's alike: one private deployment's CA serves both. Safe to use from any thread.
namespace TrustStore {

// The system trust store plus the CA certificates added below, with the protocols and suites of
// TlsPolicy and the peer always verified. Certificate errors are never ignored; a test or a
// private deployment adds its own CA instead.
QSslConfiguration sslConfiguration();

// Adds the PEM certificates in `path`; false when the file holds none. The environment variable
// KESTRO_EXTRA_CA_FILE names one such file, read on first use.
bool addCaFile(const std::string& path);

}  // namespace TrustStore

}  // namespace kestro
