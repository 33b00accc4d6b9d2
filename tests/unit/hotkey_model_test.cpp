/*
 * Checks the hotkey value itself: its stored text in both directions, its equality, its labels in
 * English and Russian, and which keys count as typing. Parsing accepts more spellings than writing
 * produces, so the tests compare the parsed value and the text written back from it. The loops
 * over named_keys cover the full key list, with totals that notice an added or lost key.
 */
#include <gtest/gtest.h>

#include "core/hotkey/hotkey_model.h"

namespace talvex {
namespace {

constexpr ModifierSet kCtrl = modifier_bit(Modifier::Ctrl);
constexpr ModifierSet kAlt = modifier_bit(Modifier::Alt);
constexpr ModifierSet kShift = modifier_bit(Modifier::Shift);
constexpr ModifierSet kMeta = modifier_bit(Modifier::Meta);

TEST(HotkeyModel, EveryKeyRoundTripsThroughItsText) {
  std::size_t count = 0;
  for (Key k : named_keys()) {
    ++count;
    for (ModifierSet mods : {ModifierSet(0), ModifierSet(kCtrl | kShift), ModifierSet(kCtrl | kAlt | kShift | kMeta)}) {
      // Modifier keys are tried without modifiers, because the parser drops modifiers in front of
      // them: Ctrl+AltGr reads as plain AltGr and would not come back equal.
      Hotkey hk{k, 0, is_modifier_key(k) ? ModifierSet(0) : mods};
      const std::string text = hotkey_to_string(hk);
      auto back = parse_hotkey(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, hk) << text;
      EXPECT_EQ(hotkey_to_string(*back), text);
    }
  }
  // Also keeps the loop above from passing on an empty or shortened key list.
  EXPECT_EQ(count, 105u);
  // The largest value here is the greatest 32-bit number, one below the value that
  // RejectsInvalidTexts expects to fail.
  for (std::uint32_t code : {0u, 135u, 4294967295u}) {
    Hotkey hk{Key::Unknown, code, kAlt};
    EXPECT_EQ(parse_hotkey(hotkey_to_string(hk)), hk);
  }
}

TEST(HotkeyModel, ParsesAndWritesTexts) {
  struct Case {
    const char* text;
    Hotkey parsed;
    const char* written;
  };
  // The last part is the key and the parts before it are modifiers, where aliases, side names and
  // repeats fold together. In the longest text Cmd and Win both become Meta, AltRight becomes Alt,
  // ShiftLeft Shift and ControlRight Ctrl. Writing uses the fixed order Ctrl, Alt, Shift, Meta,
  // whatever the order read.
  const Case cases[] = {
      {"AltGr", Hotkey::default_key(), "AltGr"},
      {"Control+Super+KeyE", {Key::KeyE, 0, ModifierSet(kCtrl | kMeta)}, "Ctrl+Meta+KeyE"},
      {"Unknown(135)", {Key::Unknown, 135, 0}, "Unknown(135)"},
      {"Alt+Unknown(191)", {Key::Unknown, 191, kAlt}, "Alt+Unknown(191)"},
      {"Shift+ControlLeft", {Key::ControlLeft, 0, 0}, "ControlLeft"},
      {"Ctrl+AltGr", {Key::AltGr, 0, 0}, "AltGr"},
      {"Alt+Alt+F9", {Key::F9, 0, kAlt}, "Alt+F9"},
      {"Meta+Space", {Key::Space, 0, kMeta}, "Meta+Space"},
      {"Cmd+Win+AltRight+ShiftLeft+ControlRight+Kp5", {Key::Kp5, 0, ModifierSet(kCtrl | kAlt | kShift | kMeta)},
       "Ctrl+Alt+Shift+Meta+Kp5"},
  };
  for (const auto& c : cases) {
    auto hk = parse_hotkey(c.text);
    ASSERT_TRUE(hk) << c.text;
    EXPECT_EQ(*hk, c.parsed) << c.text;
    EXPECT_EQ(hotkey_to_string(*hk), c.written);
  }
}

TEST(HotkeyModel, RejectsInvalidTexts) {
  // Names must match in case, with no spaces and no empty part around a plus. The number in
  // Unknown(...) takes digits alone, with no sign, and must fit 32 bits, so 4294967296 is one too
  // many.
  for (const char* text : {"ctrl+KeyA", "Ctrl+keya", " Ctrl+KeyA", "Ctrl+KeyA ", "Ctrl++KeyA", "Ctrl+", "+KeyA", "",
                           "Option+KeyA", "Unknown()", "Unknown(-1)", "Unknown(4294967296)", "Unknown(12a)",
                           "Unknown(+5)", "Unknown(5", "Unknown", "Ctrl+Unknown(99999999999999999999)"}) {
    EXPECT_FALSE(parse_hotkey(text)) << '"' << text << '"';
  }
}

TEST(HotkeyModel, EqualityIgnoresCodeOfNamedKeys) {
  // A named key is fully identified by its name, so a leftover code must not make two equal
  // hotkeys differ; for Unknown the code is the identity.
  EXPECT_EQ((Hotkey{Key::KeyA, 5, 0}), (Hotkey{Key::KeyA, 0, 0}));
  EXPECT_NE((Hotkey{Key::Unknown, 5, 0}), (Hotkey{Key::Unknown, 6, 0}));
  EXPECT_NE((Hotkey{Key::KeyA, 0, kCtrl}), (Hotkey{Key::KeyA, 0, 0}));
  EXPECT_EQ(key_name(Key::Unknown, 135), "Unknown(135)");
}

TEST(HotkeyModel, LabelsInBothLanguages) {
  struct Case {
    Hotkey hk;
    const char* en;
    const char* ru;
  };
  // A modifier key that stands alone is labelled with its side, while a modifier in a combination
  // has none. Unknown codes appear in hexadecimal: 135 is 8 * 16 + 7, so 0x87.
  const Case cases[] = {
      {Hotkey::default_key(), "Right Alt", "правый Alt"},
      {{Key::Alt, 0, 0}, "Left Alt", "левый Alt"},
      {{Key::ControlLeft, 0, 0}, "Left Ctrl", "левый Ctrl"},
      {{Key::ShiftRight, 0, 0}, "Right Shift", "правый Shift"},
      {{Key::MetaLeft, 0, 0}, "Left Super", "левый Super"},
      {{Key::KeyD, 0, ModifierSet(kCtrl | kShift)}, "Ctrl+Shift+D", "Ctrl+Shift+D"},
      {{Key::Space, 0, kMeta}, "Super+Space", "Super+Пробел"},
      {{Key::Kp5, 0, kCtrl}, "Ctrl+Num 5", "Ctrl+Num 5"},
      {{Key::KeyA, 0, ModifierSet(kCtrl | kAlt | kShift | kMeta)}, "Ctrl+Alt+Shift+Super+A", "Ctrl+Alt+Shift+Super+A"},
      {{Key::Unknown, 255, 0}, "Key 0xFF", "Клавиша 0xFF"},
      {{Key::Unknown, 135, kCtrl}, "Ctrl+Key 0x87", "Ctrl+Клавиша 0x87"},
      {{Key::Num0, 0, 0}, "0", "0"},
      {{Key::Return, 0, 0}, "Enter", "Enter"},
      {{Key::PageDown, 0, 0}, "Page Down", "Page Down"},
      {{Key::PrintScreen, 0, 0}, "Print Screen", "Print Screen"},
      {{Key::LeftArrow, 0, 0}, "\u2190", "\u2190"},
      {{Key::BackQuote, 0, 0}, "`", "`"},
      {{Key::IntlBackslash, 0, 0}, "\\", "\\"},
      {{Key::KpDelete, 0, 0}, "Num Del", "Num Del"},
      {{Key::KpReturn, 0, 0}, "Num Enter", "Num Enter"},
      {{Key::Function, 0, 0}, "Fn", "Fn"},
      {{Key::F11, 0, 0}, "F11", "F11"},
      {{Key::CapsLock, 0, 0}, "CapsLock", "CapsLock"},
      {{Key::Insert, 0, 0}, "Insert", "Insert"},
      // Outside the invariant: a modifier key with modifiers is named by its modifier word.
      {{Key::AltGr, 0, kCtrl}, "Ctrl+Alt", "Ctrl+Alt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hotkey_label(c.hk, UiLang::En), c.en);
    EXPECT_EQ(hotkey_label(c.hk, UiLang::Ru), c.ru);
  }
}

TEST(HotkeyModel, TypingKeys) {
  std::size_t typing = 0;
  // Each true adds 1, so the sum is the number of typing keys: 69 of the 105 named ones.
  for (Key k : named_keys()) typing += is_typing_key(k);
  // 26 letters, 10 + 10 digits and 23 other keys that type.
  EXPECT_EQ(typing, 26u + 20u + 23u);
  for (Key k : {Key::KeyQ, Key::Num0, Key::Kp9, Key::Space, Key::KpDelete, Key::IntlBackslash, Key::Backspace})
    EXPECT_TRUE(is_typing_key(k)) << key_name(k);
  for (Key k : {Key::AltGr, Key::F1, Key::UpArrow, Key::Home, Key::Escape, Key::PrintScreen, Key::Function,
                Key::Insert, Key::CapsLock, Key::Unknown})
    EXPECT_FALSE(is_typing_key(k)) << key_name(k);
}

}  // namespace
}  // namespace talvex
