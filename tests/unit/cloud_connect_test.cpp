// Our WebSocket client and the cloud connection against real servers on the loopback interface.
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "core/cloud/cloud_connect.h"
#include "tests/support/test_util.h"
#include "tests/support/ws_server.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
using test::WsPeer;
using test::WsServer;

// Drives the WebSocket client as a caller would: each networked test starts a server on loopback,
// connects to its port and compares what arrives with what the server sent. WsServer speaks the
// protocol through a real implementation, while RawListener hands over the bare socket, so a test
// can send answers and frames no proper server would. Handlers run beside the test and report
// through captured variables, which are therefore atomic, guarded by a mutex or read only after a
// reply proves them set. Those variables are declared before the server and the client after it,
// so the client is destroyed first and its connection ends before the server is torn down.
Result<net::WebSocket> connect_url(const std::string& url, std::string_view roots = {},
                                   std::chrono::nanoseconds timeout = 5s) {
  auto req = net::parse_request_url(url);
  // A URL that does not parse comes back as the same kind of error as a failed connection, so the
  // tests can check both in one way.
  if (!req) return std::unexpected(req.error());
  return cloud_connect(*req, timeout, roots);
}

// Reads until a message that is not a ping arrives, over as many 15 ms reads as it takes.
std::expected<net::WsMessage, net::WsError> read_message(net::WebSocket& ws, std::chrono::seconds limit = 20s) {
  // The limit covers the whole wait, not one read. It is looked at only after a read has come back
  // empty, so at least one read is made whatever the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto m = ws.read();
    // Any message ends the loop, a ping included, and the fragments test counts on receiving its
    // ping here. Errors other than WouldBlock end it too. Once the limit has passed, the last
    // WouldBlock is returned as it is, so a caller sees a timeout as a failed read.
    if (m || m.error().kind != net::WsErrorKind::WouldBlock || std::chrono::steady_clock::now() > until) return m;
  }
}

// A private authority and a server certificate it signed for every loopback name and address the
// tests dial. Clients trust it only when they are given its root_pem().
struct Tls {
  test::TestCa ca;
  // Built from ca, so it must stay declared after it: members are initialised in declaration
  // order.
  test::TestCert cert = ca.issue({"localhost"}, {"127.0.0.1", "::1"});
};

// A try gets the time left until the deadline, but no less than 100 ms. Otherwise one slow address
// would leave the later ones with a zero or negative timeout and no real chance to connect.
TEST(CloudConnect, ConnectDeadlineGivesEveryTryAtLeastTheFloor) {
  // All times are offsets from this fixed point and no real clock is read, so the results can be
  // compared exactly.
  const Instant t0{};
  struct Case {
    const char* name;
    std::chrono::nanoseconds before_deadline;  // negative: past it
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"plenty left", 4s, 4s},
      {"just above the floor", 101ms, 101ms},
      {"exactly the floor", 100ms, 100ms},
      {"20 ms left", 20ms, 100ms},
      {"deadline passed", -3s, 100ms},
  };
  // The current time is worked back from the deadline at t0 + 10 s. With 20 ms left it is t0 +
  // 9.98 s and the floor lifts the answer to 100 ms; with -3 s it is t0 + 13 s, past the deadline,
  // and the answer is still 100 ms.
  for (const auto& c : cases)
    EXPECT_EQ(net::connect_try_timeout(t0 + 10s, t0 + 10s - c.before_deadline), c.want) << c.name;

  // Two addresses, the first eats the whole 5 s: the second still gets its 100 ms try.
  Instant now = t0;
  std::vector<std::chrono::nanoseconds> given;
  std::vector<net::SocketAddress> two(2);
  // The clock and the connect step are both passed in, so no socket is opened. The first try is
  // given 5 s and moves the clock to t0 + 5 s; nothing is left for the second, which gets the
  // floor of 100 ms.
  auto r = net::connect_each(two, t0 + 5s, [&] { return now; },
                             [&](const net::SocketAddress&, std::chrono::nanoseconds t) -> Result<int> {
                               given.push_back(t);
                               now += 5s;
                               return fail(given.size() == 1 ? "first refused" : "second refused");
                             });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "second refused");  // the last try's error
  EXPECT_EQ(given, (std::vector<std::chrono::nanoseconds>{5s, 100ms}));
}

// Every URL here must fail, and the text of the error tells how far it got. Only the well-formed
// wss URL reaches name resolution; the others are turned away by their scheme, a missing host or
// the loopback rule. The scheme is compared with its case, so WSS is refused.
TEST(CloudConnect, UrlsAreCheckedBeforeAnyResolution) {
  struct Case {
    const char* url;
    const char* want;
  };
  // A host that would fail to resolve shows that nothing was resolved.
  const Case cases[] = {
      {"http://nowhere.invalid/v1/stream", "cloud URL must be ws:// or wss://"},
      {"https://nowhere.invalid/v1/stream", "cloud URL must be ws:// or wss://"},
      {"WSS://nowhere.invalid/v1/stream", "cloud URL must be ws:// or wss://"},
      {"nowhere.invalid/v1/stream", "cloud URL must be ws:// or wss://"},
      {"wss:///v1/stream", "cloud URL without host"},
      {"wss://nowhere.invalid/v1/stream", "resolve nowhere.invalid"},
      // The token would travel in clear: plain ws only over the loopback interface.
      {"ws://nowhere.invalid/v1/stream", "plain ws:// only to a loopback address"},
      {"ws://10.1.2.3:9/v1/stream", "plain ws:// only to a loopback address"},
      {"ws://[::ffff:10.1.2.3]:9/v1/stream", "plain ws:// only to a loopback address"},
      {"ws://[2001:db8::1]:9/v1/stream", "plain ws:// only to a loopback address"},
      {"ws://127.0.0.1.nowhere.invalid/v1/stream", "plain ws:// only to a loopback address"},
  };
  for (const auto& c : cases) {
    auto r = connect_url(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message, c.want) << c.url;
  }
  // The message alone names the step that failed; full() appends the cause after a colon. The
  // cause comes from the resolver and differs between systems, so only the start is compared.
  auto r = connect_url("wss://nowhere.invalid/v1/stream");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("resolve nowhere.invalid: ")) << r.error().full();
  // A space inside the host already fails in the parser, before any connection code is reached.
  EXPECT_FALSE(net::parse_request_url("wss://exa mple/v1"));
}

// Splitting never fails: a suffix that is not a usable port stays part of the host. 99999 does not
// fit in 16 bits, so "cloud.example:99999" comes back whole and without a port, as does a name
// ending in a bare colon. Brackets around an IPv6 address are removed, doubled ones too.
TEST(CloudConnect, AuthoritiesSplitIntoHostAndPort) {
  struct Case {
    const char* authority;
    const char* host;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"cloud.example", "cloud.example", std::nullopt},
      {"cloud.example:8443", "cloud.example", 8443},
      {"[::1]:9000", "::1", 9000},
      {"[::1]", "::1", std::nullopt},
      {"[[::1]]", "::1", std::nullopt},
      {"cloud.example:99999", "cloud.example:99999", std::nullopt},
      {"cloud.example:", "cloud.example:", std::nullopt},
  };
  for (const auto& c : cases) {
    auto hp = net::split_authority(c.authority);
    EXPECT_EQ(hp.host, c.host) << c.authority;
    EXPECT_EQ(hp.port, c.port) << c.authority;
  }
}

// Plain and TLS, explicit and default ports, IPv4 and IPv6: the server sees the upgrade for our path
// and a text message goes both ways.
TEST(CloudConnect, SchemesPortsAndAddressesReachTheServer) {
  Tls tls;
  struct Case {
    const char* name;
    bool wss;
    const char* bind;
    std::uint16_t fixed_port;  // 0: any
    std::string url_host;      // with "{port}" filled in
  };
  const Case cases[] = {
      {"ws with a port", false, "127.0.0.1", 0, "127.0.0.1:{port}"},
      {"ws by name", false, "127.0.0.1", 0, "localhost:{port}"},
      {"wss with a port", true, "127.0.0.1", 0, "127.0.0.1:{port}"},
      {"wss by name", true, "127.0.0.1", 0, "localhost:{port}"},
      {"ws over IPv6", false, "::1", 0, "[::1]:{port}"},
      {"wss over IPv6", true, "::1", 0, "[::1]:{port}"},
      {"wss without a port is 443", true, "127.0.0.1", 443, "127.0.0.1"},
      {"ws without a port is 80", false, "127.0.0.1", 80, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set by the handler before it echoes, so it holds the request target once the client has read
    // the echo.
    std::string seen_target;
    std::unique_ptr<WsServer> server;
    try {
      // The constructor throws when it cannot listen on the wanted address and port, which is why
      // the creation sits in a try block and the server is held by pointer.
      server = std::make_unique<WsServer>(
          [&](WsPeer& p) {
            seen_target = p.target;
            if (auto f = p.read()) p.send_text("echo:" + f->data);
            p.drain();
          },
          c.wss ? std::optional(tls.cert) : std::nullopt, c.bind, c.fixed_port);
    } catch (const std::exception& e) {
      // Fixed ports may be taken on a shared machine, and a container may have no IPv6 loopback.
      if (c.fixed_port != 0 || std::string(c.bind) == "::1") {
        std::fprintf(stderr, "skipped %s: %s\n", c.name, e.what());
        continue;
      }
      throw;
    }
    std::string host = c.url_host;
    // The port is known only once the server is listening, so it is filled in here. The two cases
    // for default ports have no placeholder and their URLs stay without a port.
    if (auto p = host.find("{port}"); p != std::string::npos) host.replace(p, 6, std::to_string(server->port()));
    const std::string url = std::string(c.wss ? "wss://" : "ws://") + host + "/v1/stream?x=1";
    auto ws = connect_url(url, tls.ca.root_pem());
    ASSERT_TRUE(ws) << url << ": " << ws.error().full();
    ASSERT_TRUE(ws->send_text("hi"));
    auto m = read_message(*ws);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->kind, net::WsKind::Text);
    EXPECT_EQ(m->data, "echo:hi");
    EXPECT_EQ(seen_target, "/v1/stream?x=1");
  }
}

// Each case breaks one condition only. In the first two the certificate names the right host but
// its root is not among those given; in the last two the root is trusted but the certificate was
// issued for other.example and 10.9.8.7. The last case shows that an address in the URL is checked
// against the certificate just as a name is.
TEST(CloudConnect, CertificatesAreAlwaysChecked) {
  Tls tls;
  test::TestCa stranger("Someone Else's CA");
  const test::TestCert wrong_host = tls.ca.issue({"other.example"}, {"10.9.8.7"});
  struct Case {
    const char* name;
    test::TestCert cert;
    std::string roots;
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"untrusted root", tls.cert, stranger.root_pem(), "127.0.0.1", "certificate verify failed"},
      {"no roots at all", tls.cert, "", "127.0.0.1", "certificate verify failed"},
      {"wrong name", wrong_host, tls.ca.root_pem(), "localhost", "certificate verify failed"},
      {"wrong address", wrong_host, tls.ca.root_pem(), "127.0.0.1", "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server([](WsPeer& p) { p.drain(); }, c.cert);
    auto ws = connect_url("wss://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/v1/stream", c.roots);
    ASSERT_FALSE(ws);
    // The reason is searched for in full(), because it comes from the TLS library and is wrapped
    // in further text.
    EXPECT_NE(ws.error().full().find(c.want), std::string::npos) << ws.error().full();
  }
}

TEST(CloudConnect, AnUpgradeNeverAnsweredInterruptsTheHandshake) {
  Tls tls;
  for (bool with_tls : {false, true}) {
    SCOPED_TRACE(with_tls ? "tls" : "plain");
    // The listener accepts and then stays silent with the socket open, so the client can end only
    // through its own timeout. A closed socket would give a different error.
    test::RawListener silent([](int fd) { test::hold_open(fd); }, with_tls ? std::optional(tls.cert) : std::nullopt);
    const std::string url = std::string(with_tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(silent.port()) + "/v1/stream";
    // The default timeout of 5 s is cut to 300 ms; waiting it out is the point of the test, and
    // the loop does so twice.
    auto ws = connect_url(url, tls.ca.root_pem(), 300ms);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().full(), "Interrupted handshake (WouldBlock)");
  }
}

// Answers to the upgrade as a server might give them; "@@" stands for the right accept key. An
// empty want means the connection opens.
TEST(CloudConnect, UpgradeAnswersAreCheckedAsTheProtocolSays) {
  struct Case {
    const char* name;
    std::string answer;
    const char* want;
  };
  // The parts of a correct answer. Each case swaps, drops or repeats one of them, so the expected
  // error can come only from that change.
  const std::string upgrade = "Upgrade: websocket\r\n";
  const std::string connection = "Connection: Upgrade\r\n";
  const std::string accept = "Sec-WebSocket-Accept: @@\r\n";
  const std::string ok_101 = "HTTP/1.1 101 Switching Protocols\r\n";
  const Case cases[] = {
      {"proper answer", ok_101 + upgrade + connection + accept + "\r\n", ""},
      {"no reason phrase", "HTTP/1.1 101\r\n" + upgrade + connection + accept + "\r\n", ""},
      {"connection token in a list, any case", ok_101 + upgrade + "Connection: keep-alive ,UPGRADE\r\n" + accept + "\r\n", ""},
      {"connection token in a second field", ok_101 + upgrade + "Connection: keep-alive\r\nConnection: upgrade\r\n" + accept + "\r\n", ""},
      {"refused upgrade", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "HTTP error: 403"},
      {"status 1010", "HTTP/1.1 1010 Switching Protocols\r\n" + upgrade + connection + accept + "\r\n", "HTTP error: 1010"},
      {"status 101x", "HTTP/1.1 101x\r\n" + upgrade + connection + accept + "\r\n", "HTTP error: 101x"},
      {"connection: upgraded", ok_101 + upgrade + "Connection: upgraded\r\n" + accept + "\r\n",
       "missing \"Connection: upgrade\" in the handshake answer"},
      {"connection: no-upgrade", ok_101 + upgrade + "Connection: no-upgrade, close\r\n" + accept + "\r\n",
       "missing \"Connection: upgrade\" in the handshake answer"},
      {"wrong accept key", ok_101 + upgrade + connection + "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "key mismatch in Sec-WebSocket-Accept"},
      {"wrong accept key, then the right one",
       ok_101 + upgrade + connection + "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n" + accept + "\r\n",
       "repeated Sec-WebSocket-Accept in the handshake answer"},
      {"the right accept key twice", ok_101 + upgrade + connection + accept + accept + "\r\n",
       "repeated Sec-WebSocket-Accept in the handshake answer"},
      {"upgrade to websocket, any case", ok_101 + "Upgrade: WebSocket\r\n" + connection + accept + "\r\n", ""},
      {"upgrade to something else", ok_101 + "Upgrade: h2c\r\n" + connection + accept + "\r\n",
       "missing \"Upgrade: websocket\" in the handshake answer"},
      {"a second upgrade field", ok_101 + upgrade + "Upgrade: h2c\r\n" + connection + accept + "\r\n",
       "missing \"Upgrade: websocket\" in the handshake answer"},
      {"websocket as the second upgrade field", ok_101 + "Upgrade: h2c\r\n" + upgrade + connection + accept + "\r\n",
       "missing \"Upgrade: websocket\" in the handshake answer"},
      {"no accept key", ok_101 + upgrade + connection + "\r\n", "missing Sec-WebSocket-Accept in the handshake answer"},
      {"closed mid-answer", "HTTP/1.1 101 Swi", "connection closed during the handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawListener server([&](int fd) {
      char buf[4096];
      std::string got;
      // The request may arrive in pieces, so it is gathered until the blank line that ends the
      // headers. Answering earlier could mean looking for a key that has not arrived yet.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<std::size_t>(n));
      }
      const std::string tag = "Sec-WebSocket-Key: ";
      const auto at = got.find(tag) + tag.size();
      // The accept value is derived from this request's key, which differs for each connection, so
      // the cases hold a placeholder instead of a fixed value.
      const std::string key_accept = net::websocket_accept_key(got.substr(at, got.find("\r\n", at) - at));
      std::string answer = c.answer;
      // The search starts again from the front after each replacement, since one case holds the
      // placeholder twice. It ends because the inserted value is base64, which has no "@".
      for (auto p = answer.find("@@"); p != std::string::npos; p = answer.find("@@"))
        answer.replace(p, 2, key_accept);
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      // Only the sending side was shut down, so the client sees the end of the stream right after
      // the answer, as the case cut off mid-answer needs. Holding the socket open keeps a reset
      // from overtaking bytes the client has yet to read.
      test::hold_open(fd);
    });
    auto ws = connect_url("ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/stream");
    if (*c.want == '\0') {
      EXPECT_TRUE(ws) << ws.error().full();
    } else {
      ASSERT_FALSE(ws);
      EXPECT_EQ(ws.error().full(), c.want);
    }
  }
  EXPECT_EQ(net::websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // the RFC's example
}

TEST(CloudConnect, AnIdleReadReturnsAndTheStreamStaysUsable) {
  // Holds the message back until the first read has timed out. Without it the message could arrive
  // early and the idle read would not be idle.
  std::atomic<bool> send_now{false};
  WsServer server([&](WsPeer& p) {
    test::wait_until([&] { return send_now.load(); }, 30s);
    p.send_text("later");
    p.drain();
  });
  auto ws = connect_url("ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/stream");
  ASSERT_TRUE(ws) << ws.error().full();
  const auto t = std::chrono::steady_clock::now();
  auto idle = ws->read();
  const auto took = std::chrono::steady_clock::now() - t;
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().kind, net::WsErrorKind::WouldBlock);
  // The read waits about 15 ms; the lower bound leaves a millisecond for timer rounding and shows
  // that it really waited. The upper bound is wide so that a busy machine does not fail the test.
  EXPECT_GE(took, 14ms);
  EXPECT_LT(took, 10s);
  send_now = true;
  auto m = read_message(*ws);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->data, "later");
}

TEST(CloudConnect, FragmentsLargeMessagesPingsAndCloseFrames) {
  // 3 MiB, far more than one socket read returns, so the client has to put the frame together from
  // many reads.
  const std::string big(3u << 20, 'x');
  std::atomic<bool> pong{false}, answered{false};
  WsServer server([&](WsPeer& p) {
    p.send_fragments({"Hel", "lo, ", "wörld"});
    p.ping("are you there");
    p.send_binary(big);
    (void)p.read();  // the client's pong comes before this message
    // Stored before answered. The test waits for answered first, so the value it then reads for
    // pong is final.
    pong = p.pong_seen.load();
    p.close(4000, "going away now");
    answered = p.close_answered;
  });
  auto ws = connect_url("ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/stream");
  ASSERT_TRUE(ws) << ws.error().full();
  auto text = read_message(*ws);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(text->kind, net::WsKind::Text);
  EXPECT_EQ(text->data, "Hello, wörld");
  // The ping is handed to the caller as a message, in its place between the text and the binary
  // data. The test sends no pong itself; pong_seen shows that the client did.
  auto ping = read_message(*ws);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->kind, net::WsKind::Ping);
  EXPECT_EQ(ping->data, "are you there");
  auto bin = read_message(*ws);
  ASSERT_TRUE(bin) << bin.error().text;
  EXPECT_EQ(bin->kind, net::WsKind::Binary);
  EXPECT_EQ(bin->data.size(), big.size());
  EXPECT_EQ(bin->data, big);
  // This releases the server from its read, and only then does it send the close frame.
  ASSERT_TRUE(ws->send_text("after the ping"));
  auto close = read_message(*ws);
  ASSERT_TRUE(close) << close.error().text;
  EXPECT_EQ(close->kind, net::WsKind::Close);
  EXPECT_EQ(close->close_code, 4000);
  EXPECT_EQ(close->close_reason, "going away now");
  // Once a close has been delivered the stream is finished, and a further read fails with Closed
  // instead of waiting.
  auto after = ws->read();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, net::WsErrorKind::Closed);
  { auto dropped = std::move(*ws); }  // the server's teardown waits for the end of the connection
  EXPECT_TRUE(test::wait_until([&] { return answered.load(); }, 30s)) << "the close frame was not answered";
  EXPECT_TRUE(pong.load());
}

TEST(CloudConnect, MessagesOverTheLimitsAreRefused) {
  for (bool fragmented : {false, true}) {
    SCOPED_TRACE(fragmented ? "fragmented" : "one frame");
    std::atomic<bool> done{false};
    WsServer server([&](WsPeer& p) {
      // Both ways past a limit of 1000 bytes: a single frame of 2000, and two fragments of 600,
      // each within the limit, that add up to 1200. The second is caught only if the running total
      // of a message is checked.
      if (fragmented)
        p.send_fragments({std::string(600, 'a'), std::string(600, 'b')});
      else
        p.send_text(std::string(2000, 'a'));
      p.drain();
      done = true;
    });
    // The connection is built step by step because cloud_connect, as connect_url calls it, takes
    // no limits.
    auto addrs = net::resolve_host("127.0.0.1", server.port());
    ASSERT_TRUE(addrs && !addrs->empty());
    auto fd = net::tcp_connect(addrs->front(), 5s);
    ASSERT_TRUE(fd);
    auto url = net::parse_request_url("ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/stream");
    net::WsLimits limits{1000, 1000};
    auto ws = net::WebSocket::handshake(*fd, nullptr, "127.0.0.1", *url, 5s, 5s, limits);
    ASSERT_TRUE(ws) << ws.error().text;
    // Gives this stream the same short reads as the other tests; read_message can look at its own
    // limit only between reads.
    ASSERT_TRUE(ws->set_timeouts(15ms, 10s));
    auto m = read_message(*ws);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, net::WsErrorKind::Capacity) << m.error().text;
    { auto dropped = std::move(*ws); }
    // The server was told why (1009) and the connection ended.
    EXPECT_TRUE(test::wait_until([&] { return done.load(); }, 30s));
  }
}

}  // namespace
}  // namespace talvex

namespace talvex {
namespace {

// A server that completes the upgrade properly and then sends raw bytes no well-behaved server
// would: each must end the read with a protocol error, never a crash or a hang.
using test::raw_frame;

TEST(CloudConnect, PayloadLengthsAroundTheLengthFormsArriveWhole) {
  // 126 and 127 are both length codes and lengths: a 16-bit length of 127 was once read as the
  // code for a 64-bit length, beyond the frame's header.
  for (std::size_t n : {125u, 126u, 127u, 128u, 65535u}) {
    SCOPED_TRACE(n);
    const std::string payload(n, 'b');
    test::RawListener server([&](int fd) {
      // 0x82 is a complete binary frame and 0x81 a complete text frame. The second one shows that
      // the first consumed exactly its own bytes: a length misread by even one would make "next"
      // start in the wrong place.
      if (!test::raw_accept_upgrade(fd, raw_frame(0x82, payload) + raw_frame(0x81, "next"))) return;
      test::hold_open(fd);
    });
    auto ws = connect_url("ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/stream");
    ASSERT_TRUE(ws) << ws.error().full();
    auto m = read_message(*ws);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->kind, net::WsKind::Binary);
    EXPECT_EQ(m->data, payload);
    auto next = read_message(*ws);
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(next->data, "next");
  }
}

TEST(CloudConnect, BrokenFramesFromTheServerAreProtocolErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    net::WsErrorKind kind;
  };
  // A header without payload: 0x82, the code 127 for a 64-bit length, then eight bytes giving 2^63
  // - 1. The top bit is clear, so the form is legal and the frame is refused for its size, before
  // any payload arrives.
  const std::string huge_len("\x82\x7F\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10);
  // In the first byte 0x80 marks the last fragment, 0x40 is a reserved bit and the low four bits
  // are the opcode. So 0xC1 is text with a reserved bit, 0x09 a ping without the final mark, 0x83
  // an opcode with no meaning assigned. In the UTF-8 case 0xC3 calls for a continuation byte,
  // which 0x28 is not.
  const Case cases[] = {
      {"masked frame", raw_frame(0x81, "hi", true), net::WsErrorKind::Protocol},
      {"reserved bit", raw_frame(0xC1, "hi"), net::WsErrorKind::Protocol},
      {"continuation first", raw_frame(0x80, "hi"), net::WsErrorKind::Protocol},
      {"fragmented ping", raw_frame(0x09, "hi"), net::WsErrorKind::Protocol},
      {"ping over 125 bytes", raw_frame(0x89, std::string(126, 'p')), net::WsErrorKind::Protocol},
      {"unknown opcode", raw_frame(0x83, "hi"), net::WsErrorKind::Protocol},
      {"text not UTF-8", raw_frame(0x81, "\xC3\x28"), net::WsErrorKind::Protocol},
      {"close with one byte", raw_frame(0x88, "\x03"), net::WsErrorKind::Protocol},
      {"new message inside a fragmented one", raw_frame(0x01, "a") + raw_frame(0x81, "b"), net::WsErrorKind::Protocol},
      {"a length of 2^63", huge_len, net::WsErrorKind::Capacity},
      {"dropped without a close frame", "", net::WsErrorKind::Protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawListener server([&](int fd) {
      if (!test::raw_accept_upgrade(fd, c.bytes)) return;
      // Only this case drops the connection. The others keep it open, so their error must come
      // from the frame itself and not from the end of the stream.
      if (c.bytes.empty()) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      test::hold_open(fd);
    });
    auto ws = connect_url("ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/stream");
    ASSERT_TRUE(ws) << ws.error().full();
    auto m = read_message(*ws);
    ASSERT_FALSE(m) << "read a message of kind " << static_cast<int>(m->kind);
    EXPECT_EQ(m.error().kind, c.kind) << m.error().text;
    // A broken frame ends the stream for good: nothing after it can be read as a frame.
    auto again = ws->read();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, net::WsErrorKind::Closed);
  }
}

// The first frame the client sends after the upgrade, unmasked: opcode and payload. Client frames
// here are control frames, so the 7-bit length always holds the size.
struct ClientFrame {
  int opcode = -1;
  std::string payload;
};
// Gathers bytes until one whole masked frame is there, then returns it unmasked; bytes behind it
// are dropped. Gives nullopt when the client closes, the socket fails or 20 s pass without data.
std::optional<ClientFrame> read_client_frame(int fd) {
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buf[512];
  for (;;) {
    if (got.size() >= 2) {
      const std::size_t len = static_cast<unsigned char>(got[1]) & 0x7F;
      // Two header bytes and four mask bytes come before the payload, so a close with code and
      // "bye", 5 bytes, needs 11 in all. 126 and 127 announce longer length fields, which are not
      // decoded here; such a frame ends in nullopt.
      if (len < 126 && got.size() >= 6 + len) {
        ClientFrame f{static_cast<unsigned char>(got[0]) & 0x0F, got.substr(6, len)};
        // The mask sits in bytes 2 to 5 and repeats every four payload bytes: payload byte 5 is
        // combined with got[3].
        for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ got[2 + (i & 3)]);
        return f;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// The code as it travels in a close frame, high byte first: 1000 is 0x03E8 and gives the bytes 03
// E8.
std::string code_bytes(std::uint16_t code) { return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}; }

// Codes a server may close with are delivered and echoed; any other is a protocol error answered
// with 1002. 1005, 1006 and 1015 never travel in a frame; 1012-1014 are registered and accepted.
TEST(CloudConnect, CloseCodesFromTheServerAreChecked) {
  struct Case {
    std::uint16_t code;
    bool valid;
  };
  const Case cases[] = {
      {1000, true},  {1001, true},  {1002, true},  {1003, true},  {1007, true},  {1008, true},
      {1009, true},  {1010, true},  {1011, true},  {1012, true},  {1013, true},  {1014, true},
      {3000, true},  {3999, true},  {4000, true},  {4999, true},  {0, false},    {999, false},
      {1004, false}, {1005, false}, {1006, false}, {1015, false}, {1016, false}, {1100, false},
      {2000, false}, {2999, false}, {5000, false}, {65535, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::mutex mu;
    std::optional<ClientFrame> answer;
    bool answered = false;
    test::RawListener server([&](int fd) {
      if (!test::raw_accept_upgrade(fd, raw_frame(0x88, code_bytes(c.code) + "bye"))) return;
      auto f = read_client_frame(fd);
      {
        std::lock_guard lock(mu);
        answer = f;
        // Set even when no frame came, so the test fails at once on the missing answer instead of
        // waiting out its 30 s.
        answered = true;
      }
      test::hold_open(fd);
    });
    auto ws = connect_url("ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/stream");
    ASSERT_TRUE(ws) << ws.error().full();
    auto m = read_message(*ws);
    if (c.valid) {
      ASSERT_TRUE(m) << m.error().text;
      EXPECT_EQ(m->kind, net::WsKind::Close);
      EXPECT_EQ(m->close_code, c.code);
      EXPECT_EQ(m->close_reason, "bye");
    } else {
      ASSERT_FALSE(m) << "delivered as a close with code " << (m->close_code ? *m->close_code : -1);
      EXPECT_EQ(m.error().kind, net::WsErrorKind::Protocol) << m.error().text;
    }
    ASSERT_TRUE(test::wait_until([&] { std::lock_guard lock(mu); return answered; }, 30s));
    std::lock_guard lock(mu);
    ASSERT_TRUE(answer) << "the client sent no close frame";
    EXPECT_EQ(answer->opcode, 0x8);
    // The echo carries the code alone, without the server's "bye": 1000 is answered with 03 E8. A
    // refused code such as 1005 is answered with 1002, the bytes 03 EA.
    EXPECT_EQ(answer->payload, code_bytes(c.valid ? c.code : 1002));
    EXPECT_EQ(net::websocket_close_code_valid(c.code), c.valid);
  }
}

// What our own close frame carries: a code that may travel, and a reason cut to 123 bytes on a
// character boundary; a code that may not travel gives a close without code.
TEST(CloudConnect, OwnCloseFramesStayWithinTheProtocol) {
  const std::string ya = "\xD1\x8F";  // one Cyrillic letter, two bytes
  // A control frame holds at most 125 bytes and the code takes two, which leaves 123 for the
  // reason. With 61 two-byte letters, r123 is 1 + 122 bytes and fits exactly. r124 is 2 + 122; a
  // cut at 123 would split the last letter, so 122 bytes remain.
  std::string r123 = "a", r124 = "aa";
  for (int i = 0; i < 61; ++i) {
    r123 += ya;
    r124 += ya;
  }
  ASSERT_EQ(r123.size(), 123u);
  struct Case {
    const char* name;
    std::optional<std::uint16_t> code;
    std::string reason;
    std::string want;
  };
  // Without a code that may be sent the reason is dropped too, since a reason can only follow a
  // code. The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, the three bytes EF BF BD.
  const Case cases[] = {
      {"no code", std::nullopt, "ignored", ""},
      {"code and reason", 1000, "done", code_bytes(1000) + "done"},
      {"reason of 123 bytes kept whole", 4000, r123, code_bytes(4000) + r123},
      {"reason of 124 bytes cut before the last letter", 4000, r124, code_bytes(4000) + r124.substr(0, 122)},
      {"reason not UTF-8", 1000, "a\xFF", code_bytes(1000) + "a\xEF\xBF\xBD"},
      {"1005 is never sent", 1005, "x", ""},
      {"1006 is never sent", 1006, "x", ""},
      {"1015 is never sent", 1015, "x", ""},
      {"unassigned code", 2000, "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::optional<ClientFrame> got;
    bool done = false;
    test::RawListener server([&](int fd) {
      if (!test::raw_accept_upgrade(fd)) return;
      auto f = read_client_frame(fd);
      {
        std::lock_guard lock(mu);
        got = f;
        done = true;
      }
      test::hold_open(fd);
    });
    auto ws = connect_url("ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/stream");
    ASSERT_TRUE(ws) << ws.error().full();
    // The frame is sent by close() itself; the client makes no read here that could push it out.
    ASSERT_TRUE(ws->close(c.code, c.reason));
    ASSERT_TRUE(test::wait_until([&] { std::lock_guard lock(mu); return done; }, 30s));
    std::lock_guard lock(mu);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->opcode, 0x8);
    EXPECT_EQ(got->payload, c.want);
  }
}

// Beast, an independent implementation, takes our close frames as valid: a cut reason is still
// UTF-8, and a code that may not travel arrives as a close without code.
TEST(CloudConnect, AnIndependentServerAcceptsOurCloseFrames) {
  // Built like r124 in the test before, with another two-byte letter: 124 bytes, of which 122
  // survive the cut.
  std::string r124 = "aa";
  for (int i = 0; i < 61; ++i) r124 += "\xD0\x96";
  struct Case {
    const char* name;
    std::uint16_t code;
    std::string reason;
    // 0 stands for a close frame that arrived without a code.
    std::uint16_t want_code;
    std::string want_reason;
  };
  const Case cases[] = {
      {"long Cyrillic reason", 4000, r124, 4000, r124.substr(0, 122)},
      {"1005", 1005, "x", 0, ""},
      {"1015", 1015, "x", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::optional<std::uint16_t> code;
    std::string reason;
    bool done = false;
    WsServer server([&](WsPeer& p) {
      // The client's code and reason are read only after drain() returns, when its close frame has
      // been taken in.
      p.drain();
      std::lock_guard lock(mu);
      code = p.client_close;
      reason = p.client_close_reason;
      done = true;
    });
    auto ws = connect_url("ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/stream");
    ASSERT_TRUE(ws) << ws.error().full();
    ASSERT_TRUE(ws->close(c.code, c.reason));
    (void)read_message(*ws);  // the server's answering close
    { auto dropped = std::move(*ws); }  // the server's teardown waits for the end of the connection
    ASSERT_TRUE(test::wait_until([&] { std::lock_guard lock(mu); return done; }, 30s));
    std::lock_guard lock(mu);
    // code stays empty if the handler stored nothing, and an empty optional equals no number, so 0
    // cannot match by accident.
    EXPECT_EQ(code, c.want_code) << "the server refused the close frame";
    EXPECT_EQ(reason, c.want_reason);
  }
}

}  // namespace
}  // namespace talvex
