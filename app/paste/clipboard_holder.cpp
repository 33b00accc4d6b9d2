#include "app/paste/clipboard_holder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "app/paste/png_image.h"
#include "app/x11/x11_selection.h"
#include "core/log/applog.h"
#include "core/paste/holder_document.h"
#include "core/runtime/fs.h"

extern char** environ;

namespace talvex {

namespace {

constexpr int kHolderChecks = 40;
constexpr auto kHolderCheckPause = std::chrono::milliseconds(50);
// A holder that stops reading its input must not keep the worker for good.
constexpr auto kHolderWriteWait = std::chrono::seconds(2);
// The holder's input pipe is made this large where the system lets it: each time the pipe is full the
// writer waits for the holder to be scheduled, which on a busy machine dominates a large hand-off.
constexpr int kHolderPipeBytes = 1 << 20;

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

// Writes pieces to the holder's standard input. One deadline for the whole input: a holder that
// stops reading must not keep the worker for good.
class PipeWriter {
 public:
  explicit PipeWriter(int fd) : fd_(fd), deadline_(std::chrono::steady_clock::now() + kHolderWriteWait) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  // False once a write failed or the deadline passed: the rest is not written.
  bool write(std::string_view data) {
    while (!data.empty()) {
      ssize_t w = ::write(fd_, data.data(), data.size());
      if (w > 0) {
        data.remove_prefix(static_cast<std::size_t>(w));
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN) return false;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
  }

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
};

// Only our own offer of the content, or its very text served by whoever took it over (a clipboard
// manager), is handed on: anything copied since is the user's newer clipboard and stays.
bool still_ours(ClipboardPort& clipboard, const ClipboardContent& content) {
  if (clipboard.owns_clipboard_with(content)) return true;
  if (!content.text) return false;
  auto now = clipboard.get_text();
  return now && *now == *content.text;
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

std::string trimmed(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

void hand_clipboard_to_helper(ClipboardPort& clipboard, const ClipboardContent& content,
                              const std::optional<std::filesystem::path>& given) {
  if (!still_ours(clipboard, content)) return;
  auto program = holder_program(given);
  if (!program) return;

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    log_line(std::string("talvex: clipboard helper did not start: ") + std::strerror(errno));
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    log_line(std::string("talvex: clipboard helper did not start: ") + std::strerror(errno));
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string arg = kHoldClipboardArg;
  char* argv[] = {program->data(), arg.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program->c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    log_line(std::string("talvex: clipboard helper did not start: ") + std::strerror(rc));
    ::close(in[1]);
    ::close(out[0]);
    return;
  }

  // Written as the content holds it: nothing of it is copied to be written.
  (void)::fcntl(in[1], F_SETPIPE_SZ, kHolderPipeBytes);
  PipeWriter writer(in[1]);
  (void)write_holder_input(content, [&](std::string_view piece) { return writer.write(piece); });
  ::close(in[1]);

  auto [tx, rx] = make_channel<std::string>();
  int reply_fd = out[0];
  try {
    std::thread([reply_fd, tx = std::move(tx)]() mutable { read_helper_reply(reply_fd, std::move(tx)); }).detach();
  } catch (const std::system_error&) {
    ::close(reply_fd);
  }
  auto answer = rx.recv_timeout(kHolderReplyWait);
  if (answer && trimmed(*answer) == "held")
    log_line("talvex: clipboard handed to the helper (pid " + std::to_string(pid) + ")");
  else
    log_line("talvex: clipboard helper did not confirm");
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

void hold_clipboard_thread(std::shared_ptr<const ClipboardContent> content, ClipboardPort* serving) {
  if (serving) (void)restore_clipboard(std::move(content), *serving, true);
}

// Reading the data back would cost as long as the data is large (a long text over INCR): the
// serving side's own word that it owns CLIPBOARD with this offer, and the offer's TARGETS as another
// client gets them, show that it is held and answered.
void wait_for_clipboard(ClipboardPort* serving, X11Clipboard& checker, const ClipboardContent& content) {
  for (int i = 0; i < kHolderChecks; ++i) {
    if (serving && serving->owns_clipboard_with(content)) {
      auto targets = checker.targets(Selection::Clipboard);
      if (targets && lists_kinds(*targets, content)) return;
    }
    std::this_thread::sleep_for(kHolderCheckPause);
  }
}

int run_clipboard_holder() {
  // The holder outlives the application: it must not keep the application's pipes, sockets or
  // files open.
  ::close_range(3, ~0u, 0);
  // The application may be gone by the time "held" is written: that write must fail, not end the
  // holder with what it holds.
  ::signal(SIGPIPE, SIG_IGN);

  std::string input;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) break;
    input.append(buf, static_cast<std::size_t>(n));
  }
  auto parsed = parse_holder_input(std::move(input));
  if (!parsed) return 1;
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
  // nothing is copied out of it to be offered. The checks go by the first kind present, which the
  // offer keeps.
  auto content = std::make_shared<const ClipboardContent>(choose_offer(std::move(handed)));

  // The serving object outlives its thread: the checks below ask it whether its offer holds.
  std::unique_ptr<X11Clipboard> serving;
  if (auto opened = X11Clipboard::open()) serving = std::move(*opened);
  std::thread server;
  try {
    server = std::thread([content, s = serving.get()] { hold_clipboard_thread(content, s); });
  } catch (const std::system_error&) {
    return 1;
  }
  if (auto checker = X11Clipboard::open()) wait_for_clipboard(serving.get(), **checker, *content);
  (void)!::write(1, "held\n", 5);
  server.join();
  return 0;
}

}  // namespace talvex
