// The test build under a Russian locale, where the C library writes decimal commas: the numbers the
// program writes into its log and its history keep the decimal point.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "core/runtime/fs.h"
#include "core/text/postprocess.h"
#include "tests/e2e/harness.h"
#include "tests/support/cloud_fixture.h"
#include "tests/support/tiny_model.h"

using namespace talvex;
using namespace talvex::e2e;

namespace {

// The log lines that hold a number with a decimal comma.
std::vector<std::string> comma_numbers(const std::vector<std::string>& lines) {
  static const std::regex comma(R"([0-9],[0-9])");
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (std::regex_search(l, comma)) out.push_back(l);
  return out;
}

bool has_line_matching(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex re(pattern);
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_search(l, re); });
}

}  // namespace

TEST(RussianLocale, NumbersInTheLogAndTheHistoryKeepTheirPoint) {
  const std::vector<std::string> ru = russian_locale_env();
  {
    // The locale is real: the C library itself writes a comma under it.
    Child probe({"/usr/bin/printf", "%.1f\\n", "3,5"}, ru);
    ASSERT_TRUE(probe.wait_exit());
    ASSERT_EQ(probe.out_lines(), std::vector<std::string>{"3,5"}) << probe.err_text();
  }
  struct Case {
    const char* name;
    bool cloud;
    std::vector<std::string> lines;  // patterns of lines the dictation must log
    std::string text;
  };
  const Case cases[] = {
      {"local engine",
       false,
       {R"(talvex: local segment [0-9]+\.[0-9] s decoded in [0-9]+\.[0-9]{2} s$)",
        R"(talvex: local text [0-9]+\.[0-9]{2} s after the release$)"},
       postprocess_text(test::kTinyPhrase, {}, true)},
      {"cloud engine", true, {R"(talvex: cloud final 3\.5s audio, [0-9]+ ms after release$)"}, "cloud words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CloudScript script;
    script.final_text = "cloud words";
    script.audio_s = 3.46;
    test::CloudFixture cloud(script, e2e_server_cert());
    AppHome home;
    if (c.cloud) write_cloud_settings(home);
    std::vector<std::string> env = ru;
    env.push_back("TALVEX_E2E_CLOUD_HOST=127.0.0.1:" + std::to_string(cloud.port()));
    env.push_back("TALVEX_E2E_CLOUD_TOKEN=e2e-token");
    TargetWindow window;
    App app(home, {"--autostart"}, env);
    app.wait_ready();
    window.focus();
    Keyboard keys;
    const std::size_t start = start_held_dictation(app, keys);
    speak_into_held_dictation(home);
    keys.release(kAltGrKeycode);

    app.expect_log("talvex: pasted ", start);
    EXPECT_TRUE(window.wait_text(c.text)) << "window holds \"" << window.text() << "\"\n" << app.log();
    const auto lines = app.child().err_lines();
    for (const auto& pattern : c.lines) EXPECT_TRUE(has_line_matching(lines, pattern)) << pattern << "\n" << app.log();
    EXPECT_EQ(comma_numbers(lines), std::vector<std::string>{}) << app.log();

    auto entries = home.entries();
    ASSERT_EQ(entries.size(), 1u) << app.log();
    EXPECT_EQ(entries[0].value("status", ""), "ok");
    EXPECT_EQ(entries[0].value("text", ""), c.text);
    EXPECT_GT(entries[0].value("duration_s", 0.0), 2.0);
    // The stored record is plain JSON: its number is written with a point.
    auto raw = read_file(home.history() / (entries[0].value("id", "") + ".json"));
    ASSERT_TRUE(raw);
    EXPECT_TRUE(std::regex_search(*raw, std::regex(R"("duration_s":\s*[0-9]+\.[0-9]+)"))) << *raw;
  }
}
