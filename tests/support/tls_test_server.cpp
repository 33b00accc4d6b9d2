/*
 * Makes a throwaway certificate authority with OpenSSL and runs an HTTPS server on loopback with a
 * certificate it signed. TestCa writes the server's certificate and key to files, which
 * TlsTestServer loads, and keeps the CA's PEM in memory for clients to trust. The server answers
 * on its own thread: each request is recorded and then passed to the current handler. One mutex
 * guards both the record and the handler, so a test can change the reply or read the requests
 * while the server runs.
 */
#include "tests/support/tls_test_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace talvex::test {
namespace {

// The caller owns the key and frees it.
EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("cannot make a test key");
  return key;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied before BIO_free.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and loads without a password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context must be set up before the extension is built from text. X509_add_ext stores a
  // copy, so ext is freed here.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is its own issuer and becomes a CA; with one it becomes a
// server certificate for 127.0.0.1. The caller owns the result.
X509* new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that has extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until a day from now, so a slightly different clock does no harm.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (!issuer) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

}  // namespace

TestCa::TestCa() {
  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "talvex test CA", nullptr, nullptr, 1);
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, "127.0.0.1", ca, ca_key, 2);
  ca_pem_ = pem_of(ca);
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // server opens it.
  std::ofstream(cert_file()) << pem_of(cert);
  std::ofstream(key_file()) << pem_of(key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
}

const TestCa& shared_test_ca() {
  static const TestCa ca;
  return ca;
}

TlsTestServer::TlsTestServer(const TestCa& ca)
    : server_(std::make_unique<httplib::SSLServer>(ca.cert_file().c_str(), ca.key_file().c_str())) {
  // Set before the server listens, so no request meets an empty handler.
  set_reply(200, R"({"id":"lq-abcd1234"})");
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      SeenRequest seen{req.method, req.path, req.get_header_value("Content-Type"), req.body, {}};
      for (const auto& [k, v] : req.headers) seen.headers.emplace_back(k, v);
      seen_.push_back(std::move(seen));
      // The handler is copied under the lock and called outside it. It may therefore call
      // set_handler() or requests() itself, and a slow one does not hold up the test.
      h = handler_;
    }
    h(req, res);
  };
  server_->Post(".*", handle);
  server_->Get(".*", handle);
  // Binding before the thread starts means port_ is known when the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the test server");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  if (!wait_until([this] { return server_->is_running(); })) throw std::runtime_error("test server did not start");
}

TlsTestServer::~TlsTestServer() {
  // stop() makes listen_after_bind() return; the join then keeps the members alive until the
  // thread is done with them.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TlsTestServer::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsTestServer::set_handler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void TlsTestServer::set_reply(int status, std::string body, std::string content_type) {
  // Captured by value, as the handler outlives this call.
  set_handler([status, body, content_type](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type.c_str());
  });
}

std::vector<SeenRequest> TlsTestServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays 0, so the kernel picks a free one and getsockname reports it.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);  // bound but never listening: nothing answers there
  return port;
}

}  // namespace talvex::test
