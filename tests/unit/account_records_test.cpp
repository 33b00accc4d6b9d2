#include <gtest/gtest.h>

#include "core/account/account_records.h"

namespace talvex {
namespace {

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

TEST(AccountRecords, UnreadableRecords) {
  struct Case {
    const char* body;
    const char* error_start;
  };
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
  EXPECT_EQ(s->expires_in, -5);
  EXPECT_EQ(s->device_id, std::nullopt);
  EXPECT_EQ(s->account, std::nullopt);

  auto t = parse_session(R"({"access_token":"a","expires_in":1,"refresh_token":"r","device_id":"dv","account":{}})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->device_id, "dv");
  EXPECT_EQ(t->account, Me{});
}

TEST(AccountRecords, WritersKeepEveryMember) {
  EXPECT_EQ(dump_json(device_to_json(Device{"d", std::nullopt, std::nullopt, std::nullopt, false})),
            R"({"id":"d","name":null,"platform":null,"last_seen":null,"current":false})");

  CommandError e{"Too many computers", {Device{"d1", "Laptop", "linux", "2026-12-01", true}}, "https://x/acc"};
  EXPECT_EQ(command_error_to_json(e).dump(),
            R"({"account_url":"https://x/acc","devices":[{"current":true,"id":"d1","last_seen":"2026-12-01",)"
            R"("name":"Laptop","platform":"linux"}],"message":"Too many computers"})");
  EXPECT_EQ(command_error_to_json(CommandError{"No", {}, std::nullopt}).dump(),
            R"({"account_url":null,"devices":[],"message":"No"})");

  Me me;
  me.usage.used_s = 12;
  me.devices.push_back(Device{"x", "n", std::nullopt, std::nullopt, true});
  auto back = read_me(me_to_json(me));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, me);
}


// A server that repeats a member this program does not know must not break every sign-in.
TEST(AccountRecords, UnknownMemberGivenTwiceIsSkipped) {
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

TEST(AccountRecords, FaultsNameTheirPosition) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"access_token":"a","expires_in":60})", "missing field `refresh_token` at line 1 column 36"},
      {"{\n\"email\":1}", "invalid type for `email`: integer `1`, expected a string at line 2 column 10"},
  };
  for (const auto& c : cases) {
    const bool profile = std::string_view(c.body).find("email") != std::string_view::npos;
    const std::string error = profile ? parse_me(c.body).error().full() : parse_session(c.body).error().full();
    EXPECT_EQ(error, c.error) << c.body;
  }
}

}  // namespace
}  // namespace talvex
