/*
 * Feeds JSON text straight to the readers of the profile and session records and checks the
 * values, the error texts and the positions they give. The writers are checked by their exact
 * output and by reading a written profile back. No server or fixture is involved, and the tests
 * share no state. The rules they pin down are that unknown members are skipped, known ones must
 * have the right type and appear once, and NUL bytes and deep nesting are refused just as the
 * strict reader refuses them.
 */
#include <gtest/gtest.h>

#include "core/account/account_json.h"
#include "core/account/account_records.h"

namespace talvex {
namespace {

using namespace std::string_literals;

// An empty object is a valid profile made of defaults. Unknown members are skipped at each level,
// whatever is nested in them, and a whole number such as 3600 is accepted where a fractional one
// is kept.
TEST(AccountRecords, MeDefaultsAndMembers) {
  auto empty = parse_me("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Me{});

  auto me = parse_me(R"({"email":"a@b.c","usage":{"month":"2026-12","used_s":12.5,"cap_s":3600,"x":{}},
      "devices":[{"id":"d1","name":null,"current":true},{"unknown":{"nested":[1,{"a":null}]}}],
      "max_devices":3,"plan":{"name":"pro"}})");
  ASSERT_TRUE(me) << me.error().full();
  EXPECT_EQ(me->email, "a@b.c");
  EXPECT_EQ(me->usage, (Usage{"2026-12", 12.5, 3600.0}));
  ASSERT_EQ(me->devices.size(), 2u);
  EXPECT_EQ(me->devices[0], (Device{"d1", std::nullopt, std::nullopt, std::nullopt, true}));
  EXPECT_EQ(me->devices[1], Device{});
  EXPECT_EQ(me->max_devices, 3u);
  EXPECT_EQ(clone_me(*me), *me);
}

// Only the start of each error is compared; the position that follows it is checked in
// FaultsNameTheirPosition.
TEST(AccountRecords, UnreadableRecords) {
  struct Case {
    const char* body;
    const char* error_start;
  };
  // The limit of max_devices is an unsigned 32-bit number: 4294967296 is 2^32, one too many, and
  // -1 is below the range. These are faults of value, while 3.5 is a fault of type.
  const Case me_cases[] = {
      {R"({"email":null})", "invalid type for `email`"},
      {R"({"max_devices":-1})", "invalid value for `max_devices`"},
      {R"({"max_devices":4294967296})", "invalid value for `max_devices`"},
      {R"({"max_devices":3.5})", "invalid type for `max_devices`"},
      {R"({"usage":{"used_s":"12"}})", "invalid type for `used_s`"},
      {R"({"devices":[{"id":"d","current":null}]})", "invalid type for `current`"},
      {R"({"devices":[{"current":"yes"}]})", "invalid type for `current`"},
      {R"({"devices":{}})", "invalid type for `devices`"},
      {R"({"email":"a","email":"b"})", "duplicate field `email`"},
      {R"({"x":1,"devices":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
      {R"({"usage":{"cap_s":1,"x":[],"cap_s":2}})", "duplicate field `cap_s`"},
      {R"([])", "invalid type: sequence"},
  };
  for (const auto& c : me_cases) {
    auto r = parse_me(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().full().starts_with(c.error_start)) << c.body << " -> " << r.error().full();
  }
  // The two tokens and the lifetime are required. The lifetime must be written as an integer, so
  // even 3600.0 is refused, and 9223372036854775808 is 2^63, one past the largest signed 64-bit
  // number.
  const Case session_cases[] = {
      {R"({"access_token":"a","expires_in":60})", "missing field `refresh_token`"},
      {R"({"refresh_token":"r","expires_in":60})", "missing field `access_token`"},
      {R"({"access_token":"a","refresh_token":"r"})", "missing field `expires_in`"},
      {R"({"access_token":"a","expires_in":3600.0,"refresh_token":"r"})", "invalid type for `expires_in`"},
      {R"({"access_token":"a","expires_in":"3600","refresh_token":"r"})", "invalid type for `expires_in`"},
      {R"({"access_token":"a","expires_in":9223372036854775808,"refresh_token":"r"})",
       "invalid value for `expires_in`"},
      {R"({"access_token":null,"expires_in":1,"refresh_token":"r"})", "invalid type for `access_token`"},
      {R"({"access_token":"a","expires_in":1,"refresh_token":"r","account":{"devices":[{"id":1}]}})",
       "invalid type for `id`"},
  };
  for (const auto& c : session_cases) {
    auto r = parse_session(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().full().starts_with(c.error_start)) << c.body << " -> " << r.error().full();
  }
}

TEST(AccountRecords, SessionOptionalMembers) {
  auto s = parse_session(R"({"expires_in":-5,"refresh_token":"r","access_token":"a","device_id":null})");
  ASSERT_TRUE(s) << s.error().full();
  // A negative lifetime is read as it stands; the reader checks the type and leaves the meaning to
  // whoever caches the token.
  EXPECT_EQ(s->expires_in, -5);
  EXPECT_EQ(s->device_id, std::nullopt);
  EXPECT_EQ(s->account, std::nullopt);

  auto t = parse_session(R"({"access_token":"a","expires_in":1,"refresh_token":"r","device_id":"dv","account":{}})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->device_id, "dv");
  // An empty account object is a profile with default values, which is different from no account
  // at all.
  EXPECT_EQ(t->account, Me{});
}

TEST(AccountRecords, WritersKeepEveryMember) {
  EXPECT_EQ(dump_json(device_to_json(Device{"d", std::nullopt, std::nullopt, std::nullopt, false})),
            R"({"id":"d","name":null,"platform":null,"last_seen":null,"current":false})");

  CommandError e{"Too many computers", {Device{"d1", "Laptop", "linux", "2026-12-01", true}}, "https://x/acc"};
  // An absent value is written as null and not left out. This record comes out with its names
  // sorted, while device_to_json keeps the order of the record.
  EXPECT_EQ(command_error_to_json(e).dump(),
            R"({"account_url":"https://x/acc","devices":[{"current":true,"id":"d1","last_seen":"2026-12-01",)"
            R"("name":"Laptop","platform":"linux"}],"message":"Too many computers"})");
  EXPECT_EQ(command_error_to_json(CommandError{"No", {}, std::nullopt}).dump(),
            R"({"account_url":null,"devices":[],"message":"No"})");

  Me me;
  me.usage.used_s = 12;
  me.devices.push_back(Device{"x", "n", std::nullopt, std::nullopt, true});
  // Writing and reading back must give an equal profile, which fails if either side forgets a
  // member.
  auto back = read_me(me_to_json(me));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, me);
}


// A server that repeats a member this program does not know must not break every sign-in.
TEST(AccountRecords, UnknownMemberGivenTwiceIsSkipped) {
  // A repeat is harmless only for names the reader does not know; a known name given twice is a
  // fault, as UnreadableRecords shows.
  auto me = parse_me(R"({"x":1,"x":{"y":null},"email":"a@b.c","usage":{"z":"","z":2},
                         "devices":[{"id":"d","w":1,"w":[1]}]})");
  ASSERT_TRUE(me) << me.error().full();
  EXPECT_EQ(me->email, "a@b.c");
  ASSERT_EQ(me->devices.size(), 1u);
  EXPECT_EQ(me->devices[0].id, "d");
  // The empty name is a name too: its repeat once ended the process with an uncaught exception.
  auto empty = parse_me(R"({"":1,"email":"a@b.c","":2,"usage":{"":[],"":{}}})");
  ASSERT_TRUE(empty) << empty.error().full();
  EXPECT_EQ(empty->email, "a@b.c");
  auto s = parse_session(R"({"access_token":"a","expires_in":1,"refresh_token":"r","n":1,"n":2,"n":3})");
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_EQ(s->refresh_token, "r");
}

// Repeats the opening text, then the inner text, then the closing text: "[", "", "]" with 2 levels
// gives "[[]]".
std::string nested(const std::string& open, const std::string& inner, const std::string& close, int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(AccountRecords, FaultsNameTheirPosition) {
  struct Case {
    std::string body;
    const char* error;
  };
  // Columns count from 1. The missing field is reported at the closing brace, byte 36. In the last
  // case "x": takes 4 columns and the object is level 1, so the 256th bracket is level 257, at
  // column 4 + 256 = 260. The s suffix keeps the NUL bytes, where a plain literal would end at the
  // first one.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"access_token":"a","expires_in":60})", "missing field `refresh_token` at line 1 column 36"},
      {"{\n\"email\":1}", "invalid type for `email`: integer `1`, expected a string at line 2 column 10"},
      {"\xEF\xBB\xBF{\"email\":\"a\"}", "expected value at line 1 column 1"},
      // The limits' faults name the offending byte itself: the NUL, or the bracket one level too deep
      // (the object is the first level; quoted brackets do not count).
      {"{\"email\":\"x@y.z\"}\0garbage"s, "NUL byte at line 1 column 18"},
      {"{\"email\":\"x\",\n\"a\":\"b\0\"}"s, "NUL byte at line 2 column 7"},
      {"{\"email\":\"[{\\\"\",\n\"x\":" + nested("[", "", "]", 300) + "}",
       "nested deeper than 256 levels at line 2 column 260"},
  };
  for (const auto& c : cases) {
    // The body chooses the reader: those that mention "email" are profiles, the others, the empty
    // one included, go to the session reader.
    const bool profile = std::string_view(c.body).find("email") != std::string_view::npos;
    const std::string error = profile ? parse_me(c.body).error().full() : parse_session(c.body).error().full();
    EXPECT_EQ(error, c.error) << c.body;
  }
}

// The API's bodies keep the strict reader's limits: text after a NUL byte is never dropped unread, and
// nesting ends where it ends for every other document.
TEST(AccountRecords, BodiesWithinTheStrictReadersLimits) {
  struct Case {
    const char* name;
    std::string body;
    bool reads;
  };
  // The outer object uses one level, so kJsonMaxDepth - 1 arrays inside it still fit and one more
  // does not. The bodies with a million brackets would exhaust the stack of a reader that recursed
  // without a limit. An escaped NUL is ordinary text; only the raw byte is refused.
  const Case cases[] = {
      {"object, NUL, object", "{\"email\":\"a@b.c\"}\0{\"x\":1}"s, false},
      {"array, NUL, brackets", "[1]\0]]]"s, false},
      {"profile, NUL, garbage", "{\"email\":\"x@y.z\"}\0garbage"s, false},
      {"NUL first", "\0{}"s, false},
      {"NUL inside a text", "{\"email\":\"a\0b\"}"s, false},
      {"escaped NUL inside a text", R"({"email":"a\u0000b"})", true},
      {"arrays at the limit", "{\"x\":" + nested("[", "", "]", kJsonMaxDepth - 1) + "}", true},
      {"arrays one past", "{\"x\":" + nested("[", "", "]", kJsonMaxDepth) + "}", false},
      {"objects one past", nested("{\"x\":", "1", "}", kJsonMaxDepth + 1), false},
      {"a million closed", nested("[", "", "]", 1'000'000), false},
      {"a million unclosed", std::string(1'000'000, '['), false},
  };
  for (const auto& c : cases) {
    // The three readers have to agree on each body, so the account readers cannot drift away from
    // the strict one.
    EXPECT_EQ(parse_account_json(c.body).has_value(), c.reads) << c.name;
    EXPECT_EQ(parse_json_strict(c.body).has_value(), c.reads) << c.name;
    EXPECT_EQ(parse_me(c.body).has_value(), c.reads) << c.name;
  }
  // A session with a NUL after it is no session either.
  EXPECT_FALSE(parse_session(std::string(R"({"access_token":"a","expires_in":1,"refresh_token":"r"})") + '\0'));
}

}  // namespace
}  // namespace talvex
