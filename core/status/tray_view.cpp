/*
 * Maps the state to the tray's texts and icon. status_line picks one message key and icon for the
 * phase, with warnings ahead of the plain text, and compute_tray_view turns that key and the fixed
 * item keys into text in the given language. Neither keeps state between calls.
 */
#include "core/status/tray_view.h"

#include "core/strings/ui_strings.h"

namespace talvex {
namespace {

struct Line {
  const char* key;
  TrayIcon icon;
};

Line status_line(const TrayInputs& in) {
  switch (in.phase) {
    case Phase::NoModel:
    case Phase::Downloading:
    case Phase::Loading:
      // A usable cloud makes the tray show ready even while the local model is missing or loading.
      if (in.cloud_usable) return {in.key_failed ? "tray_hotkey_failed" : "tray_ready", TrayIcon::Idle};
      return {in.phase == Phase::Loading ? "model_loading" : "tray_no_model", TrayIcon::Working};
    case Phase::Ready:
      if (in.key_failed) return {"tray_hotkey_failed", TrayIcon::Idle};
      if (in.key_elevated) return {"tray_elevated", TrayIcon::Idle};
      return {"tray_ready", TrayIcon::Idle};
    case Phase::Recording:
    case Phase::HandsFree:
      // With both flags set, the Esc hint hides the limit warning.
      if (in.esc_hint) return {"esc_again", TrayIcon::Recording};
      if (in.limit_warn) return {"limit_soon", TrayIcon::Recording};
      return {in.phase == Phase::Recording ? "tray_recording" : "tray_handsfree", TrayIcon::Recording};
    case Phase::Transcribing:
      return {"tray_transcribing", TrayIcon::Working};
  }
  return {"tray_ready", TrayIcon::Idle};
}

}  // namespace

TrayView compute_tray_view(const TrayInputs& in) {
  const Line line = status_line(in);
  TrayView v;
  v.status_key = line.key;
  v.icon = line.icon;
  v.status = ui_text_with_key(in.lang, line.key, in.key_label);
  v.open = ui_text_with_key(in.lang, "tray_open", in.key_label);
  v.problem = ui_text_with_key(in.lang, "tray_problem", in.key_label);
  v.report = ui_text_with_key(in.lang, "tray_report", in.key_label);
  v.quit = ui_text_with_key(in.lang, "tray_quit", in.key_label);
  // Without a version, update stays empty and there is no update item to show.
  if (in.update_version)
    v.update = replace_placeholder(ui_text(in.lang, "tray_update"), "{version}", *in.update_version);
  return v;
}

}  // namespace talvex
