#include "app/cloud/recognise_again.h"

#include <cstdio>
#include <exception>

#include "app/state/shared.h"
#include "app/status/status.h"
#include "core/cloud/cloud_buffer.h"
#include "core/history/history_store.h"
#include "core/log/applog.h"
#include "core/recognition/local_frontend.h"
#include "core/recognition/recognizer.h"
#include "core/runtime/panic.h"
#include "core/runtime/utf8.h"
#include "core/strings/ui_strings.h"
#include "core/text/postprocess.h"

namespace talvex {

namespace {

// A recognised text, or the failure text for the entry.
using Outcome = std::expected<std::string, std::string>;

Outcome recognise_locally(const std::shared_ptr<Recognizer>& engine, const std::vector<float>& samples) {
  // Segment by segment, as a live dictation is decoded, so the same recording reads the same.
  auto text = transcribe_local(engine, samples);
  if (!text) return std::unexpected(text.error().full());
  return std::move(*text);
}

Outcome recognise(Shared& shared, const std::vector<float>& samples, const RetryCloud& cloud) {
  const UiLang lang = current_ui_lang(shared);
  if (!cloud_usable(shared)) {
    auto engine = shared.current_recognizer();
    if (!engine) return std::unexpected(ui_text(lang, "cloud_offline_no_model"));
    return recognise_locally(engine, samples);
  }
  auto token = cloud.token();
  // Without a token nothing is counted and the local engine is not tried: the account needs the user.
  if (!token) return std::unexpected(token_failure_text(token.error()));
  auto result = cloud_transcribe_buffer(cloud.url, *token, lang == UiLang::Ru ? "ru" : "en", samples, kRetryChunkMs,
                                        /*realtime=*/false, std::nullopt, cloud.link);
  if (result) return result->final.text;
  const CloudError& e = result.error();
  shared.error_counts.count_error(e.network ? std::string("cloud:network") : "cloud:" + e.code);
  auto engine = shared.current_recognizer();
  if (engine && cloud_error_allows_fallback(e)) return recognise_locally(engine, samples);
  return std::unexpected(cloud_failure_key(e, [&](const std::string& key) { return ui_text(lang, key); }));
}

}  // namespace

void recognise_again(AppHandle& app, std::shared_ptr<Shared> shared, Entry entry, std::vector<float> samples,
                     const RetryCloud& cloud) {
  char line[160];
  std::snprintf(line, sizeof line, "talvex: history: recognising %s again (%.1fs)", entry.id.c_str(),
                static_cast<double>(samples.size()) / 16000.0);
  log_line(line);

  Outcome outcome = std::unexpected(std::string("recognition failed"));
  try {
    outcome = recognise(*shared, samples, cloud);
  } catch (const Panic& p) {
    // A detached thread of its own: the hook reports the failure, the entry still records it.
    run_panic_hook(p.info());
    outcome = std::unexpected(p.info().message);
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string(e.what()));
  } catch (...) {
    outcome = std::unexpected(std::string("recognition failed"));
  }

  if (outcome) {
    std::string text = postprocess_text(*outcome, {}, true);
    log_line("talvex: history: recognised " + std::to_string(utf8_char_count(text)) + " chars");
    entry.status = EntryStatus::Ok;
    entry.text = std::move(text);
    entry.error.reset();
  } else {
    log_line("talvex: history: recognition failed: " + outcome.error());
    entry.status = EntryStatus::Failed;
    entry.error = outcome.error();
  }
  // The entry may have been deleted while it was recognised: its record then stays gone, or the
  // list would show it again without its recording. An undo before this point has made it whole
  // again, and it takes the new outcome like any other entry.
  if (!save_history_entry_if_present(shared->recordings_dir, entry))
    log_line("talvex: history: " + entry.id + " was deleted meanwhile, new recognition dropped");
  // The page marks the entry as being worked on until an event names it, deleted or not.
  emit_history_changed(app, entry.id);
  refresh_tray(app, *shared);
}

}  // namespace talvex
