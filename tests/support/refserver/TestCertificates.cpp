#include "refserver/TestCertificates.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kestro::test {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// A 2048-bit RSA key only when asked for; otherwise an EC key on P-256.
KeyPtr makeKey(bool rsa = false) {
  KeyPtr key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context names the issuer and the subject because "hash" and "keyid:always" read key
// identifiers from those certificates. makeCert therefore sets the public key before adding any
// extension.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr makeCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
                 EVP_PKEY* issuerKey, bool ca, const std::string& subjectAltName = "") {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The value 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago, to allow for clock skew, until 7 days (604800 s) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kestro tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // With no issuer the certificate is self-signed: its issuer name is its own subject, and its own
  // key signs it below.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (!subjectAltName.empty()) {
      addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltName.c_str());
    }
    // Takes the key identifier from the issuer, which the CA certificate carries from its "hash"
    // subject key identifier.
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // X509_sign returns the signature's size, so any value above zero means success.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open output file");
  // A non-null cert selects the certificate; otherwise the key is written unencrypted, so it loads
  // without a passphrase.
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before check() throws, so a failed write does not leave the file open.
  std::fclose(f);
  check(ok, "write PEM");
}

}  // namespace

TestCertificates TestCertificates::create(const std::string& dir) {
  return create(dir, Options{});
}

TestCertificates TestCertificates::create(const std::string& dir, Options options) {
  return make(dir, options, "");
}

TestCertificates TestCertificates::createNamed(const std::string& dir, const std::string& host) {
  return make(dir, Options{}, host);
}

TestCertificates TestCertificates::make(const std::string& dir, const Options& options,
                                        const std::string& namedHost) {
  KeyPtr caKey = makeKey();
  CertPtr caCert = makeCert(caKey.get(), "kestro test CA", 1, nullptr, nullptr, true);
  KeyPtr serverKey = makeKey(options.rsaKey);
  CertPtr serverCert = makeCert(serverKey.get(), "127.0.0.1", 2, caCert.get(), caKey.get(), false,
                                options.subjectAltName);

  TestCertificates out;
  out.caCertFile = dir + "/ca.pem";
  out.serverCertFile = dir + "/server.pem";
  out.serverKeyFile = dir + "/server-key.pem";
  writePem(out.caCertFile, caCert.get(), nullptr);
  writePem(out.serverCertFile, serverCert.get(), nullptr);
  writePem(out.serverKeyFile, nullptr, serverKey.get());
  if (!namedHost.empty()) {
    // Always P-256, even when the options ask for RSA. Its subjectAltName names only this host:
    // "example.test" gives "DNS:example.test".
    KeyPtr namedKey = makeKey();
    CertPtr namedCert = makeCert(namedKey.get(), namedHost.c_str(), 3, caCert.get(), caKey.get(),
                                 false, "DNS:" + namedHost);
    out.namedCertFile = dir + "/named.pem";
    out.namedKeyFile = dir + "/named-key.pem";
    writePem(out.namedCertFile, namedCert.get(), nullptr);
    writePem(out.namedKeyFile, nullptr, namedKey.get());
  }
  return out;
}

}  // namespace kestro::test
