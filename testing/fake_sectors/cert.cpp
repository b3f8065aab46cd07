// A self-signed test certificate made with the OpenSSL library.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "testing/fake_sectors/fake_server.h"

namespace fake {
namespace {

// Makes an RSA key and a certificate in memory, signs the certificate with that key, and writes
// both as PEM files whose paths go back to the caller. The OpenSSL objects and FILE handles sit in
// unique_ptrs that share one deleter, so a throw at a later step still releases them. The order of
// steps matters: the public key and names go in before the extensions, and the signature comes
// last because it covers them all.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(FILE* f) const { std::fclose(f); }
};

// The certificate is passed as both issuer and subject, which is what self-signing means for
// extensions computed from either.
void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value)));
  // X509_add_ext stores its own copy, so ext is still freed here; -1 appends after the extensions
  // already present.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    throw std::runtime_error(std::string("fake: certificate extension ") + value);
  }
}

}  // namespace

std::pair<std::string, std::string> MakeTestCertificate(const std::string& dir,
                                                        CertValidity validity) {
  std::unique_ptr<EVP_PKEY, Free> key(EVP_RSA_gen(2048));
  std::unique_ptr<X509, Free> cert(X509_new());
  if (!key || !cert) throw std::runtime_error("fake: cannot make a key or certificate");

  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) throw std::runtime_error("fake: RAND_bytes");
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);

  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // The offset is in seconds from now: the default of -2 days becomes -172800.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.fromDays * 24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.toDays * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  // This pointer belongs to the certificate, so the entries below edit it in place and nothing
  // frees it here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fake-sectors test"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The name is copied, so this must follow both entries for issuer and subject to match.
  X509_set_issuer_name(cert.get(), name);
  // Its own trust anchor: the client trusts exactly this certificate.
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign");
  addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  // "hash" is computed from the certificate's public key, so the key must be set by now.
  addExtension(cert.get(), NID_subject_key_identifier, "hash");
  addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    throw std::runtime_error("fake: cannot sign the certificate");
  }

  std::string certFile = dir + "/cert.pem";
  std::string keyFile = dir + "/key.pem";
  {
    // The inner scope closes the file, and so flushes it, before the path is returned.
    std::unique_ptr<FILE, Free> f(std::fopen(certFile.c_str(), "w"));
    if (!f || PEM_write_X509(f.get(), cert.get()) != 1) {
      throw std::runtime_error("fake: cannot write " + certFile);
    }
  }
  {
    // The key file is opened by descriptor because fopen cannot set a mode; 0600 applies when the
    // file is created.
    int fd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::unique_ptr<FILE, Free> f(fd < 0 ? nullptr : ::fdopen(fd, "w"));
    // fdopen takes over the descriptor only when it succeeds; after a failure it must be closed by
    // hand.
    if (fd >= 0 && !f) ::close(fd);
    if (!f ||
        PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      throw std::runtime_error("fake: cannot write " + keyFile);
    }
  }
  return {certFile, keyFile};
}

}  // namespace fake
