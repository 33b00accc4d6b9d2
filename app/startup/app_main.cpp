/*
 * Sorts a start into one of three runs: clipboard holder, referral printer or the whole program.
 * The holder branches off before any set-up; the other two share the signal pipe, the settings and
 * the panic hook, built in that order. What this yields is passed on to run_application.
 */
#include "app/startup/app_main.h"

#include <cstring>
#include <string>
#include <string_view>

#include "app/paste/clipboard_holder.h"
#include "app/startup/sigterm.h"
#include "core/account/referral.h"
#include "core/diag/error_counts.h"
#include "core/diag/panic_report.h"
#include "core/diag/report_context.h"
#include "core/diag/report_queue.h"
#include "core/log/applog.h"
#include "core/runtime/fs.h"
#include "core/runtime/panic.h"
#include "core/runtime/utf8.h"
#include "core/settings/settings.h"

#ifndef TALVEX_BUILD_ID
#define TALVEX_BUILD_ID ""
#endif

namespace talvex {
namespace {

// Byte range of text, refusing a cut inside a character the way a checked string slice does.
std::string_view checked_slice(std::string_view text, std::size_t from) {
  // True only for a UTF-8 continuation byte (10xxxxxx) inside the text, so a cut at text.size()
  // passes and gives an empty view.
  auto continuation = [&](std::size_t i) { return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  if (continuation(from)) {
    // Widens to the whole character for the message: a cut at 3 in two-byte Cyrillic letters gives
    // bytes 2..4.
    std::size_t start = from;
    while (start > 0 && continuation(start)) --start;
    std::size_t end = start + 1;
    while (continuation(end)) ++end;
    panic("byte index " + std::to_string(from) + " is not a char boundary; it is inside '" +
          std::string(text.substr(start, end - start)) + "' (bytes " + std::to_string(start) + ".." +
          std::to_string(end) + ") of `" + std::string(text) + "`");
  }
  return text.substr(from);
}

}  // namespace

void raise_test_panic() {
  static constexpr std::string_view kText = "тестовый сбой";  // 25 bytes
  (void)checked_slice(kText, 3);
  // Reached only if the slice did not panic; it keeps the [[noreturn]] promise.
  panic("test panic");
}

// Defined in run_application.cpp; the parameter types must match there, or the link fails.
int run_application(int argc, char** argv, std::optional<int> sigterm_fd, Settings settings,
                    ReportContext context, fs::path reports_dir);

int app_main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kHoldClipboardArg) == 0) {
    return run_clipboard_holder();
  }
  install_process_guards();
  log_line(std::string("talvex: starting ") + kAppVersion);

  std::optional<int> sigterm_fd = install_sigterm_pipe();
  Settings settings = load_settings();
  ReportContext context = diag_platform(kAppVersion, std::string(TALVEX_BUILD_ID), settings.install_id.value_or(""));
  const fs::path reports_dir = reports_folder();
  // The hook takes the folder and the context, so both are built first; a panic before this line
  // runs without it.
  install_panic_hook(reports_dir, context);

  if (env_var("TALVEX_TEST_PANIC")) raise_test_panic();

  if (auto where = env_var("TALVEX_PRINT_INSTALLER_REF")) {
    const std::string code = installer_ref_path().value_or("");
    // "1" prints the code and a newline to stdout; any other value is a file path and gets the
    // bare code.
    if (*where == "1") {
      std::string line = code + "\n";
      (void)!::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    } else if (auto written = write_file_in_place(*where, code); !written) {
      // The installer reads the file: a code that did not reach it must not look like success.
      log_line("talvex: installer referral not written: " + written.error().full());
      return 1;
    }
    return 0;
  }
  return run_application(argc, argv, sigterm_fd, std::move(settings), std::move(context), reports_dir);
}

}  // namespace talvex
