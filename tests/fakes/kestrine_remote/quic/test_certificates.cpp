/*
 * Makes short-lived P-256 certificates with OpenSSL and writes them as PEM files for a TLS server
 * and the client that checks it. One path builds a throwaway CA and a server certificate signed by
 * it, the other a single certificate signed by its own key. Both fill in a bare certificate, then
 * the issuer name and extensions, and sign last, because the signature covers everything set
 * before it.
 */
#include "tests/fakes/kestrine_remote/quic/test_certificates.h"

#include <cstdio>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestrine::fakes::quic {

namespace {

// The value uses OpenSSL's config syntax, where a leading "critical," marks the extension
// critical; a value that does not parse throws. For a self-signed certificate, issuer and cert are
// the same object.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("certificate extension refused");
  // Appends a copy, so ext is still owned here and has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_certificate(EVP_PKEY* key, const char* common_name, long serial) {
  X509* cert = X509_new();
  // The encoded version counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Backdated an hour to tolerate clock skew; with the end a day ahead, the window spans 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

void write_cert(const std::filesystem::path& path, X509* cert) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) throw std::runtime_error("cannot write certificate");
  PEM_write_X509(file, cert);
  std::fclose(file);
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) throw std::runtime_error("cannot write key");
  // With no cipher given, the key is written unencrypted and loads without a passphrase.
  PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(file);
}



}  // namespace

CertificateFiles make_ca_signed_server(const std::filesystem::path& folder, const std::string& prefix,
                                       const std::string& names) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = new_certificate(ca_key, "Kestrine Test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must precede the server certificate's "keyid" extension, which copies this identifier from the
  // CA.
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = new_certificate(key, "localhost", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  add_extension(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, ca, NID_key_usage, "critical,digitalSignature");
  add_extension(cert, ca, NID_ext_key_usage, "serverAuth");
  add_extension(cert, ca, NID_subject_alt_name, names.c_str());
  add_extension(cert, ca, NID_authority_key_identifier, "keyid");
  X509_sign(cert, ca_key, EVP_sha256());

  CertificateFiles files{folder / (prefix + "ca.pem"), folder / (prefix + "server.pem"),
                         folder / (prefix + "server-key.pem")};
  write_cert(files.ca, ca);
  write_cert(files.cert, cert);
  write_key(files.key, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  // The CA key is never written to disk, so nothing more can be signed by this CA after the
  // return.
  EVP_PKEY_free(ca_key);
  return files;
}

CertificateFiles make_self_signed_server(const std::filesystem::path& folder, const std::string& prefix) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = new_certificate(key, "localhost", 3);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_extension(cert, cert, NID_subject_alt_name, LOOPBACK_NAMES);
  X509_sign(cert, key, EVP_sha256());
  // The ca path stays empty, as no separate issuer exists.
  CertificateFiles files{{}, folder / (prefix + "server.pem"), folder / (prefix + "server-key.pem")};
  write_cert(files.cert, cert);
  write_key(files.key, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

}  // namespace kestrine::fakes::quic
