// A program that hands its clipboard to a holder as the application does at exit, and serves as that
// holder too, so a test can replace or remove its file while it runs.
// Usage: clipboard_handoff TEXT [HOLDER]   owns the CLIPBOARD with TEXT and prints "ready"; on SIGUSR1
//                                          hands it over (to HOLDER when given), prints the log lines
//                                          and ends
//        clipboard_handoff --hold-clipboard  the holder
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/paste/clipboard_holder.h"
#include "app/x11/x11_selection.h"
#include "core/log/applog.h"

using namespace talvex;

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kHoldClipboardArg) == 0) return run_clipboard_holder();
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: clipboard_handoff TEXT [HOLDER] | --hold-clipboard\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &go, nullptr);

  auto clipboard = X11Clipboard::open();
  if (!clipboard) {
    std::fprintf(stderr, "clipboard_handoff: %s\n", clipboard.error().full().c_str());
    return 1;
  }
  auto content = std::make_shared<const ClipboardContent>(ClipboardContent{argv[1], {}, {}, {}});
  if (auto set = (*clipboard)->set(content, Selection::Clipboard, false); !set) {
    std::fprintf(stderr, "clipboard_handoff: %s\n", set.error().full().c_str());
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&go, &sig);
  std::optional<std::filesystem::path> holder;
  if (argc == 3) holder = argv[2];
  hand_clipboard_to_helper(**clipboard, *content, holder);
  for (const auto& line : applog_snapshot()) std::puts(line.c_str());
  std::puts("done");
  std::fflush(stdout);
  return 0;
}
