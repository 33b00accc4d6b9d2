#pragma once
// Loading the local model: check the files, create the engine, publish it. loading.guard exists in
// the model folder only while the library creates the recogniser; a guard found at the next load
// means the process died inside the library (a damaged file can do that), and every file is then
// hashed before the library is called again, instead of crashing at every start.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/recognition/speech_library.h"
#include "core/model/model_table.h"
#include "core/recognition/recognizer.h"
#include "core/runtime/clock.h"
#include "core/state/app_types.h"

namespace talvex {

inline constexpr char kLoadingGuardFile[] = "loading.guard";
inline constexpr char kModelDamagedKey[] = "model_damaged";
inline constexpr char kModelLoadFailedKey[] = "model_load_failed";
inline constexpr char kErrorModelDamaged[] = "model:damaged";
inline constexpr char kErrorModelLoad[] = "model:load";

// A change to the shared model status, applied at once under its lock; an empty member is left as
// it is.
struct ModelStatusChange {
  std::optional<bool> present;
  std::optional<std::string> error;
};

// What a load needs of the shared application state. Each hook takes its own lock (if any) and is
// called with none of the loader's held; none of them may call load_model.
struct ModelLoadHooks {
  std::function<void(Phase)> set_phase;                               // store, then refresh tray and status
  std::function<void(const ModelStatusChange&)> update_model_status;  // under the model_status lock
  std::function<void(std::shared_ptr<Recognizer>)> publish;           // replace `recognizer` under its write lock
  std::function<unsigned()> recognition_threads;                      // the setting, or derived from the CPUs
  std::function<std::string(std::string_view key)> ui_text;           // a key's text in the current language
  std::function<void(std::string_view tag)> count_error;
  std::function<bool()> cloud_usable;
  std::function<void()> open_main_window;
  SpeechLibraryOpener speech_library;  // empty: the program's own, opened by the first load
};

// The body of the model-load thread; nothing waits for it. Loads never overlap: a load requested
// while another runs waits for that one to end and returns without loading again, since the running
// load already reads the files as they are.
void load_model(const ModelSpec& spec, const std::filesystem::path& folder, const ModelLoadHooks& hooks,
                Clock& clock = system_clock());

// How many loads are waiting for a running one; for diagnostics and tests.
std::size_t model_loads_waiting();

}  // namespace talvex
