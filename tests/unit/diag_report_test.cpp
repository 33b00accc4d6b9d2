/*
 * Checks the report as text: what new_report fills in, how report_json writes it, what
 * parse_report accepts, and how cut_chars, cut_stack and fit_report shrink it. Writing and reading
 * are tested against each other, because a queued report is read back before it is sent. The size
 * tests measure the finished JSON and not the members, since escapes and key names count towards
 * the limit as well.
 */
#include <gtest/gtest.h>

#include "core/diag/report.h"
#include "core/runtime/utf8.h"

using namespace talvex;

namespace {

// Without a build the "build" key is left out of the JSON altogether, so the default and the given
// value exercise two different outputs.
ReportContext context(std::optional<std::string> build = std::nullopt) {
  ReportContext c;
  c.app_version = "0.1.20";
  c.os = "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)";
  c.install_id = "0b8e0d1e-6f3c-4a1b-8c2d-0123456789ab";
  c.build = std::move(build);
  return c;
}

}  // namespace

TEST(Report, NewReportWritesCommonMembersOnlyAndBuildAfterVersion) {
  const Report r = new_report(context(), "manual", 1'700'000'000);
  // The first piece needs the delimiter x because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(report_json(r),
            R"x({"v":1,"platform":"linux","app_version":"0.1.20","os":"Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)",)x"
            R"("arch":"x86_64","install_id":"0b8e0d1e-6f3c-4a1b-8c2d-0123456789ab","kind":"manual",)"
            R"("occurred_at":"2023-11-14T22:13:20Z","signature":""})");
  const std::string with_build = report_json(new_report(context("abc1234"), "panic", 0));
  EXPECT_NE(with_build.find(R"("app_version":"0.1.20","build":"abc1234","os":)"), std::string::npos) << with_build;
}

TEST(Report, EveryMemberRoundTripsInOrder) {
  Report r = new_report(context("abc1234"), "user_report", 5);
  r.signature = "problem \"report\"\n";
  r.stack = "thread: main\n0: 0x1";
  r.error_counts = {{"cloud:busy", 1}, {"other", 2}};
  r.description = "Текст";
  r.contact_email = "a@b.cd";
  r.log_tail = {"one", "two"};
  Report inner = new_report(context(), "panic", 1);
  // Differs from the 1 that new_report sets, so the comparison below fails if reading fills in the
  // version of an attachment instead of taking it from the text.
  inner.v = 7;
  r.attachments = {inner};
  const std::string json = report_json(r);
  // find gives the first occurrence. The attached report leaves its optional members empty and
  // they are not written, so these positions belong to the outer report.
  EXPECT_LT(json.find("\"signature\""), json.find("\"stack\""));
  EXPECT_LT(json.find("\"error_counts\""), json.find("\"attachments\""));
  EXPECT_LT(json.find("\"attachments\""), json.find("\"description\""));
  EXPECT_LT(json.find("\"contact_email\""), json.find("\"log_tail\""));
  EXPECT_EQ(json.find('\n'), std::string::npos);
  auto back = parse_report(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(Report, ReadingTable) {
  struct Case {
    const char* text;
    bool readable;
  };
  // Unknown keys are skipped and null is accepted for "build", but a repeated key, null for a text
  // member or text after the object makes the whole report unreadable. 4294967296 is 2^32, one
  // more than 32 unsigned bits hold. An error inside an attachment also fails the outer report.
  const Case cases[] = {
      {R"({"kind":"panic"})", true},
      {R"({"build":null,"extra":[1,{"a":2}]})", true},
      {R"({"v":1,"v":1})", false},
      {R"({"description":null})", false},
      {R"({"os":3})", false},
      {R"({"v":-1})", false},
      {R"({"v":1.5})", false},
      {R"({"v":4294967296})", false},
      {R"({"error_counts":{"x":-1}})", false},
      {R"({"attachments":[{"kind":5}]})", false},
      {R"({"log_tail":["a",1]})", false},
      {R"({"kind":"panic"} x)", false},
      {R"([])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_report(c.text).has_value(), c.readable) << c.text;
  auto r = parse_report(R"({"kind":"panic","build":null})");
  EXPECT_EQ(r->v, 0u);
  EXPECT_EQ(r->os, "");
  EXPECT_FALSE(r->build);
}

TEST(Report, DeeplyNestedAttachmentsAreRefusedWithoutExhaustingTheStack) {
  // A queue file may hold up to 1 MiB; nested that deep, reading it once overflowed the stack.
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"kind":"panic","attachments":[)";
    text += R"({"kind":"panic"})";
    for (int i = 0; i < levels; ++i) text += "]}";
    return text;
  };
  // Each level takes 31 bytes to open and 2 to close, so 30,000 levels and the innermost object
  // come to 990,016 bytes, below 1 MiB. The refusal therefore comes from the depth and not from
  // the size.
  const std::string deep = nested(30'000);
  ASSERT_LT(deep.size(), std::size_t{1} << 20);
  EXPECT_FALSE(parse_report(deep));
  auto two = parse_report(nested(2));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->attachments.size(), 1u);
  EXPECT_EQ(two->attachments[0].attachments.size(), 1u);
}

TEST(Report, CutCharsKeepsExactlyNCharacters) {
  EXPECT_EQ(cut_chars("abcdef", 6), "abcdef");
  EXPECT_EQ(cut_chars("abcdefg", 6), "abcde…");
  EXPECT_EQ(utf8_char_count(cut_chars(std::string(300, 'x') + "ж", 200)), 200u);
  EXPECT_EQ(cut_chars("жжжжж", 3), "жж…");
}

TEST(Report, CutStackKeepsWholeLinesAndMarks) {
  std::string stack;
  while (stack.size() < 20'000) stack += "frame line of some length\n";
  // The limit includes the 12 bytes of "\n[truncated]". That leaves 16,372 bytes, room for 629
  // whole lines of 26 bytes; without the last line break the result is 16,353 + 12 = 16,365 bytes.
  const std::string cut = cut_stack(stack, 16'384);
  EXPECT_LT(cut.size(), 16'384u);
  EXPECT_TRUE(cut.ends_with("length\n[truncated]"));
  EXPECT_EQ(stack.substr(0, cut.size() - 12), cut.substr(0, cut.size() - 12));
  EXPECT_EQ(cut_stack(std::string(20'000, 'x'), 16'384), "\n[truncated]");
  EXPECT_EQ(cut_stack("short", 16'384), "short");
  // A cut inside a character moves back to its start.
  const std::string cyr = "ab\n" + std::string(10, 'x') + "\n" + "жжжжжжжжжж";
  // After the marker 17 bytes remain. The last line starts at byte 14 with two bytes per letter,
  // so byte 17 is inside its second letter. The cut moves to 16 and then back to the line break at
  // 13.
  EXPECT_EQ(cut_stack(cyr, 12 + 17), "ab\n" + std::string(10, 'x') + "\n[truncated]");
}

TEST(Report, FitDropsNewestAttachmentsThenCutsStackThenSignature) {
  Report manual = new_report(context(), "manual", 0);
  for (int i = 0; i < 5; ++i) {
    Report a = new_report(context(), "panic", i);
    a.signature = "crash " + std::to_string(i);
    a.stack = std::string(15'000, 'a');
    a.description = std::string(45'000, 'd');  // about 60,000 bytes each, 300,000 in all
    manual.attachments.push_back(a);
  }
  // This stack is cut even though the three attachments that remain would fit with it whole: about
  // 75,000 + 60,000 + 60,000 bytes. The bound on an attachment's stack holds on its own, apart
  // from the total.
  manual.attachments[0].stack = std::string(30'000, 's');
  const Report fitted = fit_report(manual);
  EXPECT_LE(report_json(fitted).size(), kReportSizeLimit);
  ASSERT_EQ(fitted.attachments.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(fitted.attachments[i].signature, "crash " + std::to_string(i));
  EXPECT_EQ(fitted.attachments[0].stack, "\n[truncated]") << "a stack of one long line is cut to the marker";
  EXPECT_EQ(fitted.attachments[1].occurred_at, "1970-01-01T00:00:01Z");

  Report crash = new_report(context(), "panic", 0);
  crash.signature = "panic at x";
  for (int i = 0; crash.stack.size() < 250'000; ++i) crash.stack += std::to_string(i) + ": 0x55d2 frame\n";
  const Report cut = fit_report(crash);
  EXPECT_LE(report_json(cut).size(), kReportSizeLimit);
  EXPECT_GT(report_json(cut).size(), kReportSizeLimit - 10'000) << "cut once, by about the excess";
  EXPECT_TRUE(cut.stack.ends_with("frame\n[truncated]"));

  // With no attachments and no stack to give up, only the signature is shortened, to 40 characters
  // with the ellipsis. The description is the user's own text and stays whole, even at 210,000
  // bytes.
  Report problem = new_report(context(), "user_report", 0);
  problem.signature = std::string(60, 's');
  problem.description = std::string(210'000, 'd');
  const Report over = fit_report(problem);
  EXPECT_EQ(over.signature, std::string(39, 's') + "…");
  EXPECT_EQ(over.description, problem.description);

  Report exact = new_report(context(), "user_report", 0);
  exact.description = "x";
  // The one "x" is already part of the measured size, hence the + 1. It had to be there for the
  // measurement because an empty description is not written, and its key would be missing from the
  // count.
  exact.description = std::string(kReportSizeLimit - report_json(exact).size() + 1, 'x');
  ASSERT_EQ(report_json(exact).size(), kReportSizeLimit);
  exact.signature = std::string(50, 'q');
  // The signature key is written even when empty, so 50 characters there and 50 fewer here leave
  // the size exactly at the limit.
  exact.description.resize(exact.description.size() - 50);
  EXPECT_EQ(fit_report(exact).signature, exact.signature) << "204,800 bytes fit";
  exact.description += "x";
  EXPECT_EQ(fit_report(exact).signature, std::string(39, 'q') + "…") << "204,801 do not";
}
