/*
 * Runs the HTTPS client against local servers and checks replies, streaming, redirects,
 * certificate trust, and how failures are told apart. HttpsClientTest uses a TLS server with a
 * test CA, while the HttpsClientFaults tests use plain http on loopback, mostly with a raw
 * responder that controls each byte sent. Handlers are registered before a server starts, and its
 * address is used after that. Two further tests check the compiled root certificates and the
 * loading of libcurl by name. Throughout, Transport means that no usable reply began, Body that it
 * broke off after its head, and Status that a full reply came with code 400 or above.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/net/curl_library.h"
#include "core/net/https_client.h"
#include "core/net/trust_roots.h"
#include "core/runtime/fs.h"
#include "tests/support/raw_http_responder.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_tls.h"

using namespace talvex;
using namespace std::chrono_literals;

namespace {

// One HTTPS server with a test CA, and clients that trust it.
class HttpsClientTest : public ::testing::Test {
 protected:
  // Declared before server, which is built from it, as members are constructed in this order.
  test::TestCertificates certs;
  test::TestHttpServer server{certs};

  // Overwrites the trust roots and connect time-out of the options passed in; a test that needs
  // other roots builds its HttpsClient itself.
  HttpsClient client(HttpsClientOptions options = {}) const {
    options.trust_roots_pem = certs.ca_pem();
    options.connect_timeout = 10s;
    return HttpsClient(std::move(options));
  }
  std::string url(const std::string& path) const { return server.base() + path; }
};

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// A client for the raw responder's plain-http loopback server.
HttpsClient loopback_client(std::chrono::milliseconds read_timeout = 0ms,
                            std::chrono::milliseconds total_timeout = 0ms) {
  HttpsClientOptions o;
  // Without this the client refuses the responder's address, since it is not https.
  o.allow_loopback_http = true;
  o.read_timeout = read_timeout;
  o.total_timeout = total_timeout;
  return HttpsClient(o);
}

}  // namespace

// The compiled roots are Debian's Mozilla set and nothing else: the build machine's merged store also
// holds any authority an administrator added to it.
TEST(TrustRoots, CompiledBundleIsTheMozillaSetAlone) {
  const std::string_view pem = compiled_trust_roots_pem();
  // length stops at the first NUL, so equal sizes show that there is none inside and that one
  // follows the last byte.
  EXPECT_EQ(pem.size(), std::char_traits<char>::length(pem.data())) << "no NUL inside the bundle";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla"))
    if (e.path().extension() == ".crt") files.push_back(e.path());
  // The directory is listed in no particular order, while the comparison below is byte for byte,
  // so the files have to be in name order.
  std::sort(files.begin(), files.end());
  std::string expected;
  for (const auto& f : files) {
    // A file that cannot be read adds just a newline, which makes the comparison fail and does not
    // go unnoticed.
    std::string cert = read_file(f).value_or("");
    // Keeps the END line of one certificate from running into the BEGIN line of the next.
    if (!cert.ends_with('\n')) cert += '\n';
    expected += cert;
  }
  // Guards against an empty or nearly empty directory, where the other checks would say little.
  EXPECT_GT(files.size(), 100u);
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the whole bundle
  // twice.
  EXPECT_TRUE(pem == expected) << pem.size() << " bytes compiled, " << expected.size() << " in the Mozilla set";
  // Every root parses as a certificate, and there are as many as the set has files.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::size_t count = 0;
  // Returns null at the end of the data and also at a certificate it cannot parse, so a broken one
  // ends the loop early and leaves the count short. The caller owns each certificate returned.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++count;
    X509_free(cert);
  }
  BIO_free(bio);
  EXPECT_EQ(count, files.size());
}

TEST_F(HttpsClientTest, PostSendsHeadersAndBodyAndReadsTheReply) {
  // Filled on the server's side by the handler before it replies, and read here after send has
  // returned.
  std::string seen_body, seen_type, seen_auth, seen_method;
  server.server().Post("/api/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = req.body;
    seen_type = req.get_header_value("Content-Type");
    seen_auth = req.get_header_value("Authorization");
    seen_method = req.method;
    res.set_header("X-Reply", "yes");
    res.status = 201;
    res.set_content(R"({"id":"lq-abcd1234"})", "application/json");
  });
  server.start();

  HttpRequest req;
  req.method = "POST";
  req.url = url("/api/echo");
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer secret-token"}};
  req.body = R"({"email":"a@b.c"})";
  auto reply = client().send(req);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->head.status, 201);
  EXPECT_EQ(reply->body, R"({"id":"lq-abcd1234"})");
  // The server sets X-Reply, so this lookup also shows that header names are matched without
  // regard to case.
  EXPECT_EQ(reply->head.header("x-reply"), "yes");
  // The JSON text above is 20 bytes long.
  EXPECT_EQ(reply->head.content_length, 20u);
  EXPECT_EQ(seen_method, "POST");
  EXPECT_EQ(seen_body, R"({"email":"a@b.c"})");
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_EQ(seen_auth, "Bearer secret-token");
}

TEST_F(HttpsClientTest, ErrorStatusKeepsCodeAndBody) {
  server.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // The status is taken from the path, so one handler serves all codes below.
    res.status = std::stoi(req.matches[1]);
    res.set_content(R"({"error":"devices"})", "application/json");
  });
  server.start();

  // 400 is the lowest status treated as an error. The body must survive, since the caller finds
  // the server's reason in it.
  for (int code : {400, 404, 409, 500, 599}) {
    auto reply = client().send(get(url("/status/" + std::to_string(code))));
    ASSERT_FALSE(reply.has_value()) << code;
    EXPECT_EQ(reply.error().failure, HttpFailure::Status) << code;
    EXPECT_EQ(reply.error().status, code);
    EXPECT_EQ(reply.error().body, R"({"error":"devices"})");
    EXPECT_EQ(reply.error().message, "HTTP " + std::to_string(code));
  }
  // Below 400 is a reply like any other.
  auto ok = client().send(get(url("/status/204")));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->head.status, 204);
}

TEST_F(HttpsClientTest, StreamHandsTheHeadThenEveryBlock) {
  // 17 bytes more than a multiple of the 256 KiB block asked for below, so the transfer cannot end
  // on a full block. That would be twelve full blocks and a rest, but libcurl may hand over
  // smaller pieces, so the test asks just for more than one.
  const std::string body(3 * 1024 * 1024 + 17, 'x');
  server.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.start();

  std::optional<HttpResponseHead> head;
  std::string got;
  int blocks = 0;
  HttpBodySink sink;
  sink.on_head = [&](const HttpResponseHead& h) {
    // Nothing may have been delivered yet, which proves that the head comes before the first
    // block.
    EXPECT_TRUE(got.empty());
    head = h;
    // true lets the transfer go on; both callbacks can end it with false, as the end of this test
    // shows.
    return true;
  };
  sink.on_block = [&](std::span<const char> b) {
    got.append(b.data(), b.size());
    ++blocks;
    return true;
  };
  HttpsClientOptions o;
  o.receive_block = 256 * 1024;
  auto result = client(o).stream(get(url("/file")), sink);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->content_length, body.size());
  EXPECT_EQ(got, body);
  EXPECT_GT(blocks, 1);

  // Range is passed through; the server answers 206 with the tail.
  HttpRequest ranged = get(url("/file"));
  ranged.headers = {{"Range", "bytes=1000-"}};
  // The sink appends and on_head expects got to be empty, so it is cleared before each further
  // transfer.
  got.clear();
  result = client(o).stream(ranged, sink);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 206);
  // The range is open-ended from offset 1000, so the first 1000 bytes are missing and the rest is
  // complete.
  EXPECT_EQ(got, body.substr(1000));

  // A receiver that declines stops the transfer at once.
  got.clear();
  // Declining is reported as Stopped, which lets a caller tell its own cancelling from a network
  // fault.
  sink.on_block = [&](std::span<const char>) { return false; };
  result = client(o).stream(get(url("/file")), sink);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().failure, HttpFailure::Stopped);
  got.clear();
  // on_head is asked first, so on_block, which still declines, plays no part in this result.
  sink.on_head = [&](const HttpResponseHead&) { return false; };
  result = client(o).stream(get(url("/file")), sink);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().failure, HttpFailure::Stopped);
}

TEST_F(HttpsClientTest, RedirectsAreFollowedUpToFiveAndOnlyToHttps) {
  // /hop/n redirects to n - 1 and 0 answers, so n is the number of redirects needed: /hop/5 takes
  // five and /hop/6 one too many.
  server.server().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1));
    }
  });
  // Atomic because the plain server's handler does not run on the test's thread.
  std::atomic<int> plain_hits{0};
  test::TestHttpServer plain;
  plain.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_hits;
    res.set_content("plain", "text/plain");
  });
  plain.start();
  server.server().Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.base() + "/");
  });
  server.start();

  auto five = client().send(get(url("/hop/5")));
  ASSERT_TRUE(five.has_value()) << five.error().message;
  EXPECT_EQ(five->body, "arrived");
  // The head carries the address that answered in the end, not the one requested.
  EXPECT_EQ(five->head.url, url("/hop/0"));

  auto six = client().send(get(url("/hop/6")));
  ASSERT_FALSE(six.has_value());
  // Running out of redirects is a Transport failure and not a Status one, although the last reply
  // was a 3xx.
  EXPECT_EQ(six.error().failure, HttpFailure::Transport);

  // Even a client that may reach loopback http directly is never redirected to it.
  HttpsClientOptions o;
  o.allow_loopback_http = true;
  auto down = client(o).send(get(url("/to-plain")));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().failure, HttpFailure::Transport);
  // The plain server saw no request, so the redirect was refused before it was followed and not
  // after.
  EXPECT_EQ(plain_hits.load(), 0);
}

TEST_F(HttpsClientTest, UntrustedCertificatesAndPlainHttpAreRefused) {
  server.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();

  // The compiled roots do not know the test CA, and neither does another test CA.
  test::TestCertificates other;
  // Each client must fail during the TLS handshake, before any HTTP status exists, hence
  // Transport.
  for (const std::string& roots : {std::string(), other.ca_pem()}) {
    HttpsClientOptions o;
    o.trust_roots_pem = roots;
    auto reply = HttpsClient(o).send(get(url("/")));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().failure, HttpFailure::Transport);
    EXPECT_FALSE(reply.error().message.empty());
  }

  test::TestHttpServer plain;
  plain.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  plain.start();
  // A client with default options, to show that plain http is off unless it is asked for.
  auto refused = HttpsClient().send(get(plain.base() + "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().failure, HttpFailure::Transport);
  // Plain http is for loopback tests only, and only when the client is built for it.
  auto allowed = loopback_client().send(get(plain.base() + "/"));
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(allowed->body, "ok");
  HttpsClientOptions o;
  o.allow_loopback_http = true;
  auto elsewhere = HttpsClient(o).send(get("http://192.0.2.1/"));
  ASSERT_FALSE(elsewhere.has_value());
  // This exact text is the client's own address check, which tells a refusal from an attempt to
  // connect that merely failed.
  EXPECT_EQ(elsewhere.error().message, "only https addresses are allowed");
}

// The library behind the client is opened by name when the first request needs it; a library that
// is missing or is not libcurl is an error naming why, never a crash.
TEST(CurlLibrary, OpensLibcurlAndNamesWhatIsWrongWithAnyOtherFile) {
  auto curl = open_curl_library(kCurlLibraryFile);
  ASSERT_TRUE(curl) << curl.error().full();
  // Two of the loaded functions stand for the table, to show that it was filled in.
  EXPECT_NE((*curl)->easy_setopt, nullptr);
  EXPECT_NE((*curl)->free, nullptr);

  struct Case {
    const char* file;
    std::string message;
  };
  // The first file does not exist. The second is a real library that opens but has no libcurl
  // functions, so the loader must name the first one it misses. Just the start is compared, since
  // the system's own wording may follow.
  for (const Case& c : {Case{"libtalvex-no-such-library.so.9", "cannot open the HTTPS library: libtalvex-no-such-library.so.9"},
                        Case{"libz.so.1", "the HTTPS library lacks curl_global_init"}}) {
    auto lib = open_curl_library(c.file);
    ASSERT_FALSE(lib) << c.file;
    EXPECT_TRUE(lib.error().full().starts_with(c.message)) << lib.error().full();
  }
}

TEST(HttpsClientFaults, ConnectionRefusedIsATransportFailure) {
  // A socket bound but not listening holds the port, so every connection to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind picks a free one; getsockname then reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port comes back in network byte order and has to be converted before it goes into the
  // address.
  const int port = ntohs(addr.sin_port);
  auto reply = loopback_client().send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().failure, HttpFailure::Transport);
  EXPECT_EQ(reply.error().cause, NetCause::ConnectionLost);
  ::close(fd);
}

// Faults during a reply, each made byte by byte by the raw responder.
TEST(HttpsClientFaults, BrokenRepliesAreToldApart) {
  struct Case {
    const char* name;
    std::function<void(test::RawConnection&)> respond;
    HttpFailure failure;
    NetCause cause;
  };
  // Announces 100000 bytes while the cases send 5000, so every body begun here is left incomplete.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  // The failure depends on whether the head had arrived, the cause on how the connection ended. An
  // orderly close in the middle of the body is Truncated, a reset ConnectionLost, and silence
  // TimedOut.
  const std::vector<Case> cases = {
      {"silent before the reply",
       [](test::RawConnection& c) { c.hold(); }, HttpFailure::Transport, NetCause::TimedOut},
      {"stall mid-body",
       [&](test::RawConnection& c) {
         c.send(head + std::string(5000, 'a'));
         c.hold();
       },
       HttpFailure::Body, NetCause::TimedOut},
      {"closed mid-body",
       [&](test::RawConnection& c) { c.send(head + std::string(5000, 'a')); }, HttpFailure::Body,
       NetCause::Truncated},
      {"reset mid-body",
       [&](test::RawConnection& c) {
         c.send(head + std::string(5000, 'a'));
         c.reset();
       },
       HttpFailure::Body, NetCause::ConnectionLost},
      {"closed before the reply", [](test::RawConnection&) {}, HttpFailure::Transport, NetCause::ConnectionLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawHttpResponder responder(c.respond);
    std::string got;
    // on_head is left unset, which the client has to accept.
    HttpBodySink sink;
    sink.on_block = [&](std::span<const char> b) {
      got.append(b.data(), b.size());
      return true;
    };
    // The two silent cases end through this read time-out; without it they would wait on a peer
    // that sends nothing more.
    auto reply = loopback_client(1500ms).stream(get(responder.base() + "/model"), sink);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().failure, c.failure);
    EXPECT_EQ(reply.error().cause, c.cause);
    EXPECT_FALSE(reply.error().message.empty());
    if (c.failure == HttpFailure::Body) {
      // What came before the fault has still reached the sink, so a caller must be ready to keep
      // or discard a partial body.
      EXPECT_EQ(got.size(), 5000u);
    }
  }
}

TEST(HttpsClientFaults, ReadTimeOutCountsFromTheLastByteAndTotalTimeOutFromTheStart) {
  // A trickle of one byte every 300 ms never trips a read time-out of 1.5 s...
  std::atomic<bool> stop{false};
  test::RawHttpResponder trickle([&](test::RawConnection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n");
    // Twelve gaps of 300 ms make about 3.6 s in total, well past the 1.5 s read time-out, though
    // no single gap comes near it.
    for (int i = 0; i < 12 && !stop; ++i) {
      std::this_thread::sleep_for(300ms);
      // A failed send means the client has gone, so the responder stops.
      if (!c.send("b")) return;
    }
  });
  auto whole = loopback_client(1500ms).send(get(trickle.base() + "/"));
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(whole->body, std::string(12, 'b'));

  // ...but an overall time-out ends it, as a body failure since the reply had begun.
  auto cut = loopback_client(0ms, 1000ms).send(get(trickle.base() + "/"));
  // Lets the responder leave its loop at the next byte and not wait out the remaining ones.
  stop = true;
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().failure, HttpFailure::Body);
  EXPECT_EQ(cut.error().cause, NetCause::TimedOut);
}

TEST(HttpsClientFaults, OversizedBodyInMemoryIsRefused) {
  test::RawHttpResponder big([](test::RawConnection& c) {
    // No Content-Length, so the client cannot refuse the reply by its head and has to count the
    // bytes as they arrive.
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    const std::string block(1 << 20, 'z');
    // The division rounds down, and two blocks of 1 MiB more take the total past kMaxBody in any
    // case.
    for (size_t i = 0; i < HttpsClient::kMaxBody / block.size() + 2; ++i) {
      if (!c.send(block)) return;
    }
  });
  auto reply = loopback_client().send(get(big.base() + "/"));
  ASSERT_FALSE(reply.has_value());
  // The head was fine and the limit was passed later, so this counts as a Body failure.
  EXPECT_EQ(reply.error().failure, HttpFailure::Body);
}
