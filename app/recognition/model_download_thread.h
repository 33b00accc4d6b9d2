#pragma once
// The application side of the model download: one download at a time on a thread of its own, its
// progress pushed to the page as "status" at most five times a second, its outcome turned into the
// phase, the model status, a message for the page and a counted error; success starts the load.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/state/shared.h"
#include "core/model/model_download.h"
#include "core/model/model_table.h"
#include "core/runtime/app_handle.h"
#include "core/runtime/clock.h"
#include "core/strings/ui_strings.h"

namespace talvex {

inline constexpr char kModelDownloadFailedLog[] = "talvex: model download failed: ";
inline constexpr char kErrorModelDownload[] = "model:download";
inline constexpr char kErrorModelDownloadSpace[] = "model:download:space";
inline constexpr char kErrorModelDownloadOffline[] = "model:download:offline";

// What one download fetches, from where, and what follows its success.
struct ModelDownloadJob {
  ModelSpec spec;
  std::filesystem::path folder;
  DownloadHosts hosts;
  DownloadTuning tuning;
  std::function<void()> start_load;
};

// Starts the download on a detached thread unless one runs already.
void start_model_download(AppHandle& app, const std::shared_ptr<Shared>& shared, ModelDownloadJob job);
void download_model_thread(AppHandle& app, const std::shared_ptr<Shared>& shared, const ModelDownloadJob& job);

struct DownloadProgressContext {
  AppHandle& app;
  Shared& shared;
  Instant last_event;
};
void model_progress(DownloadProgressContext& context, std::uint64_t done, std::uint64_t total);

// The page's message for a failed download, in the given language.
std::string download_error_message(UiLang lang, const DownloadError& error);
std::string_view download_error_tag(const DownloadError& error);

// Download threads between their start and their last step; for tests.
std::size_t model_downloads_running();

}  // namespace talvex
