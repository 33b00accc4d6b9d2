#pragma once
// Drives the test build of the program (the real binary with the tiny model in its table) the way a
// user would: a private home, a window with the focus, the dictation key held through XTEST, speech
// played into the null sink that the program hears as its microphone. Every wait is for a condition
// with a generous deadline.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/json.h"
#include "tests/support/test_util.h"
#include "tests/support/test_ca.h"

struct _XDisplay;  // Xlib's macros stay out of the tests

namespace talvex::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr unsigned kAltGrKeycode = 108;
inline constexpr unsigned kEscKeycode = 9;
inline constexpr auto kLong = std::chrono::milliseconds(60s);

fs::path e2e_exe();
fs::path tiny_model_dir();
fs::path helper_exe(const std::string& name);

// Speech made with espeak-ng and sox once per test program: a short word, loud, after half a second
// of silence, so the start cue is over before it begins. The same words as 48 kHz stereo (what is
// played into the sink) and as 16 kHz mono (what the recogniser gets).
struct SpeechFixture {
  fs::path stereo_48k;
  fs::path mono_16k;
  double seconds = 0;
};
const SpeechFixture& speech_fixture();

// A child process whose standard output and error are read line by line as they come.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
  ~Child();  // kills a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
  std::string err_text() const;
  // Index of the first line at or after `from` that contains text, once one arrives.
  std::optional<std::size_t> wait_err(const std::string& text, std::size_t from = 0,
                                      std::chrono::milliseconds deadline = kLong) const;
  std::optional<std::size_t> wait_out(const std::string& text, std::size_t from = 0,
                                      std::chrono::milliseconds deadline = kLong) const;
  std::size_t err_count() const;
  std::size_t out_count() const;
  void signal(int sig) const;
  // Raw wait status once the child has ended.
  std::optional<int> wait_exit(std::chrono::milliseconds deadline = kLong);
  bool running();
  // True once both output pipes reached their end.
  bool outputs_closed() const;

 private:
  std::optional<std::size_t> wait_line(const std::vector<std::string>& lines, const std::string& text,
                                       std::size_t from, std::chrono::milliseconds deadline) const;
  void read_loop(int fd, std::vector<std::string>* lines);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> out_, err_;
  int open_pipes_ = 2;
  std::thread out_reader_, err_reader_;
};

// A private home: config and data folders of their own and the tiny model in the model folder.
class AppHome {
 public:
  AppHome();
  fs::path home() const { return dir_ / "home"; }
  fs::path config() const { return dir_ / "config"; }
  fs::path data() const { return dir_ / "data"; }
  fs::path model() const { return dir_ / "model"; }
  fs::path history() const { return data() / "lumen-quokkas" / "recordings"; }
  fs::path settings_file() const { return config() / "Lumen Quokkas" / "settings.json"; }
  fs::path errors_file() const { return data() / "Lumen Quokkas" / "reports" / "errors.json"; }
  std::vector<std::string> env() const;
  // History records as stored, oldest first.
  std::vector<Json> entries() const;
  std::vector<fs::path> files_with_suffix(const std::string& suffix) const;

 private:
  test::TempDir dir_;
};

// The program started in a home; it logs on standard error.
class App {
 public:
  App(const AppHome& home, std::vector<std::string> args = {"--autostart"}, std::vector<std::string> env = {});
  Child& child() { return child_; }
  std::size_t mark() const { return child_.err_count(); }
  // Fails the test when the line does not come.
  std::size_t expect_log(const std::string& text, std::size_t from = 0, std::chrono::milliseconds deadline = kLong);
  bool has_log(const std::string& text, std::size_t from = 0) const;
  // Model loaded and the key machinery started: what a user needs before dictating.
  void wait_ready();
  std::string log() const { return child_.err_text(); }

 private:
  Child child_;
};

// Key events through XTEST on a connection of the test's own.
class Keyboard {
 public:
  Keyboard();
  ~Keyboard();
  void press(unsigned keycode);
  void release(unsigned keycode);
  void tap(unsigned keycode);

 private:
  _XDisplay* display_;
};

// The paste_target helper: a window whose entry has the keyboard focus.
class TargetWindow {
 public:
  explicit TargetWindow(const std::string& wm_class = "TalvexPasteTarget", bool password = false);
  unsigned long id() const { return id_; }
  // Gives the window the keyboard focus and waits until it has it.
  void focus();
  std::string text() const;  // the entry's latest text
  bool wait_text(const std::string& expected, std::chrono::milliseconds deadline = kLong) const;
  Child& child() { return child_; }

 private:
  Child child_;
  unsigned long id_ = 0;
};

// Records the null sink's monitor (everything played into the sink, cues included) as 16-bit mono.
class SinkRecorder {
 public:
  static constexpr unsigned kRate = 22'050;
  SinkRecorder();
  ~SinkRecorder();
  // What was recorded so far, as samples in [-1, 1), from the moment the recorder was ready (its
  // probe tone over and the sink quiet again).
  std::vector<float> snapshot() const;
  // Stops recording and returns all of it, from the same moment.
  std::vector<float> stop();

 private:
  std::vector<float> all() const;
  test::TempDir dir_;
  std::optional<Child> keep_alive_;
  std::optional<Child> child_;
  std::size_t ready_at_ = 0;
};

// A stretch of sound: from the first to the last sample above a threshold, joined across quieter
// gaps shorter than the join length. A stream that falls behind on a busy machine comes out late
// and with holes in it, but with its length and its energy: sounds are compared by those, never
// by their waveform.
struct Burst {
  std::size_t begin = 0, end = 0;  // samples
  double energy = 0;               // sum of the squares of its samples
  float peak = 0;
  std::size_t length() const { return end - begin; }
};
std::vector<Burst> sound_bursts(const std::vector<float>& samples, float threshold, std::size_t join);

// Plays the speech fixture into the default sink; returns the player.
std::unique_ptr<Child> play_speech();

// CLIPBOARD through xclip, which keeps serving what it was given in the background.
void set_clipboard(const std::string& text);
std::optional<std::string> clipboard_text();

// Holds the dictation key until the program starts a held dictation; retries while the key listener
// may not run yet. Returns the log index of the start.
std::size_t start_held_dictation(App& app, Keyboard& keys);

// Taps the dictation key until the program starts a hands-free dictation. Returns the log index.
std::size_t start_hands_free(App& app, Keyboard& keys);

// Waits until the accessibility registry lists at least one application (the target window).
void wait_accessibility_ready();

// Waits until the recording file of the running dictation holds samples: the microphone is open.
void wait_recording_begun(const AppHome& home);

// The user speaks the speech fixture into the open microphone of a held dictation: once the recording
// holds samples, plays the fixture and keeps the key held until 2.5 s have passed since it began.
void speak_into_held_dictation(const AppHome& home);

// Samples of a stored recording, read by the program's WAV reader.
double wav_seconds(const fs::path& wav);

// The settings of a signed-in user who chose the cloud engine, written into the home.
void write_cloud_settings(const AppHome& home);
// The certificate the test build's own CA signed for 127.0.0.1, for the cloud fixture to show.
test::TestCert e2e_server_cert();

// Environment entries for a Russian locale (ru_RU.UTF-8, interface in Russian), compiled once per
// test program into a folder of its own, so the system's locales are never touched.
std::vector<std::string> russian_locale_env();

}  // namespace talvex::e2e
