/*
 * Walks the calling thread's stack into plain instruction addresses, and as a separate step turns
 * such addresses into names, source lines and text. Capturing only steps the unwinder and stores
 * numbers; the symbol lookup, which allocates, works later on the finished list. The result of
 * symbolize_stack keeps one entry per address, in the same order, and format_stack pairs the two
 * lists by index.
 */
#include "core/runtime/stack_trace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <unwind.h>

#include <cstdlib>
#include <mutex>

namespace talvex {
namespace {

struct RawCapture {
  std::uintptr_t* out;
  std::size_t max;
  std::size_t n;
  int skip;
};

// The unwinder calls this once per frame, innermost first. Skipped frames use up the skip count
// without being stored, and a full buffer ends the walk, so it is the outermost frames that get
// lost.
_Unwind_Reason_Code raw_step(_Unwind_Context* ctx, void* arg) {
  auto* c = static_cast<RawCapture*>(arg);
  const std::uintptr_t pc = _Unwind_GetIP(ctx);
  if (pc == 0) return _URC_END_OF_STACK;
  if (c->skip > 0) {
    --c->skip;
    return _URC_NO_REASON;
  }
  if (c->n >= c->max) return _URC_END_OF_STACK;
  c->out[c->n++] = pc;
  return _URC_NO_REASON;
}

backtrace_state* symbol_state() {
  // One state for the process: libbacktrace keeps it for good and is thread-safe with threaded=1.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
  return state;
}

std::string demangle(const char* name) {
  if (!name) return {};
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  // The demangler returns malloc memory or null, and free takes both. A name that fails to
  // demangle is kept as it stands.
  std::free(d);
  return out;
}

struct Lookup {
  std::vector<StackFrame>* frames;
  std::uintptr_t shown_pc;
};

}  // namespace

std::size_t capture_stack_raw(std::uintptr_t* out, std::size_t max) {
  // The one skipped frame is capture_stack_raw itself, so out[0] lies in its caller.
  RawCapture c{out, max, 0, 1};
  _Unwind_Backtrace(raw_step, &c);
  return c.n;
}

void prepare_stack_capture() {
  std::uintptr_t buf[4];
  (void)capture_stack_raw(buf, 4);
  (void)symbol_state();
}

std::vector<std::uintptr_t> capture_stack(int skip) {
  std::vector<std::uintptr_t> pcs(256);
  RawCapture c{pcs.data(), pcs.size(), 0, 1 + skip};
  _Unwind_Backtrace(raw_step, &c);
  pcs.resize(c.n);
  return pcs;
}

std::vector<std::vector<StackFrame>> symbolize_stack(const std::vector<std::uintptr_t>& pcs, bool first_exact,
                                                     std::intptr_t shift,
                                                     std::optional<std::pair<std::uintptr_t, std::uintptr_t>> range) {
  std::vector<std::vector<StackFrame>> out(pcs.size());
  backtrace_state* state = symbol_state();
  for (std::size_t i = 0; i < pcs.size(); ++i) {
    const std::uintptr_t pc = pcs[i];
    // The range is half-open and tested before the shift. A skipped address keeps its empty entry,
    // so the indexes still match those of pcs.
    if (!state || (range && (pc < range->first || pc >= range->second))) continue;
    // A return address points after the call; the call itself is one byte before.
    const std::uintptr_t at = pc + static_cast<std::uintptr_t>(shift) - ((i == 0 && first_exact) ? 0 : 1);
    Lookup lookup{&out[i], pc};
    backtrace_pcinfo(
        state, at,
        [](void* data, std::uintptr_t, const char* file, int line, const char* function) -> int {
          auto* l = static_cast<Lookup*>(data);
          if (!file && !function) return 0;
          // Returning 0 lets the lookup go on, so inlined calls add one frame each, from the
          // innermost function outwards.
          l->frames->push_back(StackFrame{l->shown_pc, demangle(function), file ? file : "", line});
          return 0;
        },
        [](void*, const char*, int) {}, &lookup);
    // Without line information the symbol table can still give a name, but no file or line.
    if (out[i].empty()) {
      backtrace_syminfo(
          state, at,
          [](void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
            auto* l = static_cast<Lookup*>(data);
            if (symname) l->frames->push_back(StackFrame{l->shown_pc, demangle(symname), "", 0});
          },
          [](void*, const char*, int) {}, &lookup);
    }
  }
  return out;
}

std::string format_stack(const std::vector<std::uintptr_t>& pcs, const std::vector<std::vector<StackFrame>>& frames) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < pcs.size(); ++i) {
    std::string addr;
    // Digits come out lowest first and go in at the front: 0x1f gives "f", then "1f". Zero gives
    // none, hence the next line.
    for (std::uintptr_t v = pcs[i]; v; v >>= 4) addr.insert(addr.begin(), kHex[v & 15]);
    if (addr.empty()) addr = "0";
    out += std::to_string(i) + ": 0x" + addr;
    const auto* fs = i < frames.size() ? &frames[i] : nullptr;
    if (!fs || fs->empty()) {
      out += " <unknown>\n";
      continue;
    }
    bool first = true;
    for (const auto& f : *fs) {
      out += first ? " " : "    inlined into ";
      out += f.function.empty() ? "<unknown>" : f.function;
      out += "\n";
      if (!f.file.empty()) out += "    at " + f.file + ":" + std::to_string(f.line) + "\n";
      first = false;
    }
  }
  return out;
}

}  // namespace talvex
