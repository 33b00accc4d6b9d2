/*
 * Sends reports over real HTTPS to local recording servers and checks how each reply becomes an
 * outcome, when the second host is tried, and what a queue pass does with each file afterwards.
 * The outcome steers the pass: after Sent or Rejected the file is removed and the pass goes on,
 * while Missing and Retry keep the file and end the pass. The QueuePass tests use an unreachable
 * second host, so whatever is delivered there went to the first.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "app/diag/report_actions.h"
#include "core/diag/report_queue.h"
#include "core/diag/report_sender.h"
#include "tests/support/recording_https_server.h"

using namespace talvex;
namespace so = talvex::send_outcome;

namespace {

// The servers are built with these certificates and transport_to hands their CA to the client, so
// both ends of a test must take them from here.
const test::TestCertificates& test_ca() { return test::shared_test_certificates(); }

ReportTransport transport_to(const std::string& web, const std::string& ru) {
  return ReportTransport{web, ru, https_report_post(test_ca().ca_pem())};
}

std::string unreachable() { return "https://127.0.0.1:" + std::to_string(test::refused_port()); }

// The signature is fixed, so reports of one kind are equal and a body can be compared with
// report_json(sample()).
Report sample(const std::string& kind = "panic") {
  Report r;
  r.kind = kind;
  r.signature = "sig";
  return r;
}

}  // namespace

TEST(SendReport, OutcomeOfEveryReply) {
  test::RecordingHttpsServer web(test_ca());
  test::RecordingHttpsServer ru(test_ca());
  const auto t = transport_to(web.base(), ru.base());
  struct Case {
    int status;
    std::string body;
    SendOutcome want;
  };
  // An id counts as valid when it is "lq-" and exactly eight ASCII letters or digits; the one with
  // "é" is eight bytes long but still fails. A success status without such an id becomes
  // Missing{200}, even when it was 202. With 403 the status decides and a valid id in the body is
  // not looked at.
  const Case cases[] = {
      {201, R"({"id":"lq-AbC12345"})", so::Sent{"lq-AbC12345"}},
      {200, R"({"id":"lq-abc1234"})", so::Missing{200}},
      {200, R"({"id":"lq-abc123456"})", so::Missing{200}},
      {200, R"({"id":"lq-abcé234"})", so::Missing{200}},
      {200, R"({"id":12345678})", so::Missing{200}},
      {202, R"(["lq-abcd1234"])", so::Missing{200}},
      {200, "", so::Missing{200}},
      {200, "<html>ok</html>", so::Missing{200}},
      {404, "", so::Missing{404}},
      {405, "", so::Missing{405}},
      {400, "", so::Rejected{400}},
      {403, R"({"id":"lq-abcd1234"})", so::Rejected{403}},
      {406, "", so::Rejected{406}},
      {428, "", so::Rejected{428}},
      {429, "", so::Retry{"http 429"}},
      {500, "", so::Retry{"http 500"}},
      {599, "", so::Retry{"http 599"}},
  };
  for (const auto& c : cases) {
    web.set_reply(c.status, c.body);
    EXPECT_EQ(send_report(t, web.base(), sample()), c.want) << c.status << " " << c.body;
  }
  EXPECT_TRUE(ru.requests().empty()) << "a host that answers is never followed by the second";
  const auto seen = web.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/diag");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, report_json(sample()));
  // The comparison is by exact spelling of the header name.
  for (const auto& [k, v] : seen[0].headers) EXPECT_NE(k, "User-Agent") << "no agent of our own";
}

TEST(SendReport, SecondHostOnlyAfterNoReply) {
  test::RecordingHttpsServer ru(test_ca());
  ru.set_reply(500, "");
  const std::string dead = unreachable();
  // The web host refusing, then the RU API host's answer; a trailing "/" still names the web host.
  auto t = transport_to(dead, ru.base());
  EXPECT_EQ(send_report(t, dead + "//", sample()), SendOutcome(so::Retry{"http 500"}));
  EXPECT_EQ(ru.requests().size(), 1u);

  // Both unreachable: the failure of the second host.
  auto both = transport_to(dead, unreachable());
  auto outcome = send_report(both, dead, sample());
  ASSERT_TRUE(std::holds_alternative<so::Retry>(outcome));
  // Leaves out the first letter so that both "Connection" and "connect" match.
  EXPECT_NE(std::get<so::Retry>(outcome).message.find("onnect"), std::string::npos) << outcome_log_text(outcome);

  // Another base that cannot be reached is tried once, without the RU API host.
  test::RecordingHttpsServer web(test_ca());
  auto other = transport_to(web.base(), ru.base());
  EXPECT_TRUE(std::holds_alternative<so::Retry>(send_report(other, dead, sample())));
  // Still the one request from the first part: the second host belongs to the transport's own web
  // host, and this base is another one.
  EXPECT_EQ(ru.requests().size(), 1u);
  EXPECT_TRUE(web.requests().empty());
}

TEST(SendReport, RedirectsOnlyToHttps) {
  test::RecordingHttpsServer web(test_ca());
  test::RecordingHttpsServer target(test_ca());
  const auto t = transport_to(web.base(), unreachable());
  // 307 keeps the method and the body, so the target should receive the same POST. No reply was
  // set for the target, so the id expected below is the server's default one.
  web.set_handler([&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target.base() + "/x", 307); });
  EXPECT_EQ(send_report(t, web.base(), sample()), SendOutcome(so::Sent{"lq-abcd1234"}));
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].body, report_json(sample())) << "the report follows the redirect";

  // A plain-http redirect would carry the log tail and the address in the clear.
  web.set_handler([&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(target.port()) + "/x", 307);
  });
  EXPECT_TRUE(std::holds_alternative<so::Retry>(send_report(t, web.base(), sample())));
  // The count is unchanged from the first half, so nothing reached the target over plain http.
  EXPECT_EQ(target.requests().size(), 1u);
}

TEST(SendReport, OutcomesInLogLines) {
  EXPECT_EQ(outcome_log_text(so::Sent{"lq-abcd1234"}), R"(Sent("lq-abcd1234"))");
  EXPECT_EQ(outcome_log_text(so::Rejected{403}), "Rejected(403)");
  EXPECT_EQ(outcome_log_text(so::Missing{404}), "Missing(404)");
  EXPECT_EQ(outcome_log_text(so::Retry{"say \"no\""}), R"(Retry("say \"no\""))");
  EXPECT_EQ(note_state_log_text(NoteState::Queued, ""), "Queued");
  EXPECT_EQ(note_state_log_text(NoteState::Failed, ""), "Failed");
}

// One queue folder and one server per test. t_ is filled in SetUp from the address of the running
// server.
class QueuePass : public ::testing::Test {
 protected:
  void SetUp() override { t_ = transport_to(web_.base(), unreachable()); }
  // The prefix becomes both the start of the file name and the kind inside the report. A pass
  // without consent selects by prefix, before anything is sent.
  fs::path add(const std::string& prefix, std::int64_t time) {
    auto p = queue_report(dir_.path(), prefix, sample(prefix), time);
    EXPECT_TRUE(p);
    return *p;
  }
  std::vector<std::string> sent_kinds() {
    std::vector<std::string> out;
    for (const auto& r : web_.requests()) out.push_back(parse_report(r.body)->kind + "@" + parse_report(r.body)->signature);
    return out;
  }
  test::TempDir dir_;
  test::RecordingHttpsServer web_{test_ca()};
  ReportTransport t_;
  // The files of times 50 to 200 must be no older than kReportMaxAge at this moment, or the pass
  // would prune them before sending.
  const std::int64_t now_ = 1'000'000;
};

TEST_F(QueuePass, WithoutConsentOnlyManualReportsLeave) {
  for (int i = 0; i < 3; ++i) add("panic", 100 + i);
  const auto m1 = add("manual", 200);
  const auto m2 = add("manual", 50);
  const auto results = send_queued_reports(t_, dir_.path(), web_.base(), now_, false);
  ASSERT_EQ(results.size(), 2u);
  // m2 was queued later but carries the earlier time, 50 against 200, so it goes first. The three
  // panic files do not hold up or use up the pass.
  EXPECT_EQ(results[0].first, m2);
  EXPECT_EQ(results[1].first, m1);
  EXPECT_EQ(list_queued_reports(dir_.path()).size(), 3u);
  for (const auto& p : list_queued_reports(dir_.path())) EXPECT_TRUE(p.filename().string().starts_with("panic-"));
}

TEST_F(QueuePass, WithConsentAtMostFiveInOrderAndUnreadableRemoved) {
  std::vector<fs::path> files;
  for (int i = 0; i < 6; ++i) files.push_back(add("panic", 100 + i));
  // Time 99 puts it ahead of the six good files, so it takes the first of the five places. Times
  // 100 to 103 fill the other four, and 104 and 105 wait for the next pass.
  std::ofstream(dir_ / "panic-99-1-0.json") << "garbage";
  const auto results = send_queued_reports(t_, dir_.path(), web_.base(), now_, true);
  ASSERT_EQ(results.size(), 4u) << "the unreadable file counts among the five";
  EXPECT_FALSE(fs::exists(dir_ / "panic-99-1-0.json"));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i].first, files[i]);
    EXPECT_FALSE(fs::exists(files[i]));
  }
  EXPECT_TRUE(fs::exists(files[4]) && fs::exists(files[5]));
}

TEST_F(QueuePass, MissingOrRetryEndsThePassAndKeepsTheFile) {
  const auto a = add("panic", 100);
  const auto b = add("panic", 101);
  int calls = 0;
  web_.set_handler([&](const httplib::Request&, httplib::Response& res) {
    res.status = ++calls == 1 ? 403 : 404;  // the first is refused for good, the second meets no service
  });
  const auto results = send_queued_reports(t_, dir_.path(), web_.base(), now_, true);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].second, SendOutcome(so::Rejected{403}));
  EXPECT_FALSE(fs::exists(a)) << "a rejected report is not offered again";
  EXPECT_EQ(results[1].second, SendOutcome(so::Missing{404}));
  EXPECT_TRUE(fs::exists(b));
  // Two files now wait, b and c. The 503 on b ends the pass before c is tried, which gives one
  // result and leaves both files.
  const auto c = add("panic", 102);
  web_.set_reply(503, "");
  EXPECT_EQ(send_queued_reports(t_, dir_.path(), web_.base(), now_, true).size(), 1u);
  EXPECT_TRUE(fs::exists(b) && fs::exists(c));
}

TEST_F(QueuePass, OldFilesArePrunedFirst) {
  const auto old = add("manual", 100);
  const auto fresh = add("manual", now_ - 10);
  // The pass runs one second after the older file reaches kReportMaxAge. It must be gone before
  // the sending starts, or it would appear as the first result.
  const auto results = send_queued_reports(t_, dir_.path(), web_.base(), 100 + kReportMaxAge + 1, false);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first, fresh);
  EXPECT_FALSE(fs::exists(old));
}
