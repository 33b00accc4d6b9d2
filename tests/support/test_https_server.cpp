/*
 * Builds a two-step certificate chain and serves HTTPS with it. TestCa makes both keys, signs the
 * authority with itself and the server certificate with the authority, then keeps the authority as
 * PEM text and writes the server's pair to files. TestHttpsServer loads those files, binds, and
 * listens on its own thread until it is destroyed. Setup steps that fail throw std::runtime_error,
 * so a test does not go on with a server that never ran.
 */
#include "tests/support/test_https_server.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/runtime/fs.h"

namespace talvex::test {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Gives an empty pointer when generation fails; the TestCa constructor checks for it.
KeyPtr make_key() { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free); }

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer and issuer_key make the certificate self-signed: it then names itself as issuer
// and is signed with its own key. is_ca chooses between the extensions of an authority and those
// of a server.
CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca, long serial) {
  CertPtr cert(X509_new(), X509_free);
  // The field counts from zero, so 2 is X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The hour in the past allows for clocks that differ a little.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    // A client that checks host names accepts these three and no other, so a server bound to a
    // different address would fail that check.
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // Signed last, since any change after this would break the signature.
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256())) throw std::runtime_error("certificate sign");
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The text belongs to the BIO, so it must be copied out before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCa::TestCa() {
  // Both private keys live only in this constructor's locals. Once it returns, the authority can
  // sign nothing more, and the server's key remains only in its file.
  auto ca_key = make_key();
  auto server_key = make_key();
  if (!ca_key || !server_key) throw std::runtime_error("key generation");
  auto ca = make_cert(ca_key.get(), "talvex test authority", nullptr, nullptr, true, 1);
  auto server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false, 2);
  ca_pem_ = pem_of(ca.get());
  cert_file_ = dir_ / "server.pem";
  key_file_ = dir_ / "server.key";
  (void)atomic_replace(cert_file_, pem_of(server.get()), 0600);
  (void)atomic_replace(key_file_, pem_of(server_key.get()), 0600);
}

TestHttpsServer::TestHttpsServer(const TestCa& ca, const std::string& host, int port) : host_(host) {
  server_ = std::make_unique<httplib::SSLServer>(ca.cert_file().c_str(), ca.key_file().c_str());
  if (!server_->is_valid()) throw std::runtime_error("https test server");
  // A fixed port gives only success or failure, turned here into the port or -1; port 0 lets the
  // system choose and gives the number chosen. If 8443 is asked for and already taken, port_ is -1
  // and the next line throws.
  port_ = port ? (server_->bind_to_port(host.c_str(), port) ? port : -1) : server_->bind_to_any_port(host.c_str());
  if (port_ <= 0) throw std::runtime_error("https test server cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Returns to the test only when requests can be served, and when stop() has a running server to
  // stop.
  if (!wait_until([this] { return server_->is_running(); })) throw std::runtime_error("https test server not running");
}

TestHttpsServer::~TestHttpsServer() {
  // Ends the listening loop, so that the join below can finish.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestHttpsServer::url(const std::string& path) const {
  return "https://" + host_ + ":" + std::to_string(port_) + path;
}

}  // namespace talvex::test
