#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "core/text/postprocess.h"
#include "core/text/term_set.h"

namespace talvex {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

// Recognised text in, pasted text out, with the built-in terms on and no user terms.
const Case kBuiltinCases[] = {
    // Trims and white space.
    {"", ""},
    {" \t\n\u00A0\u3000 ", ""},
    {"  привет  ", "привет"},
    {"\n\nпривет\r\n", "привет"},
    {"строка\n\nгитхаб", "строка\n\nGitHub"},
    // Spoken forms, inflected forms and letter case.
    {"я залил на гитхаб", "я залил на GitHub"},
    {"на гитхабе", "на GitHub"},
    {"GITHUB", "GitHub"},
    {"Гитхабом", "GitHub"},
    {"push it to github and gitlab", "push it to GitHub and GitLab"},
    {"я виклав на гітхабі і в ютубі", "я виклав на GitHub і в YouTube"},
    {"у телеграмі", "у телеграмі"},  // that entry lists no Ukrainian forms
    {"обновил ios и macos", "обновил iOS и macOS"},
    {"ссылка на юрл и урл в пдф", "ссылка на URL и URL в PDF"},
    // Words of a variant are joined by any run of white space, never by nothing or a hyphen.
    {"гит  хаб", "GitHub"},
    {"гит\nхаб", "GitHub"},
    {"гит\u00A0хаб", "GitHub"},
    {"гит\u2003хаб", "GitHub"},
    // е and ё match each other in either case.
    {"тёлеграм", "Telegram"},
    {"ТЁЛЕГРАМ и телеграмм", "Telegram и Telegram"},
    // A match needs no letter or digit of any script next to it.
    {"гитара", "гитара"},
    {"гитхаб2", "гитхаб2"},
    {"гитхаб\u0663", "гитхаб\u0663"},  // Arabic-Indic digit
    {"ютубⅣ", "ютубⅣ"},            // a letter number
    {"гитхаб_ci", "GitHub_ci"},
    {"гит-хаб", "Git-хаб"},
    {"(гитхаб)", "(GitHub)"},
    {"гитхаб\uE000", "GitHub\uE000"},  // private use is not a letter
    {"node.js и nodexjs", "Node.js и nodexjs"},
    {"wi-fi и вайфай", "Wi-Fi и Wi-Fi"},
    {"let's encrypt", "Let's Encrypt"},
    {"lumen quokka’s и lumen quokka's", "Lumen Quokkas и Lumen Quokkas"},
    // The longest variant wins where variants overlap.
    {"гугл докс и гугл", "Google Docs и Google"},
    {"гитхаб экшнс", "GitHub Actions"},
    {"интеллиджей айдиа и интеллиджей", "IntelliJ IDEA и IntelliJ"},
    {"гугл клауд код", "Google Cloud код"},
    {"хаггинг фейс тайм", "Hugging Face тайм"},
    // Overlapping variants of equal length: the earlier entry of the dictionary wins.
    {"эй пи ай клауд", "API клауд"},
    {"whats app store", "whats App Store"},
    {"mac book air pods pro", "MacBook Air pods pro"},
    // An entry changes only the forms it lists.
    {"windows и виндовс", "windows и Windows"},
    {"python и пайтон", "python и Python"},
    // The word fixes; the canonical text replaces whatever case was spoken.
    {"диплой и диплоить", "деплой и деплоить"},
    {"Диплой", "деплой"},
    {"два лати", "два латте"},
    {"вотсап, телеграмм и вайбер", "WhatsApp, Telegram и Viber"},
    // Spacing before punctuation.
    {"привет , мир", "привет, мир"},
    {"привет ,мир", "привет,мир"},
    {"да   нет  !", "да нет!"},
    {"a\t,", "a\t,"},
    {"a \t ,", "a,"},
    {"гитхаб .", "GitHub."},
    {"a\t\tb", "a b"},
    // Text that happens to hold the placeholder marks keeps them.
    {"\uF8F0x\uF8F1 гитхаб \uF8F07\uF8F1", "\uF8F0x\uF8F1 GitHub \uF8F07\uF8F1"},
};

TEST(Postprocess, BuiltinTermsAndSpacing) {
  for (const auto& c : kBuiltinCases) EXPECT_EQ(postprocess_text(c.input, {}, true), c.expected) << c.input;
}

TEST(Postprocess, WithoutBuiltinTermsOnlyTrimsAndSpacing) {
  EXPECT_EQ(postprocess_text("  гитхаб   ,  диплой  \n", {}, false), "гитхаб, диплой");
  EXPECT_EQ(postprocess_text("\t", {}, false), "");
}

TEST(Postprocess, UserTermsRunFirstLongestFirstInGivenOrder) {
  // A user term takes the span before any built-in rule sees it, and its canonical text is not
  // looked at again.
  EXPECT_EQ(postprocess_text("мой гитхаб и гитхаб", {{"мой гитхаб", "гитхаб"}}, true), "гитхаб и GitHub");
  // Longer variants first, whatever their position in the list.
  EXPECT_EQ(postprocess_text("ab cd ef", {{"cd", "X"}, {"ab cd ef", "Y"}}, false), "Y");
  // Equal lengths run in the order given: the first takes the overlap.
  EXPECT_EQ(postprocess_text("ab cd ef", {{"ab cd", "X"}, {"cd ef", "Y"}}, false), "X ef");
  EXPECT_EQ(postprocess_text("ab cd ef", {{"cd ef", "Y"}, {"ab cd", "X"}}, false), "ab Y");
  // Blank variants are dropped; the user term's boundary test is the same as the built-in one.
  EXPECT_EQ(postprocess_text("kb kbd", {{"  ", "Blank"}, {"kb", "KB"}}, false), "KB kbd");
  // A term whose pattern does not compile is skipped, the others still run.
  std::string huge;
  for (int i = 0; i < 100000; ++i) huge += "е";
  EXPECT_EQ(postprocess_text("ёлка лати", {{huge, "X"}, {"ёлка", "Ёлка"}}, true), "Ёлка латте");
}

TEST(Postprocess, UserTermCacheKeepsWorkingPastItsLimit) {
  std::vector<TermRule> terms;
  for (int i = 0; i < 2100; ++i) terms.push_back({"term" + std::to_string(i), "T" + std::to_string(i)});
  EXPECT_EQ(postprocess_text("term7 term2099", terms, false), "T7 T2099");
  EXPECT_EQ(postprocess_text("term7 term2099", terms, false), "T7 T2099");
}

TEST(Postprocess, PlaceholderNumbersCountReplacingRules) {
  EXPECT_EQ(term_placeholder(0), "\uF8F0" "0\uF8F1");
  EXPECT_EQ(term_placeholder(12), "\uF8F0" "12\uF8F1");
  // The numbers go to rules that replaced something, in the order they ran.
  EXPECT_EQ(postprocess_text("zz xx yy", {{"xx", "X"}, {"nothing", "N"}, {"yy", "Y"}, {"zz", "Z"}}, false), "Z X Y");
}

TEST(Postprocess, TermsForNumbersLeaveEarlierReplacementsAlone) {
  // The placeholder of an earlier replacement carries its number as digits: a term for a number must
  // not rewrite it, or the earlier canonical text is lost and the marks reach the paste.
  EXPECT_EQ(postprocess_text("open ai 0 1", {{"open ai", "OpenAI"}, {"0", "zero"}, {"1", "one"}}, false),
            "OpenAI zero one");
  EXPECT_EQ(apply_user_term("\uF8F0" "0\uF8F1 0", "0", "#"), "\uF8F0" "0\uF8F1 #");
  // Every placeholder is spared, wherever it stands among the others and the matches.
  const std::string p0 = term_placeholder(0), p10 = term_placeholder(10);
  EXPECT_EQ(apply_user_term("0 " + p0 + " 0 " + p10 + p0 + " 0 " + p0, "0", "#"),
            "# " + p0 + " # " + p10 + p0 + " # " + p0);
}

TEST(Postprocess, ApplyTermRegex) {
  RE2 hub(*term_pattern("хаб"));
  const std::string p = term_placeholder(3);
  // Refused matches are skipped one character at a time; accepted ones are replaced.
  EXPECT_EQ(apply_term_regex("хабхаб хаб", hub, p), "хабхаб " + p);
  EXPECT_EQ(apply_term_regex("хаб", hub, p), p);
  EXPECT_FALSE(apply_term_regex("хабы", hub, p).has_value());
  EXPECT_FALSE(apply_term_regex("", hub, p).has_value());
  // A match that starts inside a refused one is still found.
  RE2 abab(*term_pattern("ab ab"));
  EXPECT_EQ(apply_term_regex("zab ab ab", abab, p), "zab " + p);
  // The text before the search position still counts for the boundary test.
  RE2 cd(*term_pattern("cd"));
  EXPECT_EQ(apply_term_regex("abcd cd", cd, p), "abcd " + p);
  // A pattern that can match nothing replaces nothing and ends.
  RE2 empty("x*");
  EXPECT_FALSE(apply_term_regex("abc", empty, p).has_value());
}

TEST(Postprocess, ApplyUserTerm) {
  const std::string p = term_placeholder(0);
  EXPECT_EQ(apply_user_term("скажи мой  проект", "мой проект", p), "скажи " + p);
  EXPECT_FALSE(apply_user_term("anything", " \t ", p).has_value());
  EXPECT_FALSE(apply_user_term("no match here", "term", p).has_value());
}

// A set that cannot run still lets every rule try the text.
TEST(Postprocess, TermSetThatCannotRunStillProcessesTheText) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2::Set never_compiled(options, RE2::UNANCHORED);
  std::vector<CompiledTermRule> rules;
  for (auto [variant, canonical] : {std::pair{"гит хаб", "GitHub"}, {"вотсап", "WhatsApp"}, {"гит", "Git"}}) {
    never_compiled.Add(*term_pattern(variant), nullptr);
    rules.push_back({canonical, std::make_unique<const RE2>(*term_pattern(variant))});
  }
  const TermSet set(std::move(never_compiled), std::move(rules));
  EXPECT_EQ(postprocess_text("гит хаб , гит и вотсап", {}, &set), "GitHub, Git и WhatsApp");
}

}  // namespace
}  // namespace talvex

// The spacing pass equals its definition as two replacements, "[ \t]{2,}" by one space and then
// " +([,.!?;:])" by the mark, on strings made of what matters to it.
TEST(Postprocess, SpacingMatchesItsTwoReplacements) {
  const RE2 runs("[ \\t]{2,}"), before_mark(" +([,.!?;:])");
  const std::vector<std::string> alphabet = {" ", "\t", ",", ".", "!", "?", ";", ":", "a", "я", "-"};
  std::mt19937 rng(5);
  for (int n = 0; n < 20'000; ++n) {
    std::string text;
    const int len = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < len; ++i) text += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    std::string want = text;
    const auto first = want.find_first_not_of(" \t");
    want = first == std::string::npos ? "" : want.substr(first, want.find_last_not_of(" \t") - first + 1);
    RE2::GlobalReplace(&want, runs, " ");
    RE2::GlobalReplace(&want, before_mark, "\\1");
    const auto a = want.find_first_not_of(" \t");
    want = a == std::string::npos ? "" : want.substr(a, want.find_last_not_of(" \t") - a + 1);
    ASSERT_EQ(talvex::postprocess_text(text, {}, nullptr), want) << "[" << text << "]";
  }
}
