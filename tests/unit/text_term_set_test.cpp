/*
 * Checks brand-term rules on their way from raw variant text to a set search: blank variants are
 * dropped, rules are sorted longest first, each variant becomes an RE2 pattern, and the set
 * reports which rules occur in a text. A rule's position ties these steps together, because
 * rules_in answers with indexes into rules(), so a change of order changes what a search returns.
 * Several tests read the one set that shared_term_set() builds for the process and find a rule in
 * it by its pattern text. The last test checks that a built-in pattern that does not compile ends
 * the process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>
#include <vector>

#include "core/runtime/utf8.h"
#include "core/text/term_dictionary.h"
#include "core/text/term_set.h"

namespace talvex {
namespace {

std::string pattern_of(const CompiledTermRule& rule) { return rule.pattern->pattern(); }

// Builds the variant's pattern again and looks for the first rule with the same text. A variant
// without a rule gives rules.size(), not an error, and a blank variant must not be passed, because
// the empty result of term_pattern is dereferenced.
std::size_t index_of(const TermSet& set, std::string_view variant) {
  const std::string wanted = *term_pattern(variant);
  const auto& rules = set.rules();
  const auto it = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return pattern_of(r) == wanted; });
  return static_cast<std::size_t>(it - rules.begin());
}

TEST(TermSet, RuleOrderLongestFirstThenFixes) {
  const TermSet& set = shared_term_set();
  const auto& rules = set.rules();
  // 1600 dictionary rules at 0 to 1599, then four fixes at 1600 to 1603. A new dictionary entry
  // shifts the fixed positions below, so the count and the table change together.
  ASSERT_EQ(rules.size(), 1604u);

  struct Expected {
    std::size_t index;
    const char* variant;
    const char* canonical;
  };
  const Expected expected[] = {
      {0, "amazon web services", "Amazon Web Services"},
      {1, "adobe after effects", "Adobe After Effects"},
      {2, "интеллиджей айдиа", "IntelliJ IDEA"},
      // The 3-character variants close the dictionary rules, in dictionary order: "гит" is six
      // bytes but three characters, so it sorts with "xai" and "ios".
      {1593, "xai", "xAI"},
      {1594, "гит", "Git"},
      {1595, "юрл", "URL"},
      {1596, "урл", "URL"},
      {1597, "пдф", "PDF"},
      {1598, "эпл", "Apple"},
      {1599, "ios", "iOS"},
      // The fixes follow, sorted only among themselves: "лати" comes after "гит".
      {1600, "диплоить", "деплоить"},
      {1601, "диплой", "деплой"},
      {1602, "диплоя", "деплоя"},
      {1603, "лати", "латте"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.variant);
    EXPECT_EQ(pattern_of(rules.at(e.index)), *term_pattern(e.variant));
    EXPECT_EQ(rules.at(e.index).canonical, e.canonical);
  }
  // Equal lengths keep dictionary order.
  EXPECT_LT(index_of(set, "stable diffusion"), index_of(set, "google analytics"));
  // index_of gives size() for a missing variant, so this bound proves that both rules compared in
  // the line above exist.
  EXPECT_LT(index_of(set, "google analytics"), rules.size());
  EXPECT_LT(index_of(set, "гугл"), index_of(set, "ворд"));
}

TEST(TermSet, StableSortCountsCharactersNotBytes) {
  // In characters the lengths are 2, 3, 4, 3, 2, 3, which gives 3, then 2, 4, 6 in input order,
  // then 1, 5. Counted in bytes, "гит" would have 6 and come before "abcd".
  std::vector<TermRule> rules = {{"ab", "1"}, {"гит", "2"}, {"abcd", "3"}, {"xyz", "4"}, {"ёж", "5"}, {"abc", "6"}};
  sort_longest_first(rules);
  std::vector<std::string> order;
  for (const auto& r : rules) order.push_back(r.canonical);
  EXPECT_EQ(order, (std::vector<std::string>{"3", "2", "4", "6", "1", "5"}));
}

TEST(TermSet, DropBlankRules) {
  // Blank includes the no-break space U+00A0 and the ideographic space U+3000. " b " stays, since
  // white space around a word does not make the variant blank.
  std::vector<TermRule> rules = {{"a", "1"}, {"", "2"}, {" \t\n", "3"}, {"\u00A0\u3000", "4"}, {" b ", "5"}};
  drop_blank_rules(rules);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].canonical, "1");
  EXPECT_EQ(rules[1].canonical, "5");
}

TEST(TermSet, RussianFixesInOrder) {
  // The fixes come back unsorted. In the shared set the eight letters of "диплоить" move it from
  // third place to the first of the four.
  const auto fixes = russian_fixes();
  ASSERT_EQ(fixes.size(), 4u);
  const std::pair<const char*, const char*> expected[] = {
      {"диплой", "деплой"}, {"диплоя", "деплоя"}, {"диплоить", "деплоить"}, {"лати", "латте"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(fixes[i].variant, expected[i].first);
    EXPECT_EQ(fixes[i].canonical, expected[i].second);
  }
}

TEST(TermSet, PatternText) {
  const std::string ws(kWhiteSpaceRun);
  EXPECT_EQ(*term_pattern("гит хаб"), "(?i)гит" + ws + "хаб");
  // White space at the ends vanishes, and a mixed run inside becomes a single kWhiteSpaceRun, so
  // both spellings give one pattern.
  EXPECT_EQ(*term_pattern("  гит \t\u00A0 хаб\n"), "(?i)гит" + ws + "хаб");
  EXPECT_EQ(*term_pattern("node.js"), "(?i)node\\.js");
  EXPECT_EQ(*term_pattern("wi-fi"), "(?i)wi\\-fi");
  // The (?i) flag joins upper and lower case but not е with ё, which are different letters, so
  // each of them becomes a class of all four forms.
  EXPECT_EQ(*term_pattern("вебсокет"), "(?i)в[еёЕЁ]бсок[еёЕЁ]т");
  EXPECT_EQ(*term_pattern("let's encrypt"), "(?i)let's" + ws + "encrypt");
  EXPECT_EQ(*term_pattern("\\.+*?()|[]{}^$#&-~"), "(?i)\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$\\#\\&\\-\\~");
  EXPECT_EQ(yo_class("ЁлкЕ ё"), "[еёЕЁ]лк[еёЕЁ] [еёЕЁ]");
  EXPECT_EQ(pattern_words(" a.b  ёж "), (std::vector<std::string>{"a\\.b", "[еёЕЁ]ж"}));
  // A variant without any word has no pattern; an empty one would match every text.
  EXPECT_FALSE(term_pattern("").has_value());
  EXPECT_FALSE(term_pattern(" \t\u2028").has_value());
}

TEST(TermSet, EscapedSpecialsMatchOnlyThemselves) {
  const std::string literal = "a\\b.c+d*e?f(g)h|i[j]k{l}m^n$o#p&q-r~s";
  RE2 re(*term_pattern(literal));
  ASSERT_TRUE(re.ok()) << re.error();
  EXPECT_TRUE(RE2::FullMatch(literal, re));
  // The first text has x in place of the dot and the second lacks the backslash, so each differs
  // from the literal in one escaped character.
  EXPECT_FALSE(RE2::FullMatch("a\\bxc+d*e?f(g)h|i[j]k{l}m^n$o#p&q-r~s", re));
  EXPECT_FALSE(RE2::FullMatch("ab.c+d*e?f(g)h|i[j]k{l}m^n$o#p&q-r~s", re));
}

// RE2's \s knows only ASCII white space; the class between words must be Unicode's White_Space.
TEST(TermSet, WhiteSpaceClassIsUnicodeWhiteSpace) {
  RE2 run("(?:" + std::string(kWhiteSpaceRun) + ")");
  ASSERT_TRUE(run.ok()) << run.error();
  // Each code point below U+3100 is tried, which covers the last white space character, U+3000;
  // above that every 97th is a sample. Surrogates are skipped because UTF-8 cannot encode them.
  for (char32_t c = 1; c <= 0x10FFFF; c += (c < 0x3100 ? 1 : 97)) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    utf8_append(s, c);
    EXPECT_EQ(RE2::FullMatch(s, run), is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(TermSet, PatternMatching) {
  struct Case {
    const char* variant;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"телеграм", "тёлеграм", true},
      {"телеграм", "ТЕЛЕГРАМ", true},
      {"телеграм", "ТЁЛЕГРАМ", true},
      {"фаєрбейз", "ФАЄРБЕЙЗ", true},
      {"гит хаб", "гит   хаб", true},
      {"гит хаб", "гит\tхаб", true},
      {"гит хаб", "гит\nхаб", true},
      {"гит хаб", "гит\u00A0хаб", true},
      {"гит хаб", "гит\u2003\u3000хаб", true},
      {"гит хаб", "гитхаб", false},
      {"гит хаб", "гит-хаб", false},
      {"node.js", "nodexjs", false},
      {"node.js", "NODE.JS", true},
      {"wi-fi", "wi fi", false},
      {"lumen quokka’s", "Lumen Quokka’s", true},
      {"lumen quokka’s", "lumen quokka's", false},
  };
  for (const auto& c : cases) {
    RE2 re(*term_pattern(c.variant));
    ASSERT_TRUE(re.ok());
    // The patterns carry no anchors, so a match anywhere in the text counts.
    EXPECT_EQ(RE2::PartialMatch(c.text, re), c.matches) << c.variant << " in " << c.text;
  }
}

TEST(TermSet, SearchReportsEveryRuleWithAMatchAscending) {
  const TermSet& set = shared_term_set();
  // "гит хаб" overlaps "гит"; "гугл докс" overlaps "гугл"; no boundary test in the set search, so
  // "гитара" reports "гит" as well.
  const auto hits = set.rules_in("ВОТСАП и гит хаб, гитара, гугл докс, диплой");
  EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end()));
  // Hits come in rule order, not text order, so the expected indexes are sorted before the
  // comparison.
  std::vector<std::size_t> expected = {index_of(set, "вотсап"), index_of(set, "гит хаб"), index_of(set, "гит"),
                                       index_of(set, "гугл докс"), index_of(set, "гугл"), index_of(set, "диплой")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(std::vector<std::size_t>(hits.begin(), hits.end()), expected);
  EXPECT_TRUE(set.rules_in("ничего знакомого здесь нет").empty());
}

// When the set cannot run, every rule is offered, so the caller still tries them all.
TEST(TermSet, SearchThatCannotRunOffersEveryRule) {
  RE2::Options options;
  options.set_log_errors(false);
  // Compile is never called on this set, so it cannot match; the option above keeps the engine
  // from logging that.
  RE2::Set never_compiled(options, RE2::UNANCHORED);
  std::vector<CompiledTermRule> rules;
  for (const char* v : {"гитхаб", "вотсап", "телеграм"}) {
    never_compiled.Add(*term_pattern(v), nullptr);
    rules.push_back({v, std::make_unique<const RE2>(*term_pattern(v))});
  }
  const TermSet set(std::move(never_compiled), std::move(rules));
  // The text holds just the second variant, yet all three indexes come back.
  EXPECT_EQ(set.rules_in("только вотсап"), (std::vector<int>{0, 1, 2}));
}

TEST(TermSet, FirstUseFromManyThreadsBuildsOnce) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const TermSet*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The latch lets the threads go together, so that their first calls really compete.
      start.arrive_and_wait();
      // Each thread writes its own slot of a vector sized beforehand, so no lock is needed.
      seen[static_cast<std::size_t>(i)] = &shared_term_set();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, seen.front());
  // The count is for the whole process, so it stays 1 even when an earlier test has already built
  // the set.
  EXPECT_EQ(shared_term_set_builds(), 1);
  EXPECT_EQ(seen.front()->rules().size(), 1604u);
}

TEST(TermSetDeathTest, BadBuiltinPatternEndsTheProcess) {
  // Far beyond the engine's default limit for a single pattern.
  std::string huge;
  for (int i = 0; i < 100000; ++i) huge += "е";
  // EXPECT_EXIT runs the call in a child process, so exit code 101 does not end the test run; the
  // message is looked for in the child's standard error.
  EXPECT_EXIT(build_term_set({{"ok", "Ok"}, {huge, "Huge"}}), testing::ExitedWithCode(101),
              "valid builtin brand regex: pattern too large");
}

}  // namespace
}  // namespace talvex
