/*
 * Checks how error kinds become counts, how counts reach a JSON file and come back, and how a
 * platform description is put together. Files go to a temporary directory per test, and a manual
 * clock replaces real time, so the 30 s spacing between writes needs no sleeping. The counter test
 * reads its results through load_error_counts and so leans on the round trip tested before it.
 */
#include <gtest/gtest.h>

#include "core/diag/error_counts.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;

TEST(ErrorCounts, KindsNormalise) {
  EXPECT_EQ(error_kind("paste:clipboard"), "paste:clipboard");
  EXPECT_EQ(error_kind("cloud:too_long"), "cloud:too_long");
  // Matching is exact: a different case, a trailing space or a third segment is enough to fall
  // back to "other".
  for (const char* t : {"model:download:offline", "Cloud:auth", "cloud:auth ", "model:damaged", "cloud:in_use", ""})
    EXPECT_EQ(error_kind(t), "other") << t;
}

TEST(ErrorCounts, FileRoundTripAndLenientReading) {
  test::TempDir dir;
  auto p = dir / "errors.json";
  ErrorCounts c{{{"cloud:network", 3}, {"other", 1}}, -5};
  save_error_counts(c, p);
  EXPECT_EQ(read_file(p).value(), R"({"counts":{"cloud:network":3,"other":1},"last_sent":-5})");
  EXPECT_EQ(load_error_counts(p), c);
  EXPECT_FALSE(fs::exists(dir / "errors.tmp"));

  struct Case {
    const char* text;
    ErrorCounts want;
  };
  // Unknown keys are skipped and absent ones take defaults, but one bad value, a repeated key or
  // trailing text empties the whole result: the valid count before "junk" is dropped too.
  const Case cases[] = {
      {R"({"counts":{"x":1}})", {{{"x", 1}}, 0}},
      {R"({"last_sent":7,"foo":[1]})", {{}, 7}},
      {R"({"counts":{"x":-1}})", {}},
      {R"({"counts":{"x":1.5}})", {}},
      {R"({"counts":{},"counts":{}})", {}},
      {R"({"counts":{"x":1}} junk)", {}},
      {R"({"last_sent":1.0})", {}},
      {R"([1])", {}},
  };
  for (const auto& cs : cases) {
    ASSERT_TRUE(atomic_replace(p, cs.text));
    EXPECT_EQ(load_error_counts(p), cs.want) << cs.text;
  }
  EXPECT_EQ(load_error_counts(dir / "missing.json"), ErrorCounts{});
}

TEST(ErrorCounts, CounterWritesFirstAtOnceThenAtMostEvery30s) {
  test::TempDir dir;
  ManualClock clock;
  auto reports = dir / "new" / "reports";
  ErrorCounter counter(reports, {}, clock);
  counter.flush();
  EXPECT_FALSE(fs::exists(reports)) << "a flush with nothing pending creates nothing";
  counter.count_error("paste:input");
  EXPECT_EQ(load_error_counts(reports / "errors.json").counts.at("paste:input"), 1u);
  clock.advance(10s);
  counter.count_error("paste:input");
  EXPECT_EQ(load_error_counts(reports / "errors.json").counts.at("paste:input"), 1u);
  // 10 s + 20 s is exactly 30 s since the first write, so this call writes, and it carries the
  // second paste:input held in memory until now.
  clock.advance(20s);
  counter.count_error("Cloud:auth");
  auto on_disk = load_error_counts(reports / "errors.json");
  EXPECT_EQ(on_disk.counts.at("paste:input"), 2u);
  EXPECT_EQ(on_disk.counts.at("other"), 1u);
  counter.count_error("cloud:busy");
  counter.flush();
  EXPECT_EQ(load_error_counts(reports / "errors.json").counts.at("cloud:busy"), 1u);
  // cloud:busy leads with 1 although paste:input has 2, so the summary does not put the highest
  // count first.
  EXPECT_EQ(count_summary(counter.snapshot()).front(), "cloud:busy\u00D71");
}

#include "core/diag/report_context.h"

TEST(ReportContext, OsDescriptionTable) {
  struct Case {
    std::optional<std::string> release, kernel;
    const char* want;
  };
  // Double quotes are stripped but single ones kept, and an empty name still counts as found,
  // hence the leading space before the kernel.
  const Case cases[] = {
      {"NAME=x\nPRETTY_NAME=\"Ubuntu 24.04.1 LTS\"\n", "6.8.0-49-generic\n", "Ubuntu 24.04.1 LTS (kernel 6.8.0-49-generic)"},
      {"PRETTY_NAME='Odd'\r\n", std::nullopt, "'Odd'"},
      {"PRETTY_NAME=\n", "5\n", " (kernel 5)"},
      {" PRETTY_NAME=\"x\"", std::nullopt, "linux"},
      {std::nullopt, std::nullopt, "linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_description_from(c.release, c.kernel), c.want);
  auto ctx = diag_platform("0.1.20", std::string(""), "id");
  EXPECT_FALSE(ctx.build);
  EXPECT_TRUE(ctx.module_base);
  EXPECT_EQ(ctx.platform, "linux");
}
