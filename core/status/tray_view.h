#pragma once
// What the tray shows for a state: the status line, the item texts, the optional update item and the
// icon. Pure: the inputs are read from the shared state by the caller.
#include <optional>
#include <string>

#include "core/settings/setting_values.h"
#include "core/state/app_types.h"

namespace talvex {

enum class TrayIcon { Idle, Recording, Working };

struct TrayInputs {
  Phase phase = Phase::Loading;
  UiLang lang = UiLang::En;  // resolved
  bool cloud_usable = false;
  bool key_failed = false;
  bool key_elevated = false;
  bool esc_hint = false;
  bool limit_warn = false;
  std::string key_label;
  std::optional<std::string> update_version;
};

struct TrayView {
  std::string status_key;  // message key of the status line
  std::string status, open, problem, report, quit;
  std::optional<std::string> update;
  TrayIcon icon = TrayIcon::Idle;
};

TrayView compute_tray_view(const TrayInputs& in);

}  // namespace talvex
