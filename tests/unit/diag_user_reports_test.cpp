/*
 * Covers the reports a user starts: the manual one with crash reports attached, and the problem
 * form with its address, text and log tail. The lower half is tested directly through
 * check_contact_email, build_problem_report, log_tail and send_manual_report. UserReportFlow then
 * runs the actions that return at once and finish on another thread, so its tests wait for a
 * status event before they look at results. A gate in the server holds the reply back so that a
 * second click can arrive while the first send is still out.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <fstream>

#include "app/diag/report_actions.h"
#include "app/state/shared.h"
#include "core/diag/report_queue.h"
#include "core/diag/user_reports.h"
#include "core/log/applog.h"
#include "core/runtime/json.h"
#include "tests/support/recording_app_handle.h"
#include "tests/support/recording_https_server.h"

using namespace talvex;
namespace so = talvex::send_outcome;

namespace {

ReportContext context() { return diag_platform("0.1.20", std::string("abc1234"), "install-1"); }

std::string unreachable() { return "https://127.0.0.1:" + std::to_string(test::refused_port()); }

// The index is both the time and the end of the signature, so a test can tell which reports were
// attached. description_bytes makes a report large enough to reach the size limit.
Report crash(int i, std::size_t description_bytes = 0) {
  Report r = new_report(context(), "panic", i);
  r.signature = "crash " + std::to_string(i);
  r.description = std::string(description_bytes, 'd');
  return r;
}

// A gate the test server waits at, so a test can act while a report is on its way.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    // The condition is checked before waiting and after each wake-up, so a gate opened earlier
    // lets the caller straight through and a spurious wake-up does not.
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    // The gate stays open from here on, so later requests are not held. A test that never opens it
    // leaves the server's handler blocked.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace

TEST(ContactEmail, Table) {
  struct Case {
    std::string email;
    bool ok;
  };
  const std::string local64(64, 'a'), local65(65, 'a');
  // 254 - 64 - 1 - 4 gives 185 letters, and with ".com" the domain has 189. With 64 before the "@"
  // the address is exactly 254 long; the row that adds one "b" makes it 255.
  const std::string domain_for_254 = std::string(254 - 64 - 1 - 4, 'b') + ".com";
  // Outer spaces are trimmed before the check, but a space inside fails, the no-break one
  // included. The last part must be at least two ASCII letters, which is why "рф" fails while
  // Cyrillic elsewhere in the address passes. A dot may not start or end the domain, yet two in a
  // row inside it are accepted.
  const Case cases[] = {
      {"a@b.cd", true},
      {"  user@example.org \t", true},
      {"", false},
      {"userexample.org", false},
      {"a@b@c.org", false},
      {"a b@c.org", false},
      {"a,b@c.org", false},
      {"a;b@c.org", false},
      {"<a@c.org>", false},
      {"\"a\"@c.org", false},
      {"'a'@c.org", false},
      {"(a)@c.org", false},
      {"a@[c].org", false},
      {"a:b@c.org", false},
      {"a\u00a0b@c.org", false},
      {local64 + "@c.org", true},
      {local65 + "@c.org", false},
      {"@c.org", false},
      {local64 + "@" + domain_for_254, true},
      {local64 + "@b" + domain_for_254, false},
      {"a@corg", false},
      {"a@.c.org", false},
      {"a@c.org.", false},
      {"a@c.o", false},
      {"a@c.o2", false},
      {"a@c.o-g", false},
      {"a@c..org", true},
      {"пользователь@почта.рф", false},
      {"пользователь@почта.com", true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_contact_email(c.email), c.ok) << c.email;
}

TEST(ProblemReport, DescriptionAndLogTailLimits) {
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i) lines.push_back("line " + std::to_string(i));
  // The text is trimmed before it is cut, so 5,000 letters become 3,999 and the ellipsis, 4,000
  // characters in all. Of the 400 lines the last 300 are kept, since the newest say most about the
  // problem.
  Report r = build_problem_report(context(), "  " + std::string(5000, 'x') + "\n", " a@b.cd ", lines, {{"other", 2}}, 0);
  EXPECT_EQ(r.kind, "user_report");
  EXPECT_EQ(r.signature, "problem report");
  EXPECT_EQ(r.description, std::string(3999, 'x') + "…");
  EXPECT_EQ(r.contact_email, "a@b.cd");
  EXPECT_EQ((r.error_counts), (CountMap{{"other", 2}}));
  ASSERT_EQ(r.log_tail.size(), 300u);
  EXPECT_EQ(r.log_tail.front(), "line 100");
  EXPECT_EQ(r.log_tail.back(), "line 399");

  std::vector<std::string> wide;
  // Counting from 1000 keeps four digits, so each line is 200 bytes, or 201 with its line break.
  // All 300 pass the limit on the number of lines but would take 60,300 bytes, so here the byte
  // limit decides.
  for (int i = 0; i < 300; ++i) wide.push_back(std::to_string(1000 + i) + std::string(196, 'w'));
  const auto tail = log_tail(wide);
  ASSERT_EQ(tail.size(), 244u);  // 244 × 201 = 49,044 ≤ 49,152 < 245 × 201
  EXPECT_EQ(tail.back(), wide.back());
}

// Calls send_manual_report directly and waits for its result, without Shared or a window. The
// second host is unreachable, so the web server alone decides the outcome.
class SendNow : public ::testing::Test {
 protected:
  ReportTransport transport() { return {web_.base(), unreachable(), https_report_post(test::shared_test_certificates().ca_pem())}; }
  NoteResult send() { return send_manual_report(transport(), dir_.path(), web_.base(), context(), {{"other", 1}}, 1000); }
  // The returned paths run from oldest to newest, as the times go up from 100, so an index here
  // matches the number in the crash signature.
  std::vector<fs::path> queue(int n, std::size_t description_bytes = 0) {
    std::vector<fs::path> out;
    for (int i = 0; i < n; ++i) out.push_back(*queue_report(dir_.path(), "panic", crash(i, description_bytes), 100 + i));
    return out;
  }
  test::TempDir dir_;
  test::RecordingHttpsServer web_{test::shared_test_certificates()};
};

TEST_F(SendNow, AttachesTheOldestFiveCrashReportsAndRemovesThem) {
  const auto files = queue(6);
  // Time 50 makes this the oldest crash file, so it takes one of the five places and crash 0 to 3
  // fill the rest. The manual report queued next is older still, but it is not a crash report and
  // is not attached.
  std::ofstream(dir_ / "panic-50-1-0.json") << "garbage";
  (void)queue_report(dir_.path(), "manual", crash(9), 10);
  const NoteResult result = send();
  EXPECT_EQ(result.state, NoteState::Sent);
  EXPECT_EQ(result.id, "lq-abcd1234");
  ASSERT_EQ(web_.requests().size(), 1u);
  const auto sent = parse_report(web_.requests()[0].body);
  EXPECT_EQ(sent->kind, "manual");
  EXPECT_EQ(sent->signature, "manual report");
  ASSERT_EQ(sent->attachments.size(), 4u) << "the unreadable file took a place among the five";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sent->attachments[i].signature, "crash " + std::to_string(i));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(files[i]));
  EXPECT_TRUE(fs::exists(files[4]) && fs::exists(files[5]));
  EXPECT_TRUE(fs::exists(dir_ / "panic-50-1-0.json")) << "an unreadable file is only skipped here";
}

TEST_F(SendNow, SentAfterDroppingAttachmentsRemovesOnlyThoseThatWent) {
  // Three descriptions make 180,000 bytes and fit within 204,800; four would make 240,000. The two
  // newest reports are dropped from the message, so their files must stay, or those crashes would
  // be lost unsent.
  const auto files = queue(5, 60'000);
  EXPECT_EQ(send().state, NoteState::Sent);
  EXPECT_EQ(parse_report(web_.requests()[0].body)->attachments.size(), 3u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fs::exists(files[i]), i >= 3) << i;
}

TEST_F(SendNow, MissingQueuesOneManualReportWithoutAttachments) {
  const auto files = queue(2);
  web_.set_reply(404, "");
  EXPECT_EQ(send().state, NoteState::Queued);
  // The crash files stay queued in their own right. The queued manual report therefore carries no
  // attachments, which would otherwise reach the server twice.
  for (const auto& f : files) EXPECT_TRUE(fs::exists(f));
  std::vector<fs::path> manual;
  for (const auto& p : list_queued_reports(dir_.path()))
    if (p.filename().string().starts_with("manual-")) manual.push_back(p);
  ASSERT_EQ(manual.size(), 1u);
  const auto r = read_report(manual[0]);
  EXPECT_EQ(r->kind, "manual");
  EXPECT_TRUE(r->attachments.empty());
  // The queue pass without consent sends it later.
  web_.set_reply(200, R"({"id":"lq-later123"})");
  auto results = send_queued_reports(transport(), dir_.path(), web_.base(), 1000, false);
  // The two crash files are still in the folder, but without consent they are not offered, so the
  // manual report is the only result.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].second, SendOutcome(so::Sent{"lq-later123"}));
}

TEST_F(SendNow, RejectedRetryAndNoNetworkFail) {
  // One file serves both statuses, which works because a failed send does not remove it.
  const auto files = queue(1);
  for (int status : {403, 503}) {
    web_.set_reply(status, "");
    EXPECT_EQ(send().state, NoteState::Failed) << status;
  }
  const NoteResult offline =
      send_manual_report({unreachable(), unreachable(), https_report_post()}, dir_.path(), "", context(), {}, 1000);
  EXPECT_EQ(offline.state, NoteState::Failed);
  EXPECT_EQ(list_queued_reports(dir_.path()), files) << "nothing queued or removed";
}

class UserReportFlow : public ::testing::Test {
 protected:
  UserReportFlow() {
    SharedInit init;
    init.report_context = context();
    init.reports_dir = dir_ / "reports";
    init.recordings_dir = dir_ / "h";
    init.error_counts.counts = {{"paste:input", 2}};
    shared_ = std::make_shared<Shared>(std::move(init));
    transport_ = {web_.base(), unreachable(), https_report_post(test::shared_test_certificates().ca_pem())};
  }
  Json last_status() const {
    auto events = app_.events_named("status");
    // Gives a null Json when nothing was emitted or the payload does not parse, so callers can
    // look up members without a check of their own.
    return events.empty() ? Json() : parse_json_strict(events.back().payload).value_or(Json());
  }
  // A flag of the last status record; true until one was emitted.
  bool status_flag(const char* name) const {
    const Json s = last_status();
    const Json* v = json_member(s, name);
    // A missing flag reads as true, so a wait for false cannot end before the first status has
    // arrived.
    return !v || !v->is_boolean() || v->get<bool>();
  }
  test::TempDir dir_;
  test::RecordingHttpsServer web_{test::shared_test_certificates()};
  test::RecordingAppHandle app_;
  std::shared_ptr<Shared> shared_;
  ReportTransport transport_;
};

TEST_F(UserReportFlow, TwoQuickTrayClicksSendOnce) {
  Gate gate;
  web_.set_handler([&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.set_content(R"({"id":"lq-tray0001"})", "application/json");
  });
  // A note left from an earlier failure, to show that the start of a new send clears it.
  shared_->diag_note.set(DiagNote{NoteState::Failed, ""});
  tray_report_action(app_, *shared_, transport_);
  EXPECT_TRUE(status_flag("diag_sending"));
  EXPECT_TRUE(last_status()["diag_note"].is_null()) << "the old note goes when a send starts";
  // The request must be at the server, held by the gate, before the second click. Otherwise the
  // test could not tell an ignored click from one that came too early.
  ASSERT_TRUE(test::wait_until([&] { return web_.requests().size() == 1; }));
  tray_report_action(app_, *shared_, transport_);
  gate.open();
  // The send ends on another thread. Waiting for both the window and the cleared flag makes sure
  // that the note and the last status below are the final ones.
  ASSERT_TRUE(test::wait_until([&] { return app_.windows_shown() == 1 && !status_flag("diag_sending"); }));
  EXPECT_EQ(web_.requests().size(), 1u);
  const auto note = shared_->diag_note.get();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->state, NoteState::Sent);
  EXPECT_EQ(note->report_id, "lq-tray0001");
  EXPECT_EQ(last_status()["diag_note"]["id"], "lq-tray0001");
  EXPECT_EQ(parse_report(web_.requests()[0].body)->error_counts, (CountMap{{"paste:input", 2}}));
  const auto log = applog_snapshot();
  // Compares the end of each line, so whatever the log puts in front of the message does not
  // matter.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.ends_with(R"(talvex: manual report Sent("lq-tray0001"))");
  }));
}

TEST_F(UserReportFlow, ProblemSendChecksThenSendsOnceWithTheLogTail) {
  // Both the address and the text are wrong here, and the address is reported, so it is checked
  // first.
  EXPECT_EQ(problem_send(app_, *shared_, "bad", "short", transport_), std::unexpected(std::string("problem_bad_email")));
  // Thirteen characters as typed, but nine once trimmed, and nine are too few. Padding with spaces
  // does not help a text over the limit.
  EXPECT_EQ(problem_send(app_, *shared_, "a@b.cd", "  123456789  ", transport_),
            std::unexpected(std::string("problem_short")));
  EXPECT_TRUE(web_.requests().empty());

  log_line("talvex: a line before the report");
  Gate gate;
  web_.set_handler([&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.set_content(R"({"id":"lq-prob0001"})", "application/json");
  });
  ASSERT_TRUE(problem_send(app_, *shared_, " a@b.cd ", "Ничего не вставляется", transport_));
  EXPECT_TRUE(status_flag("problem_sending"));
  ASSERT_TRUE(test::wait_until([&] { return web_.requests().size() == 1; }));
  // The call reports success although it starts nothing: the form gets no error, and the request
  // count below stays at one.
  EXPECT_TRUE(problem_send(app_, *shared_, "a@b.cd", "a second one while the first is out", transport_));
  gate.open();
  ASSERT_TRUE(test::wait_until([&] { return !status_flag("problem_sending"); }));
  EXPECT_EQ(web_.requests().size(), 1u);
  const auto sent = parse_report(web_.requests()[0].body);
  EXPECT_EQ(sent->kind, "user_report");
  EXPECT_EQ(sent->description, "Ничего не вставляется");
  EXPECT_EQ(sent->contact_email, "a@b.cd");
  EXPECT_TRUE(std::any_of(sent->log_tail.begin(), sent->log_tail.end(),
                          [](const std::string& l) { return l.ends_with("talvex: a line before the report"); }));
  const Json note = last_status()["problem_note"];
  // The address comes back trimmed, as it was sent, and not as it was typed.
  EXPECT_EQ(dump_json(note), R"({"state":"sent","id":"lq-prob0001","email":"a@b.cd"})");
  EXPECT_EQ(app_.windows_shown(), 0) << "the form is already open";
}

TEST_F(UserReportFlow, ProblemReportWithoutNetworkFails) {
  ReportTransport offline{unreachable(), unreachable(), https_report_post()};
  ASSERT_TRUE(problem_send(app_, *shared_, "a@b.cd", "The key does nothing at all", offline));
  // The note is set from the sending thread. The second wait then covers the status event, which
  // is what the next check reads.
  ASSERT_TRUE(test::wait_until([&] { return shared_->problem_note.get().has_value(); }));
  ASSERT_TRUE(test::wait_until([&] { return !status_flag("problem_sending"); }));
  EXPECT_EQ(dump_json(last_status()["problem_note"]), R"({"state":"failed","id":null,"email":"a@b.cd"})");
  EXPECT_TRUE(list_queued_reports(dir_ / "reports").empty()) << "a problem report is never queued";
}
