#include "app/paste/clipboard_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "app/paste/png_image.h"
#include "app/x11/x11_selection.h"
#include "core/log/applog.h"
#include "core/paste/holder_document.h"
#include "core/runtime/fs.h"
#include "core/runtime/utf8.h"

extern char** environ;

namespace talvex {

namespace {

constexpr int kHolderChecks = 40;
constexpr auto kHolderCheckPause = std::chrono::milliseconds(50);
// A reason the holder gives is shown in one log line.
constexpr std::size_t kMaxReasonBytes = 300;

// The AppImage's file rather than its mount, which goes away with this process; an APPIMAGE inherited
// from another program's launcher names that program, never ours.
std::optional<std::string> holder_program(const std::optional<std::filesystem::path>& given) {
  if (given && !given->empty()) return given->string();
  if (auto program = own_program_file(); !program.empty()) return program.string();
  // The program's file was removed under it and nothing took its place: the running image itself
  // still starts through the kernel's link to it.
  std::error_code ec;
  if (std::filesystem::read_symlink(kOwnImageLink, ec).string().ends_with(kDeletedFileMark)) return kOwnImageLink;
  return std::nullopt;
}

std::string errno_text(int e) { return std::strerror(e); }

// The holder's input in a sealed memory file, written whole before the holder starts: the program's
// end, however soon it comes after, cannot cut it short, and the holder reads it at its own pace.
Result<int> sealed_holder_input(const ClipboardContent& content, SelectionTime since) {
  const int fd = ::memfd_create("talvex-clipboard", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail(errno_text(errno));
  auto write_all = [fd](std::string_view data) {
    while (!data.empty()) {
      const ssize_t w = ::write(fd, data.data(), data.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  };
  bool ok = write_all(holder_header(content, since));
  for (std::string_view piece : holder_payload(content)) ok = ok && write_all(piece);
  ok = ok && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0 &&
       ::lseek(fd, 0, SEEK_SET) == 0;
  if (!ok) {
    const int e = errno;
    ::close(fd);
    return fail(errno_text(e));
  }
  return fd;
}

// Standard input as the holder's source; a file's size is known.
HolderSource fd_source(int fd) {
  HolderSource source;
  source.read = [fd](char* buf, std::size_t n) -> Result<std::size_t> {
    for (;;) {
      const ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return fail(errno_text(errno));
    }
  };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at <= st.st_size) source.size = static_cast<std::uint64_t>(st.st_size - at);
  }
  return source;
}

// Whether a TARGETS list names every kind the content offers. An image counts under any image type.
bool lists_kinds(const std::vector<std::string>& targets, const ClipboardContent& content) {
  auto listed = [&](std::string_view prefix, bool whole) {
    return std::any_of(targets.begin(), targets.end(),
                       [&](const std::string& t) { return whole ? t == prefix : t.starts_with(prefix); });
  };
  return (!content.text || listed("UTF8_STRING", true)) && (!content.html || listed("text/html", true)) &&
         (!content.files || listed("text/uri-list", true)) && (!content.image || listed("image/", false));
}

std::string_view trimmed(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

void answer(std::string_view line) {
  std::string out(line);
  out += '\n';
  // The program may be gone by now; the answer is then lost, and the holder goes on.
  (void)!::write(1, out.data(), out.size());
}

}  // namespace

void hand_clipboard_to_helper(ClipboardPort& clipboard, const ClipboardContent& content,
                              const std::optional<std::filesystem::path>& given) {
  // Nothing of a newer copy is read: whoever took the clipboard from our offer holds what it took.
  const OfferOwnership owned = clipboard.owns_clipboard_with(content);
  if (owned.state == Ownership::Taken) return;
  // The holder's claim is as of our offer's own moment, which the server refuses when anyone copied
  // since: without the server's word on ownership, handing over is still safe.
  if (owned.state == Ownership::Unknown) log_line(kLogOwnershipUnknown + owned.why);
  auto program = holder_program(given);
  if (!program) return;

  auto input = sealed_holder_input(content, owned.since);
  if (!input) {
    log_line(kLogHelperDidNotStart + input.error().full());
    return;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    log_line(kLogHelperDidNotStart + errno_text(errno));
    ::close(*input);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, *input, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string arg = kHoldClipboardArg;
  char* argv[] = {program->data(), arg.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program->c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(*input);
  ::close(out[1]);
  if (rc != 0) {
    log_line(kLogHelperDidNotStart + errno_text(rc));
    ::close(out[0]);
    return;
  }

  auto [tx, rx] = make_channel<std::string>();
  int reply_fd = out[0];
  try {
    std::thread([reply_fd, tx = std::move(tx)]() mutable { read_helper_reply(reply_fd, std::move(tx)); }).detach();
  } catch (const std::system_error&) {
    ::close(reply_fd);
  }
  auto reply = rx.recv_timeout(kHolderReplyWait);
  const std::string_view said = reply ? trimmed(*reply) : std::string_view();
  if (said == kHolderHeld) {
    log_line(kLogHandedToHelper + std::to_string(pid) + ")");
  } else if (said.starts_with(kHolderNotHeld) && said.size() > kHolderNotHeld.size()) {
    const std::string_view why = said.substr(kHolderNotHeld.size(), kMaxReasonBytes);
    log_line(std::string(kLogHelperDidNotConfirm) + ": " + utf8_lossy(why));
  } else {
    log_line(kLogHelperDidNotConfirm);
  }
}

void read_helper_reply(int fd, Sender<std::string> reply) {
  std::string line;
  char buf[8192];
  while (line.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl + 1);
  ::close(fd);
  reply.send(std::move(line));
}

void hold_clipboard_thread(std::shared_ptr<const ClipboardContent> content, ClipboardPort& serving,
                           std::optional<SelectionTime> since, const std::function<void(Result<bool>)>& claimed) {
  Result<bool> took = true;
  if (since) {
    took = restore_clipboard(content, serving, *since);
  } else if (auto set = restore_clipboard(content, serving, false); !set) {
    took = std::unexpected(set.error());
  }
  const bool holds = took && *took;
  claimed(std::move(took));
  if (holds) serving.wait_until_replaced(*content);
}

// Reading the data back would cost as long as the data is large (a long text over INCR): the
// serving side's own word that it owns CLIPBOARD with this offer, and the offer's TARGETS as another
// client gets them, show that it is held and answered.
Result<void> wait_for_clipboard(ClipboardPort& serving, X11Clipboard* checker, const ClipboardContent& content) {
  for (int i = 0; i < kHolderChecks; ++i) {
    const OfferOwnership owned = serving.owns_clipboard_with(content);
    if (owned.state == Ownership::Taken) return fail(kHolderTakenSince);
    if (owned) {
      if (!checker) return {};
      auto targets = checker->targets(Selection::Clipboard);
      if (targets && lists_kinds(*targets, content)) return {};
    }
    std::this_thread::sleep_for(kHolderCheckPause);
  }
  return fail(kHolderNotShown);
}

int run_clipboard_holder() {
  // The holder outlives the application: it must not keep the application's pipes, sockets or
  // files open.
  ::close_range(3, ~0u, 0);
  // The application may be gone by the time the answer is written: that write must fail, not end
  // the holder with what it holds.
  ::signal(SIGPIPE, SIG_IGN);

  auto parsed = read_holder_input(fd_source(0));
  // All is read: the memory file goes as soon as the application has let go of it too.
  if (int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, 0);
    ::close(null);
  }
  if (!parsed) return 1;
  const std::optional<SelectionTime> since = parsed->since;
  ClipboardContent handed = std::move(parsed->content);
  if (parsed->pixels) {
    // An older copy of the program hands its image over as pixels. Encoded once, before anything is
    // offered. Pixels that cannot be encoded (an empty image) leave an image without data, whose offer
    // fails, so nothing is held, as for any image that cannot be offered.
    auto png = encode_png(*parsed->pixels);
    handed.image = ClipboardImage{parsed->pixels->width, parsed->pixels->height, png ? std::move(*png) : std::string(),
                                  kPngType};
    parsed->pixels.reset();
  }
  // One content for the serving thread, its offer and the checks below: the one offer it makes, so
  // nothing is copied out of it to be offered. The checks go by the kinds it keeps.
  auto content = std::make_shared<const ClipboardContent>(choose_offer(std::move(handed)));
  if (content->empty()) {
    answer(std::string(kHolderNotHeld) + kHolderNothingToHold);
    return 1;
  }

  // The serving object outlives its thread: the checks below ask it whether its offer holds.
  auto serving = X11Clipboard::open();
  if (!serving) {
    answer(std::string(kHolderNotHeld) + serving.error().full());
    return 1;
  }
  std::promise<Result<bool>> claim;
  auto claimed = claim.get_future();
  std::thread server;
  try {
    server = std::thread([&, s = serving->get()] {
      hold_clipboard_thread(content, *s, since, [&](Result<bool> r) { claim.set_value(std::move(r)); });
    });
  } catch (const std::system_error& e) {
    answer(std::string(kHolderNotHeld) + e.what());
    return 1;
  }
  Result<bool> took = claimed.get();
  Result<void> held;
  if (!took)
    held = std::unexpected(took.error());
  else if (!*took)
    held = fail(kHolderTakenSince);
  if (held) {
    // Without a second connection (a server out of client slots) the serving side's word alone.
    auto checker = X11Clipboard::open();
    held = wait_for_clipboard(**serving, checker ? checker->get() : nullptr, *content);
  }
  answer(held ? std::string(kHolderHeld) : std::string(kHolderNotHeld) + held.error().full());
  server.join();
  return held ? 0 : 1;
}

}  // namespace talvex
