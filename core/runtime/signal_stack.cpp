/*
 * Maps memory for the calling thread's alternate signal stack and gives it back in the destructor;
 * if one is already in place or a call fails, the object stays empty and the destructor does
 * nothing.
 */
#include "core/runtime/signal_stack.h"

#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

namespace talvex {

namespace {
constexpr std::size_t kSignalStackSize = 64 * 1024;
}

SignalStack::SignalStack() {
  stack_t current{};
  // A thread that already has one (set up by a library) keeps it.
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  void* mem = ::mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kSignalStackSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(mem, kSignalStackSize);
    return;
  }
  mem_ = mem;
  size_ = kSignalStackSize;
}

SignalStack::~SignalStack() {
  if (!mem_) return;
  stack_t ss{};
  // Disabled before the unmapping, so the kernel can't switch to pages that are gone.
  ss.ss_flags = SS_DISABLE;
  ::sigaltstack(&ss, nullptr);
  ::munmap(mem_, size_);
}

}  // namespace talvex
