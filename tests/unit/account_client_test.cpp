/*
 * Runs the account client against loopback HTTP servers and checks both the result of a call and
 * what reached the server. A test scripts a reply for a path, builds a client from a base and
 * AccountHosts, makes the call and reads the ApiResult. Failures come in three groups: "network"
 * when no usable reply came, "bad_response" when a success reply could not be read, and for an
 * error reply the code in its body, or "http" when the body gives none. Base selection, computer
 * names and encodings are checked without a server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/account/account_client.h"
#include "core/runtime/fs.h"
#include "core/runtime/thread.h"
#include "tests/support/fake_account_api.h"
#include "tests/support/test_util.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::FakeAccountApi;
using test::AccountReply;

// A base that gets no reply: a loopback port nothing listens on.
constexpr const char* kNoReply = "https://127.0.0.1:1";

// The base matches hosts.web despite its two trailing slashes, which are gone from c.base, and so
// gets the regional host as second base. Otherwise the match is exact: a capital letter, a path or
// another host leaves second_base empty.
TEST(AccountClient, SecondBaseOnlyForTheWebHost) {
  AccountHosts hosts;
  hosts.web = "https://site.test";
  hosts.regional = "https://ru.site.test";
  auto c = account_api_client("https://site.test//", hosts);
  EXPECT_EQ(c.base, "https://site.test");
  EXPECT_EQ(c.second_base, "https://ru.site.test");
  for (const char* other : {"https://Site.test", "https://site.test/api", "https://other.test"})
    EXPECT_FALSE(account_api_client(other, hosts).second_base) << other;
}

TEST(AccountClient, SecondBaseTriedOnlyWhenTheFirstGaveNoReply) {
  // Both fakes share these certificates, so the hosts taken from the first serve for the second
  // too, with just the addresses changed.
  test::TestCertificates certs;
  FakeAccountApi regional(certs);
  AccountHosts hosts = regional.hosts();
  hosts.regional = regional.base();
  hosts.web = kNoReply;
  auto me = get_me(account_api_client(kNoReply, hosts), "tok");
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(me->email, "ann@example.com");
  // The fake's request list keeps growing, so this 1 is the baseline: it must still be 1 after the
  // error reply below.
  EXPECT_EQ(regional.requests().size(), 1u);

  // An error reply is final: the regional host hears nothing.
  FakeAccountApi web(certs);
  web.script("/api/account/me", {{500, R"({"error":"server","message":"down"})"}});
  hosts.web = web.base();
  auto failed = get_me(account_api_client(web.base(), hosts), "tok");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "server");
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_EQ(regional.requests().size(), 1u);

  // Neither answers: one "network" error with status 0.
  hosts.web = kNoReply;
  // A different port from kNoReply, so the two bases are distinct. Both attempts fail before any
  // HTTP status exists, hence the 0.
  hosts.regional = "https://127.0.0.1:2";
  auto none = post_logout(account_api_client(kNoReply, hosts), "rt");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "network");
  EXPECT_EQ(none.error().status, 0);
  EXPECT_FALSE(none.error().message.empty());
}

TEST(AccountClient, ErrorReplies) {
  struct Case {
    int status;
    const char* body;
    const char* code;
    const char* message;
    std::size_t devices;
    std::optional<std::string> account_url;
  };
  // Fields of an error body are read one by one, and a bad one falls back without spoiling the
  // rest. A numeric "error" gives the code "http" but keeps the message "m"; an object in place of
  // the devices list, or a device whose id is a number, leaves no devices; a numeric account_url
  // leaves none. A body that is HTML or a JSON array gives "http" with an empty message. The HTTP
  // status is kept in every row.
  const Case cases[] = {
      {409,
       R"({"error":"devices","message":"Limit reached: https://s/en/account","devices":[{"id":"a","current":true},{"id":"b"}],"account_url":"https://s/en/account","x":{"y":1}})",
       "devices", "Limit reached: https://s/en/account", 2, "https://s/en/account"},
      {502, "<html><body>Bad gateway</body></html>", "http", "", 0, std::nullopt},
      {400, R"({"error":7,"message":"m"})", "http", "m", 0, std::nullopt},
      {409, R"({"error":"devices","devices":{"id":"a"},"account_url":5})", "devices", "", 0, std::nullopt},
      {401, R"({"error":"auth","devices":[{"id":1}]})", "auth", "", 0, std::nullopt},
      {403, R"(["error"])", "http", "", 0, std::nullopt},
  };
  FakeAccountApi api;
  for (const auto& c : cases) {
    api.script("/api/account/login/verify", {{c.status, c.body}});
    auto r = post_login_verify(account_api_client(api.base(), api.hosts()), "a@b.c", "123456", "box (Linux)",
                               kPlatform, "en", std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().code, c.code) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
    EXPECT_EQ(r.error().devices.size(), c.devices) << c.body;
    EXPECT_EQ(r.error().account_url, c.account_url) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
  }
}

TEST(AccountClient, UnreadableSuccessReplies) {
  FakeAccountApi api;
  const auto client = account_api_client(api.base(), api.hosts());
  // A success status without a JSON body is an error, even for 204, which by HTTP carries no body.
  // The reported status is 200 for all three, not the one the server sent.
  for (int status : {200, 201, 204}) {
    api.script("/api/account/logout", {{status, ""}});
    auto r = post_logout(client, "rt");
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().code, "bad_response");
    EXPECT_EQ(r.error().status, 200);
    EXPECT_EQ(r.error().message, "Failed to read JSON: EOF while parsing a value at line 1 column 0");
  }
  // Well-formed JSON that lacks a required field gets the same code as an empty body. Only the
  // start of the message is compared, which leaves open what follows the field name.
  api.script("/api/account/refresh", {{200, R"({"access_token":"a","expires_in":60})"}});
  auto s = post_refresh(client, "rt");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, "bad_response");
  EXPECT_TRUE(s.error().message.starts_with("Failed to read JSON: missing field `refresh_token`")) << s.error().message;
}

// Writes open levels times, then inner once, then close levels times: "[", "", "]" with 2 levels
// gives "[[]]". It loops rather than recurses, so the depth of the text costs the test no stack.
std::string nested(std::string_view open, std::string_view inner, std::string_view close, int levels) {
  std::string s;
  s.reserve((open.size() + close.size()) * static_cast<std::size_t>(levels) + inner.size());
  for (int i = 0; i < levels; ++i) s += open;
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// Replies beyond the reader's limits, through the real client: a success reply that does not read is
// "bad_response", an error reply whose body does not read counts as null. Each is read on a thread
// spawned as the command pool spawns its own (the system's default stack), where an error body copied
// level by level once ended the process.
TEST(AccountClient, RepliesPastTheReadersLimits) {
  // Far above the 256 levels the reader takes, yet small in bytes: 80,000 pairs of brackets are
  // 160,000 bytes, well under 1 MiB. So it is the depth that gets these bodies refused, not their
  // size.
  constexpr int kFar = 80'000;
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* code;  // "" when the profile reads
    int error_status;
    std::string message;
  };
  const Case cases[] = {
      {"text after a NUL", 200, "{\"email\":\"x@y.z\"}\0garbage"s, "bad_response", 200,
       "Failed to read JSON: NUL byte at line 1 column 18"},
      {"brackets after a NUL", 200, "[1]\0]]]"s, "bad_response", 200,
       "Failed to read JSON: NUL byte at line 1 column 4"},
      {"NUL at the end", 200, "{}\0"s, "bad_response", 200, "Failed to read JSON: NUL byte at line 1 column 3"},
      {"arrays far past the limit", 200, nested("[", "", "]", kFar), "bad_response", 200,
       "Failed to read JSON: nested deeper than 256 levels at line 1 column 257"},
      {"objects far past the limit", 200, nested("{\"x\":", "1", "}", kFar), "bad_response", 200,
       "Failed to read JSON: nested deeper than 256 levels at line 1 column 1281"},
      {"unclosed far past the limit", 200, std::string(kFar, '['), "bad_response", 200,
       "Failed to read JSON: nested deeper than 256 levels at line 1 column 257"},
      {"profile at the limit", 200, nested("{\"x\":", "1", "}", kJsonMaxDepth), "", 0, ""},
      {"error body far past the limit", 400, nested("[", "", "]", kFar), "http", 400, ""},
      {"error body whose devices go far past the limit", 409,
       R"({"error":"devices","message":"m","devices":[)" + nested("[", "", "]", kFar) + "]}", "http", 409, ""},
      {"error body with text after a NUL", 401, "{\"error\":\"auth\"}\0{\"error\":\"x\"}"s, "http", 401,
       ""},
  };
  FakeAccountApi api;
  const auto client = account_api_client(api.base(), api.hosts());
  for (const auto& c : cases) {
    api.script("/api/account/me", {{c.status, c.body}});
    // The result has two layers: joined tells whether the thread itself ended properly, and
    // *joined holds the client's own result. The join inside the loop also keeps c and its
    // scripted reply current until the call is over.
    auto worker = spawn_thread("talvex-task", [&client] { return get_me(client, "tok"); });
    auto joined = worker.join();
    ASSERT_TRUE(joined) << c.name << ": " << joined.error().message;
    const ApiResult<Me>& r = *joined;
    if (*c.code == '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      // The unknown name "x" is skipped and no known field is present, so the profile equals a
      // default one. A session is stricter: it fails without its refresh_token.
      EXPECT_EQ(*r, Me{}) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().status, c.error_status) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_TRUE(r.error().devices.empty()) << c.name;
    EXPECT_EQ(r.error().account_url, std::nullopt) << c.name;
  }
  // One request per case: neither a refused body nor an error status made the client ask again.
  EXPECT_EQ(api.requests_to("/api/account/me").size(), std::size(cases));
}

// Replies near the 1 MiB error-body cap in shapes that once cost time or memory far beyond their size:
// one name repeated all through a reply (each repeat kept under a name one byte longer) and an object
// of distinct names (each inserted by a search of the members before it). Each reads, or is refused by
// its record's rule, as the same reply of a few members would be.
TEST(AccountClient, RepliesOfOneRepeatedNameOrManyNames) {
  constexpr std::size_t kSize = 1u << 20;
  // Stops before the next member would bring the whole to kSize, so the result, tail included,
  // stays below 1 MiB. With the 6 bytes of ,"x":0 that makes about 175,000 repeats.
  const auto until_full = [](std::string head, const std::string& member, const std::string& tail) {
    while (head.size() + member.size() + tail.size() < kSize) head += member;
    return head + tail;
  };
  std::string many = R"({"access_token":"at","expires_in":60,"refresh_token":"rt")";
  // Unlike until_full this runs until the size is reached, so the body ends a few bytes above
  // kSize, with roughly 96,000 different names. The 64 bytes of slack in the size check below
  // allow for that.
  for (int i = 0; many.size() < kSize; ++i) many += ",\"n" + std::to_string(i) + "\":0";
  many += "}";
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* code;  // "" when the session reads
    const char* message_start;
  };
  // A repeated name is refused only where the session record knows it: "x" may repeat,
  // refresh_token may not. An error body is read more leniently, so a repeated "devices" still
  // gives its code and message.
  const Case cases[] = {
      {"an unknown name repeated", 200,
       until_full(R"({"access_token":"at","expires_in":60,"refresh_token":"rt")", R"(,"x":0)", "}"), "", ""},
      {"a known name repeated", 200,
       until_full(R"({"access_token":"at","expires_in":60)", R"(,"refresh_token":"rt")", "}"), "bad_response",
       "Failed to read JSON: duplicate field `refresh_token`"},
      {"many distinct names", 200, many, "", ""},
      {"an error reply with one name repeated", 409,
       until_full(R"({"error":"devices","message":"m")", R"(,"devices":[])", "}"), "devices", "m"},
  };
  FakeAccountApi api;
  const auto client = account_api_client(api.base(), api.hosts());
  for (const auto& c : cases) {
    ASSERT_LT(c.body.size(), kSize + 64) << c.name;
    api.script("/api/account/refresh", {{c.status, c.body}});
    auto r = post_refresh(client, "rt");
    if (*c.code == '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->access_token, "at") << c.name;
      EXPECT_EQ(r->refresh_token, "rt") << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().status, c.status) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << c.name << ": " << r.error().message;
  }
}

// The calls below and the expected table are matched by position, so a call added or moved needs
// the same change in the table. Bodies are compared as text, which also fixes the order of their
// keys: alphabetical.
TEST(AccountClient, RequestBodiesAndHeaders) {
  FakeAccountApi api;
  const auto client = account_api_client(api.base(), api.hosts());
  ASSERT_TRUE(post_login_start(client, "a@b.c", "ru"));
  // The referral code is sent trimmed and in capitals: " abc " becomes "ABC", with ref_via beside
  // it.
  ASSERT_TRUE(post_login_verify(client, "a@b.c", "0123", "box (Linux)", kPlatform, "en", "old-dev",
                                Referral{" abc ", ReferralVia::installer}));
  // An empty login code is still sent as "code":"", whereas the referral "ab-c" leaves neither ref
  // nor ref_via in the body, and the call goes through without them. An absent device to replace
  // is left out rather than sent as null.
  ASSERT_TRUE(post_login_verify(client, "a@b.c", "", "Linux", kPlatform, "en", std::nullopt,
                                Referral{"ab-c", ReferralVia::manual}));
  ASSERT_TRUE(post_refresh(client, "rt-x"));
  ASSERT_TRUE(post_logout(client, "rt-y"));
  ASSERT_TRUE(get_me(client, "at-1"));
  ASSERT_TRUE(post_devices_revoke(client, "at-2", "d9", "en"));
  (void)post_google_exchange(client, "g", "v", "box", kPlatform, "en", "d3");  // only its body matters here

  struct Expect {
    const char* method;
    const char* path;
    const char* body;
    std::optional<std::string> authorization;
  };
  const Expect expected[] = {
      {"POST", "/api/account/login/start", R"({"email":"a@b.c","lang":"ru"})", std::nullopt},
      {"POST", "/api/account/login/verify",
       R"J({"code":"0123","device_name":"box (Linux)","email":"a@b.c","lang":"en","platform":"linux","ref":"ABC","ref_via":"installer","replace_device_id":"old-dev"})J",
       std::nullopt},
      {"POST", "/api/account/login/verify",
       R"({"code":"","device_name":"Linux","email":"a@b.c","lang":"en","platform":"linux"})", std::nullopt},
      {"POST", "/api/account/refresh", R"({"refresh_token":"rt-x"})", std::nullopt},
      {"POST", "/api/account/logout", R"({"refresh_token":"rt-y"})", std::nullopt},
      {"GET", "/api/account/me", "", "Bearer at-1"},
      {"POST", "/api/account/devices/revoke", R"({"device_id":"d9","lang":"en"})", "Bearer at-2"},
      {"POST", "/api/account/google/exchange",
       R"({"code_verifier":"v","device_name":"box","grant":"g","lang":"en","platform":"linux","replace_device_id":"d3"})",
       std::nullopt},
  };
  const auto seen = api.requests();
  // Must stop the test on a mismatch, since the loop indexes expected by the size of seen.
  ASSERT_EQ(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, expected[i].method) << i;
    EXPECT_EQ(seen[i].path, expected[i].path) << i;
    EXPECT_EQ(seen[i].body, expected[i].body) << i;
    EXPECT_EQ(seen[i].authorization, expected[i].authorization) << i;
    EXPECT_FALSE(seen[i].user_agent) << i;
    if (seen[i].method == "POST") {
      EXPECT_EQ(seen[i].content_type, "application/json") << i;
    }
  }
}

// The bearer token stays with the host it was meant for, and a redirect never leaves https.
TEST(AccountClient, Redirects) {
  test::TestCertificates certs;
  test::TestHttpServer other(certs);
  // Atomic because the handlers run on the server's threads while the test reads the values on its
  // own.
  std::atomic<int> other_hits{0};
  std::atomic<bool> other_saw_auth{false};
  other.server().Get("/api/account/me", [&](const httplib::Request& req, httplib::Response& res) {
    ++other_hits;
    other_saw_auth = req.has_header("Authorization");
    res.set_content(R"({"email":"moved@example.com"})", "application/json");
  });
  other.start();
  test::TestHttpServer plain;
  std::atomic<int> plain_hits{0};
  plain.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_hits;
    res.set_content("{}", "application/json");
  });
  plain.start();

  test::TestHttpServer first(certs);
  first.server().Get("/api/account/me", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://localhost:" + std::to_string(other.port()) + "/api/account/me");
  });
  first.server().Post("/api/account/logout", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.base() + "/api/account/logout", 307);
  });
  first.start();

  // The web host differs from the base in use, so the client gets no second base and a failed call
  // cannot be repeated elsewhere.
  AccountHosts hosts;
  hosts.web = "https://elsewhere.test";
  hosts.trust_roots_pem = certs.ca_pem();
  const auto client = account_api_client(first.base(), hosts);
  auto me = get_me(client, "secret-token");
  // The redirect itself is followed: the address comes from the other server's reply, though the
  // request arrived there without the Authorization header.
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(me->email, "moved@example.com");
  EXPECT_EQ(other_hits.load(), 1);
  EXPECT_FALSE(other_saw_auth.load());

  auto out = post_logout(client, "rt");
  ASSERT_FALSE(out);
  // A redirect that is refused is reported as if no reply had come, not as an error reply.
  EXPECT_EQ(out.error().code, "network");
  EXPECT_EQ(plain_hits.load(), 0);
}

TEST(AccountClient, SlowBodyEndsAtTheTimeOut) {
  test::TestCertificates certs;
  test::TestHttpServer server(certs);
  std::atomic<bool> stop{false};
  server.server().Get("/api/account/me", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](std::size_t offset, httplib::DataSink& sink) {
      // The 9 bytes are the start of a JSON object, so the client has the status and part of a
      // body when the wait begins. One call of the provider then sleeps for up to 200 * 50 ms = 10
      // s, far longer than the client's limit of 1 s.
      if (offset == 0) sink.write("{\"email\":", 9);
      // Never finishes: holds the body open until the client gives up or the test ends.
      for (int i = 0; i < 200 && !stop; ++i) std::this_thread::sleep_for(50ms);
      // True asks for another call, with an offset past 0, so the start is not written twice;
      // false ends the reply once the test is done or the client has gone.
      return !stop.load() && sink.is_writable();
    });
  });
  server.start();
  AccountHosts hosts;
  hosts.web = "https://elsewhere.test";
  hosts.trust_roots_pem = certs.ca_pem();
  hosts.total_timeout = 1s;
  auto me = get_me(account_api_client(server.base(), hosts), "t");
  // Set before the assertions, because a failed ASSERT leaves the test at once and the handler
  // would sleep on.
  stop = true;
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().code, "bad_response");
  // The headers had arrived in time, so this is a reply that could not be read, not a "network"
  // error. The message must tell of the broken transfer, not of a JSON fault in the part received.
  EXPECT_EQ(me.error().status, 200);
  EXPECT_FALSE(me.error().message.starts_with("Failed to read JSON")) << me.error().message;
}

TEST(AccountClient, ComputerName) {
  test::TempDir dir;
  const auto file = dir / "hostname";
  ASSERT_TRUE(atomic_replace(file, "box\n"));
  // The given name wins over the file's "box". One that is blank after trimming gives plain
  // "Linux" without a look at the file, while a null one falls back to the file, whose newline is
  // cut.
  EXPECT_EQ(computer_name_from("  desk one \t", file.string()), "desk one (Linux)");
  EXPECT_EQ(computer_name_from("   ", file.string()), "Linux");
  EXPECT_EQ(computer_name_from(nullptr, file.string()), "box (Linux)");
  // 0xC3 opens a two-byte character and "(" cannot continue it, so the name counts as not given
  // and the file is used.
  EXPECT_EQ(computer_name_from("\xC3(", file.string()), "box (Linux)");  // not valid UTF-8
  EXPECT_EQ(computer_name_from(nullptr, (dir / "missing").string()), "Linux");
}

TEST(AccountClient, EncodingsAndDigests) {
  // Letters, digits and -._~ stay as they are; other characters are encoded byte by byte, so "é",
  // two bytes in UTF-8, becomes two escapes. A space is %20, not the plus sign of form encoding.
  EXPECT_EQ(percent_encode("a b"), "a%20b");
  EXPECT_EQ(percent_encode("é"), "%C3%A9");
  EXPECT_EQ(percent_encode("-._~AZaz09+/&="), "-._~AZaz09%2B%2F%26%3D");
  EXPECT_EQ(percent_encode(""), "");
  EXPECT_EQ(encode_query_pair("device_name", "box (Linux)"), "device_name=box%20%28Linux%29");
  EXPECT_EQ(sha256_b64url("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  const std::string a = random_b64url(32), b = random_b64url(32);
  // Base64 carries 6 bits a character and no padding is added: 32 bytes are 256 bits and need 43
  // characters, 16 bytes are 128 bits and need 22.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(random_b64url(16).size(), 22u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

}  // namespace
}  // namespace talvex
