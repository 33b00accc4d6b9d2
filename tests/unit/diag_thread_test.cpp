/*
 * Checks one diagnostic pass and the thread that repeats it. A pass first sends queued files,
 * then, with consent and when a day has gone by, one report made from the error counts, and
 * finally writes changed counts to disk. The counts live in Shared and can grow while a report is
 * on its way, so the tests look at the copy in memory, the copy on disk and the requests the
 * server saw.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/diag/diag_thread.h"
#include "app/diag/report_actions.h"
#include "app/state/shared.h"
#include "core/diag/report_queue.h"
#include "tests/support/recording_https_server.h"

using namespace talvex;
using namespace std::chrono_literals;

namespace {

// This is 2023-11-14T22:13:20Z, the base for the times expected in the reports.
constexpr std::int64_t kStart = 1'700'000'000;

class DiagPass : public ::testing::Test {
 protected:
  // Must run before the other helpers that use shared_, which is null until then. Calling it again
  // gives fresh counts and settings, but the folder and the server's list of requests carry on.
  void make(bool consent, ErrorCounts counts) {
    SharedInit init;
    init.report_context = diag_platform("0.1.20", std::string("abc1234"), "install-1");
    init.reports_dir = dir_ / "reports";
    init.recordings_dir = dir_ / "h";
    init.error_counts = std::move(counts);
    init.settings.diag_auto = consent;
    init.settings.diag_asked = true;
    shared_ = std::make_shared<Shared>(std::move(init));
    transport_ = {web_.base(), "https://127.0.0.1:" + std::to_string(test::refused_port()),
                  https_report_post(test::shared_test_certificates().ca_pem())};
  }
  void queue(const std::string& prefix, std::int64_t time) {
    Report r;
    r.kind = prefix;
    // ASSERT_TRUE needs a function that returns void, so this helper hands back no path.
    ASSERT_TRUE(queue_report(dir_ / "reports", prefix, r, time));
  }
  std::vector<Report> sent() const {
    std::vector<Report> out;
    for (const auto& r : web_.requests()) out.push_back(parse_report(r.body).value());
    return out;
  }
  // Returns a copy taken inside the callback, so the test can compare it after the access to the
  // shared counts has ended.
  ErrorCounts live() { return shared_->error_counts.with_counts([](ErrorCounts& c, bool&) { return c; }); }
  ErrorCounts on_disk() const { return load_error_counts(dir_ / "reports" / "errors.json"); }

  test::TempDir dir_;
  test::RecordingHttpsServer web_{test::shared_test_certificates()};
  std::shared_ptr<Shared> shared_;
  ReportTransport transport_;
};

}  // namespace

TEST_F(DiagPass, WithoutConsentOnlyManualReportsAndNoErrorReport) {
  make(false, {{{"cloud:network", 3}}, 0});
  queue("panic", kStart - 100);
  queue("manual", kStart - 50);
  shared_->error_counts.count_error("paste:input");
  shared_->error_counts.count_error("paste:input");  // within 30 s: pending until the pass flushes
  diag_pass(*shared_, transport_, kStart);
  const auto reports = sent();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "manual");
  const auto left = list_queued_reports(dir_ / "reports");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].filename().string().starts_with("panic-"));
  EXPECT_EQ(on_disk().counts.at("paste:input"), 2u) << "the pass ends by writing changed counts";
  // Sending a manual report does not count as the daily one, so the time of the last error report
  // stays at 0.
  EXPECT_EQ(on_disk().last_sent, 0);
}

TEST_F(DiagPass, WithConsentTheDailyReportCarriesTheCountsOnce) {
  make(true, {{{"cloud:network", 3}, {"paste:clipboard", 1}}, 0});
  queue("panic", kStart - 100);
  diag_pass(*shared_, transport_, kStart);
  auto reports = sent();
  // The queued crash goes out before the daily report, which is built fresh and does not pass
  // through the queue folder.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind, "panic");
  EXPECT_EQ(reports[1].kind, "error");
  EXPECT_EQ(reports[1].signature, "errors: cloud:network×3, paste:clipboard×1");
  EXPECT_EQ(reports[1].occurred_at, "2023-11-14T22:13:20Z");
  EXPECT_TRUE(live().counts.empty());
  EXPECT_EQ(live().last_sent, kStart);
  EXPECT_EQ(on_disk().last_sent, kStart);

  // Within a day nothing more goes, whatever is counted; at exactly a day it does.
  shared_->error_counts.count_error("other");
  // One second short of the interval: the new count is kept and goes out with the pass at the full
  // interval.
  diag_pass(*shared_, transport_, kStart + kDailyReportInterval - 1);
  EXPECT_EQ(sent().size(), 2u);
  diag_pass(*shared_, transport_, kStart + kDailyReportInterval);
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(sent()[2].signature, "errors: other×1");
}

TEST_F(DiagPass, CountsMadeWhileTheReportIsOutSurviveIt) {
  make(true, {{{"cloud:network", 3}, {"paste:clipboard", 1}}, 0});
  web_.set_handler([&](const httplib::Request&, httplib::Response& res) {
    // These calls come from the server's thread while diag_pass waits for the reply, so the pass
    // must not hold the counts locked during the send, or both would wait for each other.
    shared_->error_counts.count_error("cloud:network");
    shared_->error_counts.count_error("cloud:network");
    res.status = 403;  // refused for good counts as delivered
  });
  diag_pass(*shared_, transport_, kStart);
  // Only what was reported is taken off: 3 + 2 - 3 leaves 2 for "cloud:network", and
  // "paste:clipboard" falls from 1 to 0 and disappears. Clearing everything would lose the two new
  // errors.
  EXPECT_EQ(live().counts, (std::map<std::string, std::uint64_t>{{"cloud:network", 2}}));
  EXPECT_EQ(live().last_sent, kStart);
}

TEST_F(DiagPass, NotDueOrNotTakenLeavesCountsAlone) {
  struct Case {
    const char* what;
    ErrorCounts counts;
    int status;
  };
  // Status 200 marks the rows in which no request may be made at all; the other two make one
  // request that does not deliver. In the last row the previous send lies 5,000 seconds in the
  // future, and the pass waits instead of sending.
  const Case cases[] = {
      {"answered 404", {{{"other", 2}}, 0}, 404},
      {"answered 500", {{{"other", 2}}, 0}, 500},
      {"all zero", {{{"other", 0}}, 0}, 200},
      {"no kinds", {{}, 0}, 200},
      {"a day not yet over", {{{"other", 2}}, kStart - kDailyReportInterval + 1}, 200},
      {"clock set back", {{{"other", 2}}, kStart + 5000}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make(true, c.counts);
    web_.set_reply(c.status, R"({"id":"lq-abcd1234"})");
    // The server is shared by all rows, so each row counts just the requests added since this
    // point.
    const std::size_t before = web_.requests().size();
    diag_pass(*shared_, transport_, kStart);
    EXPECT_EQ(live(), c.counts);
    EXPECT_EQ(web_.requests().size() - before, c.status == 200 ? 0u : 1u);
  }
}

TEST_F(DiagPass, ThreadWaitsFifteenSecondsThenPassesHourly) {
  make(true, {{{"other", 1}}, 0});
  ManualClock clock{WallTime(std::chrono::seconds(kStart))};
  int passes = 0;
  // passes++ lets two passes run and stops the thread at the third question. The manual clock
  // moves 15 seconds, then an hour after each pass, which gives the final time checked below.
  diag_thread(*shared_, transport_, clock, [&] { return passes++ < 2; });
  const auto reports = sent();
  ASSERT_EQ(reports.size(), 1u) << "the second pass, an hour later, finds the report not due";
  EXPECT_EQ(reports[0].occurred_at, "2023-11-14T22:13:35Z");
  EXPECT_EQ(clock.unix_seconds(), static_cast<std::uint64_t>(kStart + 15 + 2 * 3600));
}
