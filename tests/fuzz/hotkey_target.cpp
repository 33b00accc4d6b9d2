#include "core/hotkey/hotkey_model.h"
#include "core/runtime/utf8.h"
#include "tests/fuzz/fuzz_target.h"

namespace talvex::fuzz {
namespace {

void check_labels(const Hotkey& hk) {
  for (UiLang lang : {UiLang::En, UiLang::Ru}) {
    const std::string label = hotkey_label(hk, lang);
    FUZZ_CHECK(!label.empty() && utf8_valid(label));
  }
}

}  // namespace

void hotkey_target(std::string_view data) {
  // The stored text form: whatever parses is written back to a text that parses to the same key.
  if (auto hk = parse_hotkey(data)) {
    FUZZ_CHECK((hk->mods & ~0x0Fu) == 0);
    FUZZ_CHECK(!is_modifier_key(hk->key) || hk->mods == 0);
    const std::string text = hotkey_to_string(*hk);
    auto again = parse_hotkey(text);
    FUZZ_CHECK(again == hk);
    FUZZ_CHECK(hotkey_to_string(*again) == text);
    check_labels(*hk);
  }
  if (auto key = key_from_name(data)) FUZZ_CHECK(key_name(*key) == data);

  // The other direction: any key value, as the capture may hand it over, survives its text form.
  if (data.size() >= 6) {
    Hotkey hk;
    hk.key = static_cast<Key>(static_cast<unsigned char>(data[0]) % (kNamedKeyCount + 1));
    hk.mods = static_cast<ModifierSet>(data[1] & 0x0F);
    if (hk.key == Key::Unknown)
      for (int i = 2; i < 6; ++i) hk.code = hk.code << 8 | static_cast<unsigned char>(data[i]);
    check_labels(hk);
    auto again = parse_hotkey(hotkey_to_string(hk));
    FUZZ_CHECK(again.has_value());
    if (is_modifier_key(hk.key)) hk.mods = 0;
    FUZZ_CHECK(*again == hk);
  }
}

}  // namespace talvex::fuzz
