/*
 * Writes a small text record when a fatal signal arrives and, at a later start, turns the records
 * found in the folder into queued reports. Installation fills the globals first and registers the
 * handler last, because the handler works only from what was prepared. The handler lets one thread
 * write, then hands the signal back to whatever was installed before. Recovery reads the record's
 * "key value" lines, trims the stack to the fault and names addresses only if the executable is
 * unchanged. A record is plain text so that both sides agree on it without a shared structure.
 */
#include "core/diag/crash_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include "core/diag/panic_report.h"
#include "core/diag/report_queue.h"
#include "core/runtime/fs.h"
#include "core/runtime/panic.h"
#include "core/runtime/signal_stack.h"
#include "core/runtime/stack_trace.h"

namespace talvex {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kMaxFrames = 128;
constexpr std::size_t kRecordReadCap = 64 * 1024;

// Everything the handler touches is prepared at install: no allocation or lock inside it.
int g_dir_fd = -1;
char g_identity[512];  // "exe …\nrange …\nbase …\n" of this process
std::size_t g_identity_len = 0;
// Indexed by signal number, so the handler can put back the right entry without a search.
struct sigaction g_previous[NSIG];
// The value never goes back to 0, so a process writes at most one record however many threads
// fault.
std::atomic<int> g_crashing{0};  // 0 idle, 1 writing, 2 written
std::atomic<CrashStackCapture> g_capture{capture_stack_raw};

// Gives nullptr for a number outside the fatal set; recovery then prints the number itself.
const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return nullptr;
  }
}

// A fixed buffer filled without allocation.
struct RawText {
  // Every writer checks the room left, so text that does not fit is cut off, not written past the
  // end. A full stack needs at most 128 lines of 22 bytes ("pc 0x", 16 digits, newline), 2816
  // bytes, which leaves room for the header and identity.
  char buf[8192];
  std::size_t len = 0;
  void put(const char* s) {
    for (; *s && len < sizeof buf; ++s) buf[len++] = *s;
  }
  // Outside text (a thread name) stays on its line.
  void put_line_safe(const char* s) {
    for (; *s && len < sizeof buf; ++s) buf[len++] = (*s == '\n' || *s == '\r') ? ' ' : *s;
  }
  void raw(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n && len < sizeof buf; ++i) buf[len++] = s[i];
  }
  void line_end() {
    if (len < sizeof buf) buf[len++] = '\n';
  }
  // Digits come out lowest first, so they are collected in tmp and copied backwards: 305 is
  // gathered as 5, 0, 3. The do loop makes zero print as "0", and the 20 digits of the largest
  // value fit in tmp.
  void dec(std::uint64_t v) {
    char tmp[24];
    std::size_t n = 0;
    do tmp[n++] = static_cast<char>('0' + v % 10); while (v /= 10);
    while (n && len < sizeof buf) buf[len++] = tmp[--n];
  }
  void hex(std::uint64_t v) {
    char tmp[20];
    std::size_t n = 0;
    do tmp[n++] = "0123456789abcdef"[v & 15]; while (v >>= 4);
    put("0x");
    while (n && len < sizeof buf) buf[len++] = tmp[--n];
  }
};

// A write may take only part of the data or be interrupted, so the loop carries on from where it
// stopped. Any other failure ends it silently, since the handler has nobody to report to.
void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void write_record(int sig, siginfo_t* info, void* uctx) {
  if (g_dir_fd < 0) return;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // ts starts zeroed, so a failed clock call or a time before 1970 gives 0 instead of a huge
  // unsigned number.
  const std::uint64_t now = ts.tv_sec > 0 ? static_cast<std::uint64_t>(ts.tv_sec) : 0;
  RawText name;
  name.put("crash-");
  name.dec(now);
  name.put("-");
  name.dec(static_cast<std::uint64_t>(::getpid()));
  // The zero fill terminates both names after the unterminated copies below. The longest name is
  // 51 characters (6 + 20 + 1 + 20 + 4), well within 96.
  char tmp_name[96] = {}, final_name[96] = {};
  std::memcpy(tmp_name, name.buf, name.len);
  std::memcpy(tmp_name + name.len, ".tmp", 4);
  std::memcpy(final_name, name.buf, name.len);
  std::memcpy(final_name + name.len, ".sig", 4);

  static RawText rec;  // static: the alternate stack is small
  // One shared buffer is enough because g_crashing admits a single writer.
  rec.len = 0;
  rec.put("talvex-crash 1\nsignal ");
  rec.dec(static_cast<std::uint64_t>(sig));
  rec.put("\ntime ");
  rec.dec(now);
  rec.put("\nthread ");
  rec.put_line_safe(current_thread_name_raw());
  rec.line_end();
  std::uintptr_t fault = 0;
#if defined(__x86_64__)
  // The interrupted instruction's address, which recovery later looks for among the captured
  // addresses. On other architectures fault stays 0 and is written as 0x0.
  if (uctx) fault = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(uctx)->uc_mcontext.gregs[REG_RIP]);
#else
  (void)uctx;
#endif
  rec.put("fault ");
  rec.hex(fault);
  rec.put("\naddr ");
  rec.hex(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr));
  rec.line_end();
  rec.raw(g_identity, g_identity_len);
  std::uintptr_t pcs[kMaxFrames];
  const std::size_t n = g_capture.load()(pcs, kMaxFrames);
  for (std::size_t i = 0; i < n; ++i) {
    rec.put("pc ");
    rec.hex(pcs[i]);
    rec.line_end();
  }
  // The name is resolved against the open folder, and O_EXCL with O_NOFOLLOW refuses an existing
  // file or a link. Recovery only picks up names ending in ".sig", so a process that dies before
  // the rename leaves a ".tmp" that is not mistaken for a finished record.
  const int fd = ::openat(g_dir_fd, tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, rec.buf, rec.len);
  ::close(fd);
  ::renameat(g_dir_fd, tmp_name, g_dir_fd, final_name);
}

void on_fatal_signal(int sig, siginfo_t* info, void* uctx) {
  // The calls below change errno, and the interrupted code may resume and still need its own
  // value.
  const int saved_errno = errno;
  int idle = 0;
  if (g_crashing.compare_exchange_strong(idle, 1)) {
    // Unwinding a corrupt stack can loop for ever: an alarm in its default form ends the process
    // if the record takes too long, so a crash never leaves it hanging.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGALRM, &dfl, nullptr);
    // This thread may have SIGALRM blocked; if all threads did, the alarm would stay pending and
    // never end the process. Unblocking it here leaves at least one thread that can receive it.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
    ::alarm(kCrashRecordSeconds);
    write_record(sig, info, uctx);
    ::alarm(0);
    // Lets threads waiting in the branch below go on at once.
    g_crashing.store(2);
  } else {
    // Another thread is writing its record: give it as long as its alarm does before this signal
    // ends the process.
    for (unsigned i = 0; i < kCrashRecordSeconds * 200 && g_crashing.load() == 1; ++i) {
      // 5 * 200 rounds of 5 ms add up to about 5 seconds.
      timespec pause{0, 5'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  // What was installed before takes over; the signal (raised again, or the fault repeating when this
  // returns) then ends the process as it would have without us.
  ::sigaction(sig, &g_previous[sig], nullptr);
  // A code of zero or less means the signal was sent, as abort or kill do, so returning would not
  // repeat it and it must be raised again. It stays pending until this handler returns, because
  // the signal is blocked meanwhile. A real fault has a positive code and recurs when its
  // instruction is run again.
  if (info && info->si_code <= 0) ::raise(sig);
  errno = saved_errno;
}

// Describes the running executable: device, inode, size and modification time on one line, its
// mapped address range on another. A line whose source cannot be read is left out. This allocates,
// so it runs at install and at recovery but not in the handler.
std::string identity_text() {
  std::string out;
  struct stat st {};
  if (::stat("/proc/self/exe", &st) == 0)
    out += "exe " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) +
           " " + std::to_string(st.st_mtim.tv_sec) + "\n";
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (auto maps = read_file("/proc/self/maps"); maps && !ec) {
    // The file is usually mapped in several pieces, which are merged: 1000-3000 and 3000-8000 in
    // hex become "range 4096 32768" in decimal. A lo of 0 means that no piece has been seen yet.
    std::uint64_t lo = 0, hi = 0;
    std::istringstream in(*maps);
    for (std::string line; std::getline(in, line);) {
      const auto slash = line.find('/');
      if (slash == std::string::npos || line.substr(slash) != exe.string()) continue;
      const auto dash = line.find('-');
      const auto space = line.find(' ');
      if (dash == std::string::npos || space == std::string::npos || dash > space) continue;
      const std::uint64_t a = std::stoull(line.substr(0, dash), nullptr, 16);
      const std::uint64_t b = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      if (lo == 0 || a < lo) lo = a;
      if (b > hi) hi = b;
    }
    if (hi > lo) out += "range " + std::to_string(lo) + " " + std::to_string(hi) + "\n";
  }
  return out;
}

// The space after the key is part of the match, so a key does not match a longer word that begins
// with it. The first match wins, and an absent key gives an empty string, which parse_number turns
// into none.
std::string line_value(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + " ")) return line.substr(key.size() + 1);
  return {};
}

// The whole string must be a number: "0x1f" gives 31, while "12a" gives none because only two of
// its three characters are used. Values too large for 64 bits throw and also give none.
std::optional<std::uint64_t> parse_number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const std::uint64_t v = std::stoull(s, &used, s.starts_with("0x") ? 16 : 10);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void set_crash_stack_capture(CrashStackCapture capture) { g_capture.store(capture ? capture : capture_stack_raw); }

void install_crash_signal_handlers(const fs::path& folder, const ReportContext& context) {
  if (!ensure_private_folder(folder)) return;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::string identity = identity_text();
  if (context.module_base) identity += "base " + std::to_string(*context.module_base) + "\n";
  // Oversized identity text is dropped whole, since a number cut in the middle would read back as
  // a different one. Recovery then leaves the addresses without names.
  if (identity.size() > sizeof g_identity) identity.clear();
  std::memcpy(g_identity, identity.data(), identity.size());
  g_identity_len = identity.size();
  g_dir_fd = fd;
  prepare_stack_capture();
  // The main thread's alternate stack lives as long as the process.
  static SignalStack main_signal_stack;
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    // SA_ONSTACK matters for a stack overflow, where the normal stack has no room left for the
    // handler. SA_SIGINFO supplies the fault address and the interrupted registers.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &g_previous[sig]);
  }
}

std::size_t recover_signal_crashes(const fs::path& folder, const ReportContext& context) {
  std::size_t queued = 0;
  std::error_code ec;
  // Paths are collected before any work because the loop below deletes and queues files in this
  // same folder, which would disturb a running directory iteration.
  std::vector<fs::path> records;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("crash-") && name.ends_with(".sig")) records.push_back(it->path());
  }
  const std::string own_identity = identity_text();
  for (const auto& path : records) {
    // An unreadable record becomes empty text, fails the header check and is removed like any
    // foreign file.
    const std::string text = read_file(path, kRecordReadCap, /*follow_links=*/false).value_or("");
    if (!text.starts_with("talvex-crash 1\n")) {
      (void)::unlink(path.c_str());
      continue;
    }
    const int sig = static_cast<int>(parse_number(line_value(text, "signal")).value_or(0));
    const auto time = static_cast<std::int64_t>(parse_number(line_value(text, "time")).value_or(0));
    std::string thread = line_value(text, "thread");
    if (thread.empty()) thread = "unnamed";
    const std::uintptr_t fault = parse_number(line_value(text, "fault")).value_or(0);
    std::vector<std::uintptr_t> pcs;
    {
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);)
        if (line.starts_with("pc "))
          if (auto v = parse_number(line.substr(3))) pcs.push_back(*v);
    }
    // Frames of the handler and the signal return come first: the stack starts at the fault.
    bool first_exact = false;
    // With the fault at F, the addresses h, r, F, c become F, c. If the fault is not among them,
    // the stack is kept whole. first_exact records that the first address is the faulting
    // instruction itself, not a return address.
    for (std::size_t i = 0; i < pcs.size(); ++i)
      if (pcs[i] == fault) {
        pcs.erase(pcs.begin(), pcs.begin() + static_cast<std::ptrdiff_t>(i));
        first_exact = true;
        break;
      }
    ReportContext crashed = context;
    // The base must come from the dead run, because this process may be loaded elsewhere. It is
    // none when the record has no such line.
    crashed.module_base = parse_number(line_value(text, "base"));
    // This executable can name the dead run's addresses only when it is the same file.
    std::vector<std::vector<StackFrame>> frames(pcs.size());
    const std::string old_exe = line_value(text, "exe");
    const std::string own_exe = line_value(own_identity, "exe");
    std::istringstream old_range(line_value(text, "range")), own_range(line_value(own_identity, "range"));
    std::uint64_t old_lo = 0, old_hi = 0, own_lo = 0, own_hi = 0;
    old_range >> old_lo >> old_hi;
    own_range >> own_lo >> own_hi;
    // The executable may now be loaded at another address, so the difference between the range
    // starts is passed along: if the old range began at 0x5000 and this one at 0x9000, the shift
    // is 0x4000 and 0x5120 corresponds to 0x9120. A missing range line leaves zeros, which fail
    // the test.
    if (!old_exe.empty() && old_exe == own_exe && old_hi > old_lo && own_hi > own_lo)
      frames = symbolize_stack(pcs, first_exact, static_cast<std::intptr_t>(own_lo - old_lo),
                               std::make_pair(static_cast<std::uintptr_t>(old_lo), static_cast<std::uintptr_t>(old_hi)));
    std::string location = "unknown";
    if (!frames.empty())
      for (const auto& f : frames.front())
        if (!f.file.empty()) {
          location = f.file + ":" + std::to_string(f.line);
          break;
        }
    const char* sname = signal_name(sig);
    const std::string message =
        std::string("fatal signal ") + (sname ? sname : std::to_string(sig).c_str());
    const Report report = build_panic_report(crashed, message, location, thread, format_stack(pcs, frames), time);
    // The record is deleted only once its report is queued, so a failed attempt is repeated at the
    // next start.
    if (queue_report(folder, "panic", report, time)) {
      (void)::unlink(path.c_str());
      ++queued;
    }
  }
  return queued;
}

}  // namespace talvex
