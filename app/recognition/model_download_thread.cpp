/*
 * Runs a model download in the background and reports it to the page. start_model_download claims
 * the shared model status, resets the cancel flag and starts the thread; download_model_thread
 * does the transfer, with model_progress as its callback, and then records the outcome. The
 * `downloading` field, changed only under the model lock, is what keeps a second download from
 * starting.
 */
#include "app/recognition/model_download_thread.h"

#include <atomic>

#include "app/status/status.h"
#include "core/log/applog.h"
#include "core/model/model_files.h"
#include "core/runtime/thread.h"

namespace talvex {

namespace {

std::atomic<std::size_t> g_running{0};

// Rounds up to whole MiB: 1 byte gives 1, 1,048,576 bytes give 1 and 1,048,577 give 2.
std::string mib_up(std::uint64_t bytes) { return std::to_string((bytes + 1'048'575) / 1'048'576); }

}  // namespace

std::size_t model_downloads_running() { return g_running.load(); }

std::string download_error_message(UiLang lang, const DownloadError& error) {
  using K = DownloadError::Kind;
  switch (error.kind) {
    case K::NoSpace: {
      std::string text = replace_placeholder(ui_text(lang, "model_err_space"), "{need}", mib_up(error.need));
      return replace_placeholder(std::move(text), "{free}", mib_up(error.free));
    }
    case K::Http:
      return replace_placeholder(ui_text(lang, "model_err_http"), "{code}", std::to_string(error.code));
    case K::Corrupt:
      return ui_text(lang, "model_err_corrupt");
    case K::Cancelled:
      return ui_text(lang, "model_err_cancelled");
    case K::Other:
      return replace_placeholder(ui_text(lang, "model_err_other"), "{error}", error.text);
    case K::Offline:
      return ui_text(lang, "model_err_offline");
  }
  return ui_text(lang, "model_err_other");
}

std::string_view download_error_tag(const DownloadError& error) {
  switch (error.kind) {
    case DownloadError::Kind::NoSpace:
      return kErrorModelDownloadSpace;
    case DownloadError::Kind::Offline:
      return kErrorModelDownloadOffline;
    // Http, Corrupt, Cancelled and Other share the general tag.
    default:
      return kErrorModelDownload;
  }
}

void model_progress(DownloadProgressContext& context, std::uint64_t done, std::uint64_t total) {
  context.shared.model.with([&](ModelStatus& m) {
    m.done = done;
    m.total = total;
  });
  const Instant now = system_clock().now();
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - context.last_event);
  // The status above is stored on each call, but only the event is held back: 200 ms after the
  // last one is still silent, 201 ms sends. The final call, with done equal to total, is sent
  // regardless of time.
  if (done != total && since.count() <= 200) return;
  context.last_event = now;
  emit_status(context.app, context.shared);
}

void start_model_download(AppHandle& app, const std::shared_ptr<Shared>& shared, ModelDownloadJob job) {
  const bool started = shared->model.with([&](ModelStatus& m) {
    // Test and claim happen under one hold, so of two simultaneous callers only one goes on.
    if (m.downloading) return false;
    m.error.reset();
    // Files already in the folder count from the start, so a resumed download does not show zero.
    m.done = bytes_present(job.spec, job.folder);
    m.total = kDefaultModelTotal;
    m.present = false;
    m.downloading = true;
    return true;
  });
  if (!started) return;
  // Cleared only after the claim: a refused call must not undo a cancel meant for the running
  // download, and an old cancel must not stop this one.
  shared->download_cancel = false;
  set_phase(app, *shared, Phase::Downloading);
  // Raised before the thread exists, so the count has no gap between the start and the thread's
  // first step.
  ++g_running;
  // The thread keeps `shared` alive through its own pointer but holds `app` by reference, so the
  // AppHandle must outlive it.
  spawn_thread("", [&app, shared, job = std::move(job)] {
    download_model_thread(app, shared, job);
    --g_running;
  });
}

void download_model_thread(AppHandle& app, const std::shared_ptr<Shared>& shared, const ModelDownloadJob& job) {
  DownloadProgressContext context{app, *shared, system_clock().now()};
  auto result = download_model(
      job.spec, job.folder, shared->download_cancel,
      [&context](std::uint64_t done, std::uint64_t total) { model_progress(context, done, total); }, job.hosts,
      job.tuning);

  // Copied out of the hold so that counting and the phase change below run without the model lock.
  std::optional<DownloadError> failure;
  shared->model.with([&](ModelStatus& m) {
    m.downloading = false;
    if (result) return;
    failure = result.error();
    log_line(kModelDownloadFailedLog + failure->display());
    // Built under the same hold, so no status shows the download ended without its message.
    m.error = download_error_message(current_ui_lang(*shared), *failure);
  });
  if (!failure) {
    // No phase is set here on success; that is left to start_load.
    if (job.start_load) job.start_load();
    return;
  }
  // The flag decides, not the error kind: once a cancel was asked for, no failure is counted,
  // though it is still logged and shown.
  if (!shared->download_cancel.load()) shared->error_counts.count_error(download_error_tag(*failure));
  set_phase(app, *shared, Phase::NoModel);
}

}  // namespace talvex
