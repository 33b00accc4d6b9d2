/*
 * Checks the in-memory log, the masking of e-mail addresses, UTC time formatting and install ids.
 * The log test pushes lines and reads them back through snapshots, so each of its steps counts on
 * what the earlier ones left behind. The other tests call their functions directly, mostly with
 * fixed inputs and expected strings.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/diag/report_ids.h"
#include "core/log/applog.h"
#include "tests/support/test_util.h"

using namespace talvex;

namespace {
// Drops the timestamp in front of the first space. Without a space, npos + 1 wraps to 0 and the
// whole entry comes back.
std::string text_of(const std::string& entry) { return entry.substr(entry.find(' ') + 1); }
}  // namespace

// The ring is process-wide, so one test walks through its life in order.
TEST(AppLog, RingCutsStampsKeepsLast300AndMasks) {
  // Holds only while nothing else in this process has logged before this test.
  EXPECT_TRUE(applog_snapshot().empty());

  applog_push(std::string(600, 'x'));
  applog_push(std::string(500, 'y'));
  // Each of these letters takes two bytes in UTF-8, so 1000 bytes coming back uncut shows that the
  // limit of 500 counts characters, not bytes.
  std::string cyr;
  for (int i = 0; i < 500; ++i) cyr += "ж";
  applog_push(cyr);
  auto snap = applog_snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(text_of(snap[0]), std::string(500, 'x') + "\u2026");
  EXPECT_EQ(text_of(snap[1]), std::string(500, 'y'));
  EXPECT_EQ(text_of(snap[2]), cyr);
  EXPECT_TRUE(std::regex_match(snap[0].substr(0, 20), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  for (int i = 0; i < 301; ++i) applog_push("line " + std::to_string(i));
  snap = applog_snapshot();
  ASSERT_EQ(snap.size(), 300u);
  EXPECT_EQ(text_of(snap.front()), "line 1");
  EXPECT_EQ(text_of(snap.back()), "line 300");

  {
    test::ScopedEnv home("HOME", "/home/user");
    applog_push("talvex: history: /home/user/x.wav");
    EXPECT_EQ(text_of(applog_snapshot().back()), "talvex: history: ~/x.wav");
  }
  {
    // With "/" as home, a plain prefix replacement would turn the leading slash of every path into
    // "~".
    test::ScopedEnv home("HOME", "/");
    applog_push("talvex: /a/b");
    EXPECT_EQ(text_of(applog_snapshot().back()), "talvex: /a/b");
  }
}

TEST(AppLog, EmailMaskingTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"to <ann@mail.example>, ok", "to <<email>>, ok"},
      {"(ann@mail.example)", "(<email>)"},
      {"@mail.example", "@mail.example"},
      {"ann@localhost", "ann@localhost"},
      {"ann@.example", "ann@.example"},
      {"ann@host.", "ann@host."},
      {"mailto:ann@mail.example;", "<email>;"},
      {"a ann@x.y. b", "a <email>. b"},
      {"ann@x.y\u00A0next", "<email>\u00A0next"},
      {"", ""},
      {"no mail here", "no mail here"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_emails(c.in), c.out) << c.in;
}

TEST(ReportIds, UtcTimestampTable) {
  struct Case {
    std::int64_t s;
    const char* out;
  };
  // 1900 was not a leap year, so its 1 March follows 28 February directly. The last row shows the
  // year growing to five digits.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1'700'000'000, "2023-11-14T22:13:20Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {-2'203'891'200, "1900-03-01T00:00:00Z"},
      {1'772'694'489, "2026-03-05T07:08:09Z"},
      {253'402'300'800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp(c.s), c.out) << c.s;
}

TEST(ReportIds, InstallIdIsVersion4) {
  std::regex form(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(new_install_id(), form));
  unsigned char ff[16];
  // With all bits set, only the forced bits can differ from f: the version digit becomes 4 and the
  // variant digit b.
  std::fill(std::begin(ff), std::end(ff), 0xFF);
  EXPECT_EQ(format_install_id(ff), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_NE(new_install_id(), new_install_id());
}
