/*
 * Checks how the interface language follows from the explicit setting and from the locale
 * variables LANGUAGE, LC_ALL, LC_MESSAGES and LANG. ScopedEnv guards put a chosen combination in
 * place, and the language or the locale list is read while those guards are still in scope. The
 * environment belongs to the whole process, so these tests must not run beside threads that read
 * or change the same variables.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/strings/ui_lang.h"
#include "tests/support/test_util.h"

namespace talvex {
namespace {

using test::ScopedEnv;

// Null marks a variable that a row leaves out. Designated initialisers must keep this field order.
struct Locale {
  const char* language = nullptr;
  const char* lc_all = nullptr;
  const char* lc_messages = nullptr;
  const char* lang = nullptr;
};

// The guards live until the return expression has been evaluated, so the lookup sees the chosen
// variables.
UiLang resolve(UiLang setting, const Locale& l) {
  ScopedEnv a("LANGUAGE", l.language), b("LC_ALL", l.lc_all), c("LC_MESSAGES", l.lc_messages), d("LANG", l.lang);
  return effective_ui_lang(setting);
}

TEST(UiLanguage, ResolvesFromSettingAndLocale) {
  struct Case {
    UiLang setting;
    Locale env;
    UiLang expected;
  };
  // LANGUAGE is searched from left to right: "de:ru" passes over de and gives Russian, while
  // "en:ru" stops at English.
  const Case cases[] = {
      {UiLang::En, {.lang = "ru_RU.UTF-8"}, UiLang::En},
      {UiLang::Ru, {.lang = "en_US.UTF-8"}, UiLang::Ru},
      {UiLang::System, {.language = "uk:en"}, UiLang::Ru},
      {UiLang::System, {.language = "de:ru", .lang = "en_US.UTF-8"}, UiLang::Ru},
      {UiLang::System, {.language = "en:ru"}, UiLang::En},
      {UiLang::System, {.lc_all = "C", .lang = "ru_RU.UTF-8"}, UiLang::Ru},
      {UiLang::System, {.lang = "C.UTF-8"}, UiLang::En},
      {UiLang::System, {}, UiLang::En},
      {UiLang::System, {.lang = "RU_ru"}, UiLang::Ru},
      {UiLang::System, {.lang = "ru.UTF-8"}, UiLang::Ru},
      {UiLang::System, {.language = "sr_RS@latin:kk"}, UiLang::Ru},
      {UiLang::System, {.lang = "pt_BR.UTF-8"}, UiLang::En},
      {UiLang::System, {.language = "", .lang = "be_BY.UTF-8"}, UiLang::Ru},
      {UiLang::System, {.language = "fr::ka_GE"}, UiLang::Ru},
      {UiLang::System, {.lc_messages = "hy_AM", .lang = "en_GB"}, UiLang::Ru},
      {UiLang::System, {.language = "POSIX", .lc_all = "en_US", .lang = "ru_RU"}, UiLang::En},
      {UiLang::System, {.lang = "eng_US"}, UiLang::En},  // a code of another length decides nothing
      {UiLang::System, {.language = "ru\xff", .lang = "en_US"}, UiLang::En},  // invalid text is skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("LANGUAGE=") + (c.env.language ? c.env.language : "-") +
                 " LC_ALL=" + (c.env.lc_all ? c.env.lc_all : "-") + " LANG=" + (c.env.lang ? c.env.lang : "-"));
    EXPECT_EQ(resolve(c.setting, c.env), c.expected);
  }
}

TEST(UiLanguage, LocaleListIsNormalisedWithoutRepeats) {
  // Three spellings of ru-RU collapse into the first one, and modifiers and encodings are cut off.
  ScopedEnv a("LANGUAGE", "sr_RS@latin:ru_RU:ru-RU"), b("LC_ALL", nullptr), c("LC_MESSAGES", "ru_RU.UTF-8"),
      d("LANG", "de_DE.ISO-8859-1@euro");
  EXPECT_EQ(user_locale_list(), (std::vector<std::string>{"sr-RS", "ru-RU", "de-DE"}));
}

}  // namespace
}  // namespace talvex
