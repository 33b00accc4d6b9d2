// Saving the clipboard before a paste, from an owner that holds a large text: xclip, which lists only
// its text but answers every target with it. Compares the save by the owner's TARGETS (each listed
// kind read once) with asking for every kind in turn (file list in both forms, image, text, HTML),
// which fetched the text again for each. A paste over a large copied text shows the memory the save
// and the put-back take beside the text's size: at the peak, and while the text is held afterwards.
// Serving a large non-ASCII text: the memory its STRING (Latin-1) requestors cost, hanging on their
// INCR transfers (in this process and in the holder process) or fetching them all, and how long one
// MULTIPLE request naming STRING many times keeps a plain request behind it waiting. Offers replacing
// each other while slow requestors fetch each of them: what the replaced offers still cost.
// Needs a display: run it through
//   tests/env/run-in-env.sh --x11 -- build/bench/bench_clipboard_save
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/x11/x11_selection.h"
#include "bench/proc_memory.h"
#include "core/paste/holder_document.h"
#include "core/paste/paste_once.h"
#include "core/runtime/utf8.h"

extern char** environ;

namespace {

// xclip offering `text` on CLIPBOARD until it is stopped.
class XclipOwner {
 public:
  explicit XclipOwner(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // In the foreground xclip reports every request it serves.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* args[] = {const_cast<char*>("xclip"), const_cast<char*>("-i"), const_cast<char*>("-selection"),
                    const_cast<char*>("clipboard"), const_cast<char*>("-quiet"), nullptr};
    if (posix_spawnp(&pid_, "xclip", &actions, nullptr, args, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    std::string_view left = text;
    while (pid_ > 0 && !left.empty()) {
      ssize_t n = ::write(fds[1], left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  }
  ~XclipOwner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::string big_text(std::size_t n) {
  std::string s;
  s.reserve(n + 32);
  for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the copied text\n";
  s.resize(n);
  return s;
}

// Cyrillic and accented Latin letters: the STRING form is a conversion, not the text's own bytes.
std::string non_ascii_text(std::size_t n) {
  std::string s;
  s.reserve(n + 64);
  for (std::size_t i = 0; s.size() < n; ++i)
    s += "\xd1\x81\xd1\x82\xd1\x80\xd0\xbe\xd0\xba\xd0\xb0 " + std::to_string(i) + " caf\xc3\xa9 \xe2\x80\x94 text\n";
  s.resize(n);
  // Whole characters only, so every form of the text has one size.
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xc0) == 0x80) s.pop_back();
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xc0) s.pop_back();
  return s;
}

// A client of its own connection that asks CLIPBOARD for a target. Told that the data comes in INCR
// chunks, it may never fetch one (the owner keeps the transfer until it gives up on the requestor),
// or fetch them all, counting the bytes without keeping them.
class Requestor {
 public:
  Requestor() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    w_ = xcb_generate_id(c_);
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w_, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    clipboard_ = atom("CLIPBOARD");
    property_ = atom("TALVEX_BENCH_DATA");
    incr_ = atom("INCR");
  }
  ~Requestor() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }

  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                                    nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }
  // Interns many names at once (one round trip for all).
  std::vector<xcb_atom_t> atoms(const std::vector<std::string>& names) {
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const auto& n : names) cookies.push_back(xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(n.size()), n.c_str()));
    std::vector<xcb_atom_t> out;
    for (auto c : cookies) {
      auto* r = xcb_intern_atom_reply(c_, c, nullptr);
      out.push_back(r ? r->atom : XCB_NONE);
      std::free(r);
    }
    return out;
  }

  // Returns once the server has passed the request on: a request asked afterwards, by any client,
  // reaches the owner after it.
  void ask(xcb_atom_t target) {
    xcb_convert_selection(c_, w_, clipboard_, target, property_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  // MULTIPLE with the given (target, property) pairs.
  void ask_multiple(const std::vector<xcb_atom_t>& pairs) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w_, property_, atom("ATOM_PAIR"), 32,
                        static_cast<std::uint32_t>(pairs.size()), pairs.data());
    ask(atom("MULTIPLE"));
  }
  // Whether the request was answered (not refused) by the deadline; the data is left where it is.
  bool answered(std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        bool notify = (ev->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
        bool given = notify && reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property != XCB_NONE;
        std::free(ev);
        if (notify) return given;
      }
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return false;
  }

  // After an answer: takes the data, or asks for the first INCR chunk.
  void start_fetch() {
    auto taken = take();
    if (taken && *taken > 0 && type_ == incr_) return;  // the size hint; chunks follow
    fetched_ = taken.value_or(0);
    done_ = true;
  }
  // Takes the chunks that have arrived, at most `max_chunks`; true once the closing empty one has.
  bool fetch_step(std::size_t max_chunks = SIZE_MAX) {
    for (std::size_t taken_chunks = 0; !done_ && taken_chunks < max_chunks;) {
      xcb_generic_event_t* ev = xcb_poll_for_event(c_);
      if (!ev) break;
      auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      const bool chunk = (ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && pn->atom == property_ &&
                         pn->state == XCB_PROPERTY_NEW_VALUE;
      std::free(ev);
      if (!chunk) continue;
      auto taken = take();
      if (!taken || type_ == XCB_NONE) continue;  // nothing there (yet)
      if (*taken == 0) done_ = true;
      fetched_ += *taken;
      ++taken_chunks;
    }
    return done_;
  }
  int fd() const { return xcb_get_file_descriptor(c_); }
  std::size_t fetched() const { return fetched_; }

 private:
  // Reads and deletes our property; its length, kept only as a count.
  std::optional<std::size_t> take() {
    auto* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 1, w_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 24), nullptr);
    if (!r) return std::nullopt;
    type_ = r->type;
    auto n = static_cast<std::size_t>(xcb_get_property_value_length(r));
    std::free(r);
    xcb_flush(c_);
    return n;
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t w_ = XCB_NONE;
  xcb_atom_t clipboard_ = XCB_NONE;
  xcb_atom_t property_ = XCB_NONE;
  xcb_atom_t incr_ = XCB_NONE;
  xcb_atom_t type_ = XCB_NONE;
  std::size_t fetched_ = 0;
  bool done_ = false;
};

struct Rig {
  std::unique_ptr<XclipOwner> owner;
  std::unique_ptr<talvex::X11Clipboard> clipboard;
  std::string error;
  std::size_t size = 0;

  explicit Rig(std::size_t bytes) : size(bytes) {
    if (!std::getenv("DISPLAY")) {
      error = "needs a display (tests/env/run-in-env.sh --x11)";
      return;
    }
    talvex::ClipboardLimits limits;
    // A large text takes a while on a busy machine.
    limits.reply_wait = std::chrono::seconds(10);
    limits.whole_read_wait = std::chrono::seconds(120);
    auto opened = talvex::X11Clipboard::open(limits);
    if (!opened) {
      error = opened.error().full();
      return;
    }
    clipboard = std::move(*opened);
    owner = std::make_unique<XclipOwner>(big_text(bytes));
    if (!owner->started()) {
      error = "xclip did not start";
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto t = clipboard->get_text();
      if (t && t->size() == bytes) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = "xclip never offered the text";
  }
};

void BM_SaveByTargets(benchmark::State& state) {
  Rig rig(static_cast<std::size_t>(state.range(0)));
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  for (auto _ : state) {
    talvex::ClipboardContent saved = rig.clipboard->read_offered();
    if (!saved.text || saved.text->size() != rig.size || saved.html || saved.files || saved.image) {
      state.SkipWithError("the save is not the text alone");
      return;
    }
    benchmark::DoNotOptimize(saved);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rig.size));
}

void BM_SaveAskingForEveryKind(benchmark::State& state) {
  Rig rig(static_cast<std::size_t>(state.range(0)));
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto files = rig.clipboard->get_file_list();
    auto image = rig.clipboard->get_image();
    auto text = rig.clipboard->get_text();
    auto html = rig.clipboard->get_html();
    benchmark::DoNotOptimize(files);
    benchmark::DoNotOptimize(image);
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(html);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rig.size));
}

// The chord goes nowhere: the paste's clipboard work is what is measured.
class NoKeys : public talvex::InputSimulatorPort {
 public:
  talvex::Result<void> press(talvex::SimKey) override { return {}; }
  talvex::Result<void> release(talvex::SimKey) override { return {}; }
  talvex::Result<void> click(talvex::SimKey) override { return {}; }
};

constexpr double kKibPerMib = 1024.0;

// One dictation pasted over xclip's large text: the text is saved, the dictation put on the
// clipboard and the saved text put back and held, as the paste worker does.
void BM_PasteOverLargeText(benchmark::State& state) {
  Rig rig(static_cast<std::size_t>(state.range(0)));
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  NoKeys keys;
  talvex::PasteEnv env{[] { return std::optional<std::uint32_t>{}; }, [] { return std::vector<std::string>{}; },
                       talvex::system_clock()};
  double peak_mib = 0, held_mib = 0;
  for (auto _ : state) {
    std::shared_ptr<const talvex::ClipboardContent> held;
    talvex::PasteContext ctx;
    ::malloc_trim(0);
    const long before_kib = talvex::bench::self_status_kib("VmRSS");
    talvex::bench::reset_self_peak_rss();
    auto pasted = talvex::paste_once(rig.clipboard.get(), &keys, "dictated", held, ctx, env);
    peak_mib = static_cast<double>(talvex::bench::self_status_kib("VmHWM") - before_kib) / kKibPerMib;
    held_mib = static_cast<double>(talvex::bench::self_status_kib("VmRSS") - before_kib) / kKibPerMib;
    if (!pasted || !held || !held->text || held->text->size() != rig.size) {
      state.SkipWithError("the copied text was not put back");
      return;
    }
    // Another copy ends our offer, so the next round starts from nothing held.
    talvex::ClipboardContent small;
    small.text = "x";
    (void)rig.clipboard->set(small, talvex::Selection::Clipboard, false);
  }
  state.counters["text_MiB"] = static_cast<double>(rig.size) / (1 << 20);
  state.counters["peak_MiB"] = peak_mib;
  state.counters["held_MiB"] = held_mib;
}

// This process offering a text (from the content's own buffers, as the put-back does) and requestors
// on connections of their own, each of which has asked for its STRING and been answered; the offer
// keeps every INCR transfer for as long as a run lasts. Memory is measured from just before the
// requests.
struct StringRequestors {
  std::unique_ptr<talvex::X11Clipboard> clipboard;
  std::vector<std::unique_ptr<Requestor>> asking;
  std::string error;
  long before_kib = 0;
  std::chrono::steady_clock::time_point start;

  StringRequestors(std::shared_ptr<const talvex::ClipboardContent> content, std::size_t count) {
    talvex::ClipboardLimits limits;
    // Every requestor still hangs when the last one is answered, however long the answers take.
    limits.requestor_wait = std::chrono::minutes(5);
    auto clip = talvex::X11Clipboard::open(limits);
    if (!clip || !(*clip)->set(std::move(content), talvex::Selection::Clipboard, false)) {
      error = "cannot offer the text";
      return;
    }
    clipboard = std::move(*clip);
    for (std::size_t i = 0; i < count; ++i) asking.push_back(std::make_unique<Requestor>());
    ::malloc_trim(0);
    before_kib = talvex::bench::self_status_kib("VmRSS");
    talvex::bench::reset_self_peak_rss();
    start = std::chrono::steady_clock::now();
    for (auto& r : asking) r->ask(XCB_ATOM_STRING);
    for (auto& r : asking) {
      if (!r->answered(start + std::chrono::minutes(5))) {
        error = "a STRING request was not answered";
        return;
      }
    }
  }

  double ms_since_start() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  // Memory beyond what was resident before the requests: at its peak, and now.
  double peak_mib() const { return static_cast<double>(talvex::bench::self_status_kib("VmHWM") - before_kib) / kKibPerMib; }
  double now_mib() const { return static_cast<double>(talvex::bench::self_status_kib("VmRSS") - before_kib) / kKibPerMib; }
};

// STRING requestors that never fetch their INCR chunks, on a large non-ASCII text this process
// offers: the memory they cost beyond the offer, at the peak and once all are answered.
void BM_IdleStringRequestors(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (tests/env/run-in-env.sh --x11)");
    return;
  }
  auto content = std::make_shared<talvex::ClipboardContent>();
  content->text = non_ascii_text(static_cast<std::size_t>(state.range(0)));
  double peak_mib = 0, held_mib = 0, answer_ms = 0;
  for (auto _ : state) {
    StringRequestors run(content, static_cast<std::size_t>(state.range(1)));
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    answer_ms = run.ms_since_start();
    peak_mib = run.peak_mib();
    held_mib = run.now_mib();
  }
  state.counters["text_MiB"] = static_cast<double>(content->text->size()) / (1 << 20);
  state.counters["peak_MiB"] = peak_mib;
  state.counters["answered_MiB"] = held_mib;
  state.counters["answer_ms"] = answer_ms;
}

// STRING requestors that fetch the whole of a large non-ASCII text this process offers, all at once:
// the memory they cost beyond the offer, at the peak and once all are done (the offer still held).
void BM_FetchingStringRequestors(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (tests/env/run-in-env.sh --x11)");
    return;
  }
  auto content = std::make_shared<talvex::ClipboardContent>();
  content->text = non_ascii_text(static_cast<std::size_t>(state.range(0)));
  const std::size_t latin1_size = talvex::utf8_char_count(*content->text);
  double peak_mib = 0, held_mib = 0, fetch_ms = 0;
  for (auto _ : state) {
    StringRequestors run(content, static_cast<std::size_t>(state.range(1)));
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    const auto deadline = run.start + std::chrono::minutes(5);
    std::vector<pollfd> fds;
    for (auto& r : run.asking) {
      r->start_fetch();
      fds.push_back(pollfd{r->fd(), POLLIN, 0});
    }
    for (;;) {
      std::size_t done = 0;
      for (auto& r : run.asking) done += r->fetch_step() ? 1 : 0;
      if (done == run.asking.size()) break;
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("the requestors did not get the whole text");
        return;
      }
      ::poll(fds.data(), fds.size(), 50);
    }
    fetch_ms = run.ms_since_start();
    for (auto& r : run.asking) {
      if (r->fetched() != latin1_size) {
        state.SkipWithError("a requestor got a STRING of another size");
        return;
      }
    }
    peak_mib = run.peak_mib();
    held_mib = run.now_mib();
  }
  state.counters["text_MiB"] = static_cast<double>(content->text->size()) / (1 << 20);
  state.counters["latin1_MiB"] = static_cast<double>(latin1_size) / (1 << 20);
  state.counters["peak_MiB"] = peak_mib;
  state.counters["done_MiB"] = held_mib;
  state.counters["fetch_ms"] = fetch_ms;
}

// One requestor's MULTIPLE naming STRING many times over a non-ASCII text, and right behind it a
// plain UTF8_STRING request from another client, as a paste target's would be: how long each waits
// for its answer.
void BM_MultipleNamingStringManyTimes(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (tests/env/run-in-env.sh --x11)");
    return;
  }
  talvex::ClipboardContent content;
  content.text = non_ascii_text(static_cast<std::size_t>(state.range(0)));
  const auto pairs = static_cast<std::size_t>(state.range(1));
  double multiple_ms = 0, other_ms = 0;
  for (auto _ : state) {
    auto clip = talvex::X11Clipboard::open();
    if (!clip || !(*clip)->set(content, talvex::Selection::Clipboard, false)) {
      state.SkipWithError("cannot offer the text");
      return;
    }
    Requestor many, other;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < pairs; ++i) names.push_back("TALVEX_BENCH_PAIR_" + std::to_string(i));
    std::vector<xcb_atom_t> list;
    for (xcb_atom_t property : many.atoms(names)) {
      list.push_back(XCB_ATOM_STRING);
      list.push_back(property);
    }
    const xcb_atom_t utf8 = other.atom("UTF8_STRING");
    const auto start = std::chrono::steady_clock::now();
    many.ask_multiple(list);
    other.ask(utf8);
    const auto deadline = start + std::chrono::minutes(5);
    if (!other.answered(deadline)) {
      state.SkipWithError("the UTF8_STRING request was not answered");
      return;
    }
    other_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!many.answered(deadline)) {
      state.SkipWithError("the MULTIPLE request was not answered");
      return;
    }
    multiple_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["multiple_answered_ms"] = multiple_ms;
  state.counters["utf8_answered_ms"] = other_ms;
}

// Offers of a large text, each replacing the last, as dictations make them (the text, then the
// user's content put back), each fetched over INCR by a slow requestor of its own that takes one
// chunk every 3 s, inside the per-chunk wait: the memory this process holds beyond what it held
// before the first offer, right after the last offer is answered, 7 s later, and at its peak
// meanwhile. Without requestors the figures are the current offer alone.
void BM_ReplacedOffersWithSlowRequestors(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (tests/env/run-in-env.sh --x11)");
    return;
  }
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const auto offers = static_cast<std::size_t>(state.range(1));
  const bool slow_requestors = state.range(2) != 0;
  constexpr auto kPace = std::chrono::seconds(3);
  constexpr auto kAfterLast = std::chrono::seconds(7);
  double last_mib = 0, later_mib = 0, peak_mib = 0;
  for (auto _ : state) {
    auto clip = talvex::X11Clipboard::open();
    if (!clip) {
      state.SkipWithError("cannot open the clipboard");
      return;
    }
    std::vector<std::unique_ptr<Requestor>> slow;
    ::malloc_trim(0);
    const long before_kib = talvex::bench::self_status_kib("VmRSS");
    talvex::bench::reset_self_peak_rss();
    for (std::size_t i = 0; i < offers; ++i) {
      {
        auto content = std::make_shared<talvex::ClipboardContent>();
        content->text = big_text(bytes);
        if (!(*clip)->set(std::move(content), talvex::Selection::Clipboard, false)) {
          state.SkipWithError("cannot offer the text");
          return;
        }
      }
      if (!slow_requestors) continue;
      auto r = std::make_unique<Requestor>();
      r->ask(r->atom("UTF8_STRING"));
      if (!r->answered(std::chrono::steady_clock::now() + std::chrono::minutes(1))) {
        state.SkipWithError("a requestor was not answered");
        return;
      }
      r->start_fetch();  // the size hint; the first chunk follows
      slow.push_back(std::move(r));
    }
    const auto last = std::chrono::steady_clock::now();
    ::malloc_trim(0);
    last_mib = static_cast<double>(talvex::bench::self_status_kib("VmRSS") - before_kib) / kKibPerMib;
    for (auto next = last + kPace; next < last + kAfterLast; next += kPace) {
      std::this_thread::sleep_until(next);
      for (auto& r : slow) r->fetch_step(1);
    }
    std::this_thread::sleep_until(last + kAfterLast);
    ::malloc_trim(0);
    later_mib = static_cast<double>(talvex::bench::self_status_kib("VmRSS") - before_kib) / kKibPerMib;
    peak_mib = static_cast<double>(talvex::bench::self_status_kib("VmHWM") - before_kib) / kKibPerMib;
  }
  state.counters["text_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["after_last_MiB"] = last_mib;
  state.counters["7s_later_MiB"] = later_mib;
  state.counters["peak_MiB"] = peak_mib;
}

#ifdef TALVEX_EXE
// The holder process the program leaves at exit, handed a large text: its resident memory once it
// has answered "held" and serves the text, and its peak on the way there. The holder of a one-byte
// text gives the base to take off.
struct HolderMemory {
  long held_kib = 0;
  long peak_kib = 0;
};

// The program started as the clipboard holder and handed `text`; stopped when dropped.
class Holder {
 public:
  explicit Holder(const std::string& text) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* args[] = {const_cast<char*>(TALVEX_EXE), const_cast<char*>("--hold-clipboard"), nullptr};
    if (posix_spawn(&pid_, TALVEX_EXE, &actions, nullptr, args, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    talvex::ClipboardContent content;
    content.text = text;
    const std::string input = talvex::holder_input(content);
    for (std::string_view left = input; pid_ > 0 && !left.empty();) {
      ssize_t n = ::write(in[1], left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in[1]);
    char answer[8] = {};
    held_ = pid_ > 0 && ::read(out[0], answer, 5) == 5 && std::string_view(answer, 5) == "held\n";
    ::close(out[0]);
  }
  ~Holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

std::optional<HolderMemory> hold(const std::string& text) {
  Holder holder(text);
  if (!holder.held()) return std::nullopt;
  return HolderMemory{talvex::bench::pid_status_kib(holder.pid(), "VmRSS"),
                      talvex::bench::pid_status_kib(holder.pid(), "VmHWM")};
}

void BM_HolderOfLargeText(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (tests/env/run-in-env.sh --x11)");
    return;
  }
  const std::string text = big_text(static_cast<std::size_t>(state.range(0)));
  HolderMemory base, large;
  for (auto _ : state) {
    auto b = hold("x");
    auto l = hold(text);
    if (!b || !l) {
      state.SkipWithError("the holder did not answer held");
      return;
    }
    base = *b;
    large = *l;
  }
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["held_MiB"] = static_cast<double>(large.held_kib - base.held_kib) / kKibPerMib;
  state.counters["peak_MiB"] = static_cast<double>(large.peak_kib - base.peak_kib) / kKibPerMib;
}

// The holder of a large non-ASCII text asked for STRING by requestors that never fetch their INCR
// chunks: its resident memory before they ask, at its peak and once all are answered (absolute).
void BM_HolderWithIdleStringRequestors(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display (tests/env/run-in-env.sh --x11)");
    return;
  }
  const std::string text = non_ascii_text(static_cast<std::size_t>(state.range(0)));
  const auto requestors = static_cast<std::size_t>(state.range(1));
  long before_kib = 0, peak_kib = 0, after_kib = 0;
  double answer_ms = 0;
  for (auto _ : state) {
    Holder holder(text);
    if (!holder.held()) {
      state.SkipWithError("the holder did not answer held");
      return;
    }
    std::vector<std::unique_ptr<Requestor>> asking;
    for (std::size_t i = 0; i < requestors; ++i) asking.push_back(std::make_unique<Requestor>());
    before_kib = talvex::bench::pid_status_kib(holder.pid(), "VmRSS");
    std::ofstream("/proc/" + std::to_string(holder.pid()) + "/clear_refs") << "5";
    const auto start = std::chrono::steady_clock::now();
    for (auto& r : asking) r->ask(XCB_ATOM_STRING);
    for (auto& r : asking) {
      if (!r->answered(start + std::chrono::minutes(5))) {
        state.SkipWithError("a STRING request was not answered");
        return;
      }
    }
    answer_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    peak_kib = talvex::bench::pid_status_kib(holder.pid(), "VmHWM");
    after_kib = talvex::bench::pid_status_kib(holder.pid(), "VmRSS");
  }
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["before_MiB"] = static_cast<double>(before_kib) / kKibPerMib;
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / kKibPerMib;
  state.counters["answered_MiB"] = static_cast<double>(after_kib) / kKibPerMib;
  state.counters["answer_ms"] = answer_ms;
}
#endif

}  // namespace

BENCHMARK(BM_PasteOverLargeText)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(3)->ReportAggregatesOnly(true);
#ifdef TALVEX_EXE
BENCHMARK(BM_HolderOfLargeText)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(3)->ReportAggregatesOnly(true);
#endif
BENCHMARK(BM_SaveByTargets)->Arg(20 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SaveAskingForEveryKind)->Arg(20 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_IdleStringRequestors)->Args({100 << 20, 20})->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_FetchingStringRequestors)->Args({100 << 20, 20})->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
#ifdef TALVEX_EXE
BENCHMARK(BM_HolderWithIdleStringRequestors)->Args({100 << 20, 20})->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
#endif
BENCHMARK(BM_ReplacedOffersWithSlowRequestors)->Args({16 << 20, 8, 0})->Args({16 << 20, 8, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_MultipleNamingStringManyTimes)->Args({1 << 20, 10000})->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
