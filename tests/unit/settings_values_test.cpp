/*
 * Checks that setting values and their text names convert both ways, and that command arguments
 * become such values or are refused with an exact message. JSON literals go through a strict parse
 * into the argument readers, which give back a value or an error. Whole error texts are compared,
 * so the wording and the order of the expected names are pinned too.
 */
#include <gtest/gtest.h>

#include "core/settings/setting_values.h"

namespace talvex {
namespace {

// The parse result is dereferenced unchecked, so the text must be valid JSON.
Json args(std::string_view text) { return *parse_json_strict(text); }

template <class T>
std::string rejection(const Result<T>& r) {
  // An accepted value turns into a word that matches none of the expected messages, so a wrong
  // acceptance shows up as a plain text mismatch.
  return r ? std::string("accepted") : r.error().full();
}

TEST(SettingValues, NamesRoundTripInDeclaredOrder) {
  EXPECT_EQ(value_name(UiLang::System), "system");
  EXPECT_EQ(value_name(SoundSet::SoftClick), "soft-click");
  EXPECT_EQ(value_name(SoundSet::UltraMinimal), "ultra-minimal");
  EXPECT_EQ(value_name(TextSize::XLarge), "xlarge");
  // Walks the name table itself, so a sound set added there is covered without a change here.
  for (auto n : SettingValueNames<SoundSet>::names) EXPECT_EQ(value_name(*value_from_name<SoundSet>(n)), n);
  EXPECT_EQ(value_to_json(Engine::Local), Json("local"));
  // Matching is case-sensitive, and an empty name gives no value instead of a default.
  EXPECT_FALSE(value_from_name<UiLang>("RU"));
  EXPECT_FALSE(value_from_name<Engine>(""));
}

TEST(SettingValues, CommandArgumentsAccepted) {
  EXPECT_EQ(arg_ui_lang("set_language", args(R"({"lang":"ru"})")), UiLang::Ru);
  EXPECT_EQ(arg_sound_set("set_sound_set", args(R"({"set":"quokka"})")), SoundSet::Quokka);
  EXPECT_EQ(arg_engine("set_engine", args(R"({"engine":"local"})")), Engine::Local);
  // The extra key `other` is ignored; only the key the command needs is read.
  EXPECT_EQ(arg_text_size("set_text_size", args(R"({"size":"xlarge","other":1})")), TextSize::XLarge);
}

TEST(SettingValues, CommandArgumentsRejected) {
  struct Case {
    const char* command;
    const char* args;
    const char* message;  // the exact rejection text
  };
  const Case cases[] = {
      {"set_text_size", R"({})", "command set_text_size missing required key size"},
      {"set_text_size", R"({"Size":"small"})", "command set_text_size missing required key size"},
      {"set_language", R"({"lang":"RU"})",
       "invalid args `lang` for command `set_language`: unknown value `RU`, expected one of `system`, `en`, `ru`"},
      {"set_sound_set", R"({"set":"Quokka"})",
       "invalid args `set` for command `set_sound_set`: unknown value `Quokka`, expected one of `off`, "
       "`soft-click`, `pup`, `bell`, `warm-beep`, `quokka`, `ultra-minimal`"},
      {"set_engine", R"({"engine":null})",
       "invalid args `engine` for command `set_engine`: invalid type: null, expected a string"},
      {"set_engine", R"({"engine":3})",
       "invalid args `engine` for command `set_engine`: invalid type: number 3, expected a string"},
      {"set_engine", R"({"engine":["local"]})",
       "invalid args `engine` for command `set_engine`: invalid type: array, expected a string"},
      // A value is its name as a string; no other JSON form names one.
      {"set_engine", R"({"engine":{"local":null}})",
       "invalid args `engine` for command `set_engine`: invalid type: object, expected a string"},
      {"set_sound_set", R"({"set":{"pup":null}})",
       "invalid args `set` for command `set_sound_set`: invalid type: object, expected a string"},
      {"set_engine", R"({"engine":{}})",
       "invalid args `engine` for command `set_engine`: invalid type: object, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string_view cmd = c.command;
    const Json a = args(c.args);
    // The last branch takes every command not named above it, so a row for a new command needs its
    // own branch or it is read as a text size.
    const std::string error = cmd == "set_engine"      ? rejection(arg_engine(cmd, a))
                              : cmd == "set_language"  ? rejection(arg_ui_lang(cmd, a))
                              : cmd == "set_sound_set" ? rejection(arg_sound_set(cmd, a))
                                                       : rejection(arg_text_size(cmd, a));
    EXPECT_EQ(error, c.message);
  }
}

}  // namespace
}  // namespace talvex
