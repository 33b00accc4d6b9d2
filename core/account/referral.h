#pragma once
// The referral code that an installer image carries in its file name ("setup.ref-ABC123.AppImage").
#include <optional>
#include <string>
#include <string_view>

namespace talvex {

// Upper-cased code of 3 to 20 ASCII letters and digits; none otherwise.
std::optional<std::string> referral_code(std::string_view text);
std::optional<std::string> referral_from_file_name(std::string_view name);
// The code of the running installer image named by APPIMAGE; none when unset or without a code.
std::optional<std::string> installer_ref_path();

}  // namespace talvex
