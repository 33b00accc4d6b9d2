/*
 * Drives the real program from outside for the end-to-end tests: it spawns processes, fakes keys,
 * records the sound output and reads the clipboard and the files written. Child is the base, with
 * two reader threads that collect a process's output as lines; App, TargetWindow and SinkRecorder
 * put their own meaning on those lines or that process. A typical test makes an AppHome, a window
 * and an App, waits until it is ready, focuses the window and starts a dictation. The log index
 * this returns goes into later log checks, so that older lines cannot match.
 */
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "core/audio/wav_reader.h"
#include "core/runtime/fs.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace talvex::e2e {

fs::path e2e_exe() { return TALVEX_E2E_EXE; }
fs::path tiny_model_dir() { return TALVEX_TINY_MODEL_DIR; }
fs::path helper_exe(const std::string& name) { return test::binary_dir() / "tests" / name; }

namespace {

// For setup steps: a non-zero exit becomes an exception carrying the tool's stderr, so no test
// goes on with half-made files.
void run_or_throw(const std::vector<std::string>& argv) {
  auto r = test::run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

}  // namespace

// Made on first use and shared by later calls in the same test program. The directory is a static
// declared before the fixture, so it exists while the files are made and stays until the program
// ends.
const SpeechFixture& speech_fixture() {
  static test::TempDir dir;
  static const SpeechFixture fixture = [] {
    SpeechFixture f{dir / "speech48k.wav", dir / "speech16k.wav", 0};
    const fs::path raw = dir / "espeak.wav";
    run_or_throw({"espeak-ng", "-w", raw.string(), "hello"});
    // Loud, after half a second of silence so the start cue has faded before the word begins.
    run_or_throw({"sox", raw.string(), "-r", "48000", "-c", "2", f.stereo_48k.string(), "norm", "-1", "pad", "0.5",
                  "0.2"});
    // Converted from the padded file, not from the raw speech, so both versions last equally long
    // and the seconds include the silence: 40000 samples at 16 kHz are 2.5 s.
    run_or_throw({"sox", f.stereo_48k.string(), "-r", "16000", "-c", "1", f.mono_16k.string()});
    auto samples = read_wav_16k(f.mono_16k);
    if (!samples) throw std::runtime_error(samples.error().full());
    f.seconds = static_cast<double>(samples->size()) / 16000.0;
    return f;
  }();
  return fixture;
}

// ---- Child ----

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other processes the test starts; a stray write end there
  // would hold back end-of-file. The dup2 actions below give the child its own copies without that
  // flag.
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // A group of its own, so whatever it starts (the clipboard holder) ends with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Signals at their defaults, whatever the test runner ignores (SIGINT in a background job).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& kv : extra_env) {
    // The name is compared with its '=' included, so setting LANG drops "LANG=..." but leaves
    // "LANGUAGE=..." alone. An entry given twice ends with the later value.
    auto eq = kv.find('=');
    auto name = kv.substr(0, eq == std::string::npos ? kv.size() : eq) + "=";
    std::erase_if(env_store, [&](const std::string& s) { return s.starts_with(name); });
    if (eq != std::string::npos) env_store.push_back(kv);  // "NAME" alone unsets
  }
  // These pointers lead into argv and env_store, so neither may change until the spawn has
  // returned.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawnp returns the error number instead of setting errno. No reader thread runs yet, so
  // throwing here leaves nothing to join.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("spawn failed: " + argv[0] + ": " + std::strerror(rc));
  }
  // The readers start last: read_loop uses pid_, and end-of-file can only come once the parent has
  // closed its own write ends.
  out_reader_ = std::thread([this, fd = out[0]] { read_loop(fd, &out_); });
  err_reader_ = std::thread([this, fd = err[0]] { read_loop(fd, &err_); });
}

// The order matters: the kill makes the pipes close, the wait reaps the child, and only then can
// the readers be joined without hanging.
Child::~Child() {
  ::kill(-pid_, SIGKILL);  // the child and whatever it left behind in its group
  // Empty unless wait_exit has already reaped the child; a process can be reaped only once.
  if (!status_) {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    status_ = st;
  }
  out_reader_.join();
  err_reader_.join();
}

void Child::read_loop(int fd, std::vector<std::string>* lines) {
  // Holds the unfinished end of the output between reads: after "ab\ncd" the line "ab" is stored
  // and "cd" waits for its newline.
  std::string partial;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 200 ms limit lets the loop look regularly at whether the child is gone, even when a pipe
    // stays open and silent.
    int r = ::poll(&p, 1, 200);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      // A descendant may keep the pipe open after the child itself is gone and reaped.
      std::lock_guard lock(mu_);
      // Signal 0 sends nothing and only asks whether the group still has a member. If the child is
      // reaped and the group is empty, whoever holds the pipe has left the group, and waiting for
      // end-of-file could last forever.
      if (status_ && ::kill(-pid_, 0) != 0) break;
      continue;
    }
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    partial.append(buf, static_cast<std::size_t>(got));
    std::lock_guard lock(mu_);
    for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      lines->push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  // A last line without a newline still counts. The notify after the counter drops lets waiters
  // give up early instead of sitting out their deadline.
  if (!partial.empty()) lines->push_back(partial);
  --open_pipes_;
  cv_.notify_all();
}

// A copy taken under the lock, since the reader thread may append and reallocate at any moment.
// Lines are only ever appended, so an index found earlier stays valid in a later copy.
std::vector<std::string> Child::out_lines() const {
  std::lock_guard lock(mu_);
  return out_;
}
std::vector<std::string> Child::err_lines() const {
  std::lock_guard lock(mu_);
  return err_;
}
std::string Child::err_text() const {
  std::string all;
  for (const auto& l : err_lines()) all += l + "\n";
  return all;
}
std::size_t Child::err_count() const {
  std::lock_guard lock(mu_);
  return err_.size();
}
std::size_t Child::out_count() const {
  std::lock_guard lock(mu_);
  return out_.size();
}
bool Child::outputs_closed() const {
  std::lock_guard lock(mu_);
  return open_pipes_ == 0;
}

std::optional<std::size_t> Child::wait_line(const std::vector<std::string>& lines, const std::string& text,
                                            std::size_t from, std::chrono::milliseconds deadline) const {
  // lines must be out_ or err_, which this mutex guards. The condition is tested before the first
  // wait, so a deadline of 0 ms is a plain look at what has arrived. The result is the first match
  // at or after from; nothing comes back on a timeout, or as soon as both pipes are closed without
  // a match.
  std::unique_lock lock(mu_);
  std::optional<std::size_t> found;
  cv_.wait_for(lock, deadline, [&] {
    for (std::size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return (found = i), true;
    return open_pipes_ == 0;
  });
  return found;
}
std::optional<std::size_t> Child::wait_err(const std::string& text, std::size_t from,
                                           std::chrono::milliseconds deadline) const {
  return wait_line(err_, text, from, deadline);
}
std::optional<std::size_t> Child::wait_out(const std::string& text, std::size_t from,
                                           std::chrono::milliseconds deadline) const {
  return wait_line(out_, text, from, deadline);
}

// Reaches the child alone, unlike the destructor, which signals its whole group.
void Child::signal(int sig) const { ::kill(pid_, sig); }

// Gives the raw wait status, to be read with WIFEXITED and its kin, or nothing if the child still
// runs at the deadline. Once reaped, the stored status answers further calls.
std::optional<int> Child::wait_exit(std::chrono::milliseconds deadline) {
  if (status_) return status_;
  test::wait_until(
      [&] {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          std::lock_guard lock(mu_);
          status_ = st;
        }
        return r == pid_;
      },
      deadline);
  // The reader threads may still hold the last lines the child wrote; they are done once its pipes
  // close (a process it left behind, such as a clipboard holder, can keep them open: bounded wait).
  if (status_) test::wait_until([&] { return outputs_closed(); }, std::chrono::seconds(3));
  return status_;
}

// Not a pure query: when the child has ended, this reaps it and may wait for its last output.
bool Child::running() { return !wait_exit(0ms).has_value(); }

// ---- AppHome ----

AppHome::AppHome() {
  // Each home gets its own copy of the tiny model, so a test may change or delete model files
  // without touching another test's.
  for (const auto& d : {home(), config(), data(), model()}) fs::create_directories(d);
  for (const auto& f : fs::directory_iterator(tiny_model_dir()))
    if (f.is_regular_file()) fs::copy_file(f.path(), model() / f.path().filename());
}

// The last three entries have no '=', which tells Child to remove these variables from what the
// test inherited.
std::vector<std::string> AppHome::env() const {
  return {"HOME=" + home().string(),
          "XDG_CONFIG_HOME=" + config().string(),
          "XDG_DATA_HOME=" + data().string(),
          "TALVEX_MODEL_DIR=" + model().string(),
          "XDG_SESSION_TYPE=x11",
          "LANGUAGE=en",
          "LC_ALL=C.UTF-8",
          "LANG=C.UTF-8",
          "TALVEX_PRINT_INSTALLER_REF",
          "TALVEX_TEST_PANIC",
          "APPIMAGE"};
}

// A history directory that does not exist yet gives an empty list, not an exception, so tests can
// poll early. Sorting is needed because directory order is unspecified.
std::vector<fs::path> AppHome::files_with_suffix(const std::string& suffix) const {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(history(), ec))
    if (f.path().filename().string().ends_with(suffix)) out.push_back(f.path());
  std::sort(out.begin(), out.end());
  return out;
}

// An entry that cannot be read or parsed, such as one still being written, is left out, so the
// count can be lower than the number of .json files.
std::vector<Json> AppHome::entries() const {
  std::vector<Json> out;
  for (const auto& p : files_with_suffix(".json")) {
    auto text = read_file(p);
    if (!text) continue;
    auto j = parse_json_strict(*text);
    if (j) out.push_back(*j);
  }
  return out;
}

// ---- App ----

App::App(const AppHome& home, std::vector<std::string> args, std::vector<std::string> env)
    : child_([&] {
        std::vector<std::string> argv{e2e_exe().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
      }(),
             [&] {
               // The test's own variables come after the home's, and Child lets the later one win,
               // so a test can override any of them.
               auto all = home.env();
               all.insert(all.end(), env.begin(), env.end());
               return all;
             }()) {}

// Throws after recording the failure, because an ASSERT in a helper would only leave the helper
// and let the test run on without its line.
std::size_t App::expect_log(const std::string& text, std::size_t from, std::chrono::milliseconds deadline) {
  auto at = child_.wait_err(text, from, deadline);
  if (!at) {
    ADD_FAILURE() << "no log line \"" << text << "\"; the log:\n" << log();
    throw std::runtime_error("missing log line");
  }
  return *at;
}

// Looks only at the lines read so far. A check that a line is absent proves something only after
// the program has exited or logged a later step.
bool App::has_log(const std::string& text, std::size_t from) const {
  return child_.wait_err(text, from, 0ms).has_value();
}

void App::wait_ready() {
  expect_log("talvex: ready (");
  // The key listener starts right after this line and logs nothing when it runs; a press that comes
  // too early is retried (start_held_dictation).
  expect_log("talvex: hotkey ");
}

// ---- Keyboard ----

Keyboard::Keyboard() : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("no X display");
}
Keyboard::~Keyboard() { XCloseDisplay(display_); }
// XSync returns once the X server has processed the fake event, so the key really is down when
// this returns. The key stays down until release is called with the same code.
void Keyboard::press(unsigned keycode) {
  XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
  XSync(display_, False);
}
void Keyboard::release(unsigned keycode) {
  XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
  XSync(display_, False);
}
void Keyboard::tap(unsigned keycode) {
  press(keycode);
  release(keycode);
}

// ---- TargetWindow ----

TargetWindow::TargetWindow(const std::string& wm_class, bool password)
    : child_([&] {
        std::vector<std::string> argv{helper_exe("paste_target").string(), "--class", wm_class};
        if (password) argv.push_back("--password");
        return argv;
      }()) {
  // The helper prints its window id in decimal: "window 4194305" gives 4194305, after the seven
  // characters of "window " are skipped.
  auto at = child_.wait_out("window ");
  if (!at) throw std::runtime_error("paste_target did not map its window: " + child_.err_text());
  id_ = std::stoul(child_.out_lines()[*at].substr(7));
}

namespace {
// Xlib's default handler ends the process on an error, and focusing a window that is not viewable
// yet raises one.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

void TargetWindow::focus() {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // The handler is shared by the whole process, so the old one is put back below. The XSync in
  // each attempt brings errors in while this one is still installed.
  auto old = XSetErrorHandler(ignore_x_errors);
  bool focused = test::wait_until(
      [&] {
        XSetInputFocus(d, id_, RevertToParent, CurrentTime);
        XSync(d, False);
        Window w = 0;
        int revert = 0;
        XGetInputFocus(d, &w, &revert);
        return w == id_;
      },
      kLong, 50ms);
  XSetErrorHandler(old);
  XCloseDisplay(d);
  ASSERT_TRUE(focused) << "the target window never got the focus";
  ASSERT_TRUE(child_.wait_out("focus in")) << "the target window never saw its focus";
}

// The newest "text " line wins. Its value is a JSON string, so pasted line breaks stay within one
// output line. An empty result can also mean that no such line has come yet.
std::string TargetWindow::text() const {
  auto lines = child_.out_lines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->starts_with("text ")) {
      auto j = parse_json_strict(it->substr(5));
      return j && j->is_string() ? j->get<std::string>() : std::string();
    }
  return {};
}

bool TargetWindow::wait_text(const std::string& expected, std::chrono::milliseconds deadline) const {
  return test::wait_until([&] { return text() == expected; }, deadline, 20ms);
}

// ---- SinkRecorder ----

SinkRecorder::SinkRecorder() {
  // A silent stream with a short latency keeps the null sink rendering in small blocks; an idle null
  // sink renders in blocks of seconds and drops a short sound whose stream closes before its turn.
  keep_alive_.emplace(std::vector<std::string>{
      "sh", "-c", "exec pacat -p --raw --format=s16le --rate=48000 --channels=2 --latency-msec=20 < /dev/zero"});
  const std::string file = (dir_ / "sink.raw").string();
  // exec replaces the shell with parec, so the SIGINT from stop() reaches the recorder itself.
  child_.emplace(std::vector<std::string>{"sh", "-c",
                                          "exec parec -d vmic.monitor --raw --format=s16le --channels=1 --rate=" +
                                              std::to_string(kRate) + " --latency-msec=20 > '" + file + "'"});
  // A fresh sound server starts its first streams late: the recording is live once a probe tone
  // played into the sink shows up in it.
  const std::string probe = (dir_ / "probe.wav").string();
  run_or_throw({"sox", "-n", "-r", "48000", "-c", "2", probe, "synth", "0.15", "sine", "1000", "vol", "0.5"});
  const bool live = test::wait_until(
      [&] {
        // Played again on every attempt, since a tone sent before the recorder was live is lost.
        test::run_process({"paplay", probe});
        for (float s : all())
          if (std::abs(s) > 0.25f) return true;
        return false;
      },
      kLong, 100ms);
  if (!live) throw std::runtime_error("the sink's monitor never heard the probe tone");
  // Ready once the probe has passed: a fifth of a second of quiet at the end of the recording.
  const std::size_t quiet = kRate / 5;
  const bool settled = test::wait_until(
      [&] {
        auto s = all();
        if (s.size() < quiet) return false;
        for (std::size_t i = s.size() - quiet; i < s.size(); ++i)
          if (std::abs(s[i]) > 0.001f) return false;
        // Everything up to here, probe tones included, is cut off by snapshot(), so tests see only
        // sound made after construction.
        ready_at_ = s.size();
        return true;
      },
      kLong, 20ms);
  if (!settled) throw std::runtime_error("the sink never went quiet after the probe tone");
}

SinkRecorder::~SinkRecorder() = default;

// Waits for the recorder to exit before reading, so the file is complete. A second call finds no
// child and just reads the file again.
std::vector<float> SinkRecorder::stop() {
  if (child_) {
    child_->signal(SIGINT);
    child_->wait_exit();
    child_.reset();
  }
  return snapshot();
}

std::vector<float> SinkRecorder::snapshot() const {
  auto s = all();
  s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(ready_at_, s.size())));
  return s;
}

std::vector<float> SinkRecorder::all() const {
  std::ifstream in(dir_ / "sink.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file may be read while parec writes it; the division drops an odd last byte. Samples map
  // to -1 up to just under 1, so 16384 becomes 0.5.
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t s;
    std::memcpy(&s, bytes.data() + 2 * i, 2);
    out[i] = static_cast<float>(s) / 32768.0f;
  }
  return out;
}

// Groups samples louder than threshold into bursts; a gap of at least join samples starts a new
// one. With threshold 0.1 and join 3, the samples 0.5, 0, 0.5, 0, 0, 0, 0.5 give two bursts, 0 to
// 3 and 6 to 7, the end being one past the last loud sample.
std::vector<Burst> sound_bursts(const std::vector<float>& samples, float threshold, std::size_t join) {
  std::vector<Burst> out;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float v = std::abs(samples[i]);
    if (v <= threshold) continue;
    if (out.empty() || i - out.back().end >= join) out.push_back({i, i, 0, 0});
    Burst& b = out.back();
    // Starts at the old end, so the quiet samples inside a burst are counted too, and none twice.
    for (std::size_t k = b.end; k <= i; ++k) b.energy += double(samples[k]) * samples[k];
    b.end = i + 1;
    b.peak = std::max(b.peak, v);
  }
  return out;
}

// Returns while the sound still plays. Dropping the pointer kills paplay, so callers wait for its
// exit first.
std::unique_ptr<Child> play_speech() {
  return std::make_unique<Child>(std::vector<std::string>{"paplay", speech_fixture().stereo_48k.string()});
}

// ---- clipboard ----

void set_clipboard(const std::string& text) {
  // xclip forks a server that keeps the selection; it leaves the process group of the test.
  auto r = test::run_process({"sh", "-c", "exec xclip -selection clipboard -i >/dev/null 2>&1"}, text);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Reading the text back shows that the new owner is serving it, which the exit code alone does
  // not.
  ASSERT_TRUE(test::wait_until([&] { return clipboard_text() == text; }));
}

// Nothing means xclip could not read a text, which is different from an empty string.
std::optional<std::string> clipboard_text() {
  auto r = test::run_process({"xclip", "-selection", "clipboard", "-o"});
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

std::size_t start_held_dictation(App& app, Keyboard& keys) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Taken before the press, so a start logged by an earlier dictation or attempt cannot match.
    // On success the key is still held, and the caller must release it; three missed attempts take
    // about 30 s.
    const std::size_t mark = app.mark();
    keys.press(kAltGrKeycode);
    if (auto at = app.child().wait_err("talvex: StartRecording", mark, 10s)) return *at;
    // The listener missed the press (it was not recording keys yet): a late release is no gesture.
    keys.release(kAltGrKeycode);
  }
  ADD_FAILURE() << "the held key never started a dictation; the log:\n" << app.log();
  throw std::runtime_error("no dictation");
}

std::size_t start_hands_free(App& app, Keyboard& keys) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::size_t mark = app.mark();
    // A full tap, so unlike the held start no key is left down for the caller to release.
    keys.tap(kAltGrKeycode);
    if (auto at = app.child().wait_err("talvex: StartHandsFree", mark, 10s)) return *at;
  }
  ADD_FAILURE() << "the tapped key never started a dictation; the log:\n" << app.log();
  throw std::runtime_error("no dictation");
}

void wait_accessibility_ready() {
  std::string address;
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto r = test::run_process({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                    "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"});
        // ('unix:path=...,guid=...',)
        auto a = r.out.find('\''), b = r.out.rfind('\'');
        // The address sits between the first and the last quote. The last test refuses an empty
        // one: in ('',) the quotes are neighbours, so b equals a + 1.
        if (r.exit_code != 0 || a == std::string::npos || b <= a + 1) return false;
        address = r.out.substr(a + 1, b - a - 1);
        return true;
      },
      kLong, 100ms))
      << "no accessibility bus";
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto r = test::run_process({"gdbus", "call", "--address", address, "--dest", "org.a11y.atspi.Registry",
                                    "--object-path", "/org/a11y/atspi/accessible/root", "--method",
                                    "org.a11y.atspi.Accessible.GetChildren"});
        // The registry also answers successfully with an empty list, so the exit code is not
        // enough: a child's object path shows that an application has joined.
        return r.exit_code == 0 && r.out.find("/org/a11y/atspi/accessible/root") != std::string::npos;
      },
      kLong, 100ms))
      << "no application on the accessibility bus";
}

void wait_recording_begun(const AppHome& home) {
  ASSERT_TRUE(test::wait_until(
      [&] {
        // The error code form keeps a file that vanishes between listing and measuring from
        // throwing. A plain WAV header takes 44 bytes, so a bigger file holds samples.
        std::error_code ec;
        for (const auto& w : home.files_with_suffix(".wav"))
          if (fs::file_size(w, ec) > 44 && !ec) return true;
        return false;
      },
      kLong, 5ms))
      << "the recording never got a sample";
}

void speak_into_held_dictation(const AppHome& home) {
  wait_recording_begun(home);
  // The hold is measured from the first stored sample: if playback ends after 1.8 s, the sleep
  // adds 0.7 s; if it took longer than 2.5 s, there is no sleep. The key stays down for the caller
  // to release.
  const auto recording = std::chrono::steady_clock::now();
  auto player = play_speech();
  ASSERT_TRUE(player->wait_exit()) << "paplay did not finish";
  // How long the user holds the key, not a wait for something to happen.
  std::this_thread::sleep_until(recording + std::chrono::milliseconds(2500));
}

// The samples of all channels lie in one sequence, so 96000 samples in 2 channels at 48000 Hz are
// 1 s. An unreadable file, or one with no channels, gives -1.
double wav_seconds(const fs::path& wav) {
  auto content = read_wav(wav);
  if (!content || content->format.channels == 0) return -1;
  return static_cast<double>(content->samples.size()) / content->format.channels / content->format.sample_rate;
}

// Overwrites the whole settings file, so it belongs before the App is started and after nothing
// else that writes settings.
void write_cloud_settings(const AppHome& home) {
  fs::create_directories(home.settings_file().parent_path());
  std::ofstream(home.settings_file()) << R"({
  "engine": "cloud",
  "account": {"email": "anna@example.org", "refresh_token": "rt", "device_id": "dev-1"},
  "me": {"email": "anna@example.org", "usage": {"month": "2026-12", "used_s": 0, "cap_s": 36000},
         "devices": [], "max_devices": 3},
  "sound_set": "pup"
})";
}

test::TestCert e2e_server_cert() {
  auto read = [](const char* name) {
    std::ifstream in(fs::path(TALVEX_E2E_TLS_DIR) / name);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  return {read("server.pem"), read("server.key")};
}

std::vector<std::string> russian_locale_env() {
  // Lives as long as the test program; localedef takes seconds, so it runs once.
  static test::TempDir* dir = [] {
    auto* d = new test::TempDir();
    Child localedef({"localedef", "-i", "ru_RU", "-f", "UTF-8", (d->path() / "ru_RU.UTF-8").string()});
    auto st = localedef.wait_exit();
    // Checks for a file of the finished locale as well as the exit code. When this throws, the
    // static stays unset and the next call tries again.
    if (!st || !WIFEXITED(*st) || WEXITSTATUS(*st) != 0 || !fs::exists(d->path() / "ru_RU.UTF-8" / "LC_NUMERIC"))
      throw std::runtime_error("localedef did not make ru_RU.UTF-8: " + localedef.err_text());
    return d;
  }();
  // Given to App as extra variables, these replace the English locale that AppHome sets.
  return {"LOCPATH=" + dir->path().string(), "LC_ALL=ru_RU.UTF-8", "LANG=ru_RU.UTF-8", "LANGUAGE=ru"};
}

}  // namespace talvex::e2e
