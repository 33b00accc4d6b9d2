#include "core/log/applog.h"
#include "core/runtime/panic.h"

int main() {
  talvex::install_process_guards();
  talvex::log_line("talvex: starting 0.1.20");
  return 0;
}
