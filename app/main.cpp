#include <string_view>

#include "app/paste/clipboard_holder.h"
#include "core/log/applog.h"
#include "core/runtime/panic.h"

int main(int argc, char** argv) {
  talvex::install_process_guards();
  if (argc > 1 && std::string_view(argv[1]) == talvex::kHoldClipboardArg) return talvex::run_clipboard_holder();
  talvex::log_line("talvex: starting 0.1.20");
  return 0;
}
