#include "core/paste/paste_flags.h"

namespace talvex {

std::atomic<bool>& simulating_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& user_acted_flag() {
  static std::atomic<bool> flag{true};
  return flag;
}

}  // namespace talvex
