/*
 * Builds a CA and a "localhost" server certificate signed by it, keeps both as PEM text, and
 * writes just the CA certificate to disk, for readers that take a path. The first call of
 * fake_tls_material does the work and registers the folder's removal at exit; later calls return
 * the same object. SetUp goes through it too, so the file exists before the variable names it.
 */
#include "tests/fakes/kestrine_remote/tls_material.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vellumo::tests::fakes {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void require(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("making the test certificates: ") + what);
  }
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key");
  return key;
}

// `value` is text in OpenSSL's configuration syntax, and `nid` selects the extension. X509_add_ext
// stores a copy, so the extension made here is still ours to free.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// With a null issuer the certificate is self-signed: it supplies its own issuer name, and `key`
// signs it.
Cert new_certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
                     bool authority) {
  Cert cert(X509_new());
  require(cert != nullptr, "certificate");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back tolerates a clock that runs slightly behind; the end is seven days
  // (604800 s) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // The subject must be complete by now, because a self-signed certificate copies its issuer name
  // from it.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last, since the signature covers every field and extension set above.
  require(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before BIO_free.
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

TlsMaterial make_material() {
  TlsMaterial material;
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrine-remote-tls-XXXXXX").string();
  // mkdtemp fills in the X's in place; from here `pattern` is the folder's real name.
  require(mkdtemp(pattern.data()) != nullptr, "temporary folder");
  material.folder = pattern;
  Key ca_key = new_key();
  Cert ca = new_certificate(ca_key.get(), "Kestrine Test Authority", 1, nullptr, nullptr, true);
  Key server_key = new_key();
  Cert server = new_certificate(server_key.get(), "localhost", 2, ca.get(), ca_key.get(), false);
  material.ca_pem = pem_of(ca.get());
  material.server_certificate_pem = pem_of(server.get());
  material.server_key_pem = pem_of(server_key.get());
  material.ca_file = material.folder / "ca.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is handed out.
  std::ofstream(material.ca_file) << material.ca_pem;
  return material;
}

}  // namespace

const TlsMaterial& fake_tls_material() {
  // Never destroyed: the exit handler below runs after the destructors of
  // statics made before it returns, and must still find the folder's name.
  static const TlsMaterial* const material = [] {
    const TlsMaterial* made = new TlsMaterial(make_material());
    // Static because atexit takes a plain function, so the handler below can capture nothing.
    static const pid_t owner = ::getpid();
    std::atexit([] {
      if (::getpid() != owner) return;  // a forked child leaves its parent's folder alone
      std::error_code ignored;
      std::filesystem::remove_all(fake_tls_material().folder, ignored);
    });
    return made;
  }();
  return *material;
}

void FakeRemoteTlsEnvironment::SetUp() {
  // The final 1 replaces any value the variable already has.
  setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", fake_tls_material().ca_file.c_str(), 1);
}

}  // namespace vellumo::tests::fakes
