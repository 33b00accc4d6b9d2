#pragma once
// The command table against real files: a temporary XDG config home (settings.json) and history
// folder, the shared state, a recording application handle, a desktop that records what it was
// asked, a clock whose sleeps wait until the test releases them, and workers the test can join.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/command_table.h"
#include "app/status/status.h"
#include "core/runtime/fs.h"
#include "core/settings/settings.h"
#include "tests/support/recording_app_handle.h"
#include "tests/support/test_util.h"

namespace talvex::test {

// Which worker of the fixture runs on this thread (-1: none).
inline thread_local int tl_worker_index = -1;

// Wall time is fixed (settable); a sleep of worker n waits until release(n) or release_all().
class GateClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  void set_wall(WallTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  void sleep_for(std::chrono::nanoseconds) override {
    const int me = tl_worker_index;
    std::unique_lock lock(mu_);
    ++sleeping_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return all_ || released_.contains(me); });
    --sleeping_;
  }
  void release(int worker) {
    std::lock_guard lock(mu_);
    released_.insert(worker);
    cv_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mu_);
    all_ = true;
    cv_.notify_all();
  }
  int sleeping() const {
    std::lock_guard lock(mu_);
    return sleeping_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  WallTime wall_{std::chrono::seconds(1'800'000'000)};
  std::set<int> released_;
  bool all_ = false;
  int sleeping_ = 0;
};

// Workers as std::threads the test joins; `refuse` makes every start fail as a system would.
class TestWorkers {
 public:
  ~TestWorkers() { join_all(); }
  WorkerStarter starter() {
    return [this](std::string_view what, std::function<void()> body) {
      std::lock_guard lock(mu_);
      names_.emplace_back(what);
      if (refuse) return false;
      const int index = static_cast<int>(threads_.size());
      threads_.emplace_back([index, body = std::move(body)] {
        tl_worker_index = index;
        body();
      });
      return true;
    };
  }
  void join(int i) {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      t = std::move(threads_.at(static_cast<std::size_t>(i)));
    }
    if (t.joinable()) t.join();
  }
  void join_all() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu_);
      for (auto& t : threads_) all.push_back(std::move(t));
    }
    for (auto& t : all)
      if (t.joinable()) t.join();
  }
  std::size_t started() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }
  bool refuse = false;

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::string> names_;
};

class FakeDesktop final : public CommandDesktop {
 public:
  void open_window(const std::string& label) override { record("open_window " + label); }
  void set_window_title(const std::string& label, const std::string& title) override {
    record("title " + label + " " + title);
  }
  void apply_autostart(bool on) override {
    record(std::string("autostart ") + (on ? "on" : "off"));
    if (real_autostart) real_autostart(on);
  }
  void open_uri(const std::string& uri) override { record("open " + uri); }
  Result<void> copy_text(const std::string& text) override {
    record("copy " + text);
    if (copy) return copy(text);
    return {};
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  std::function<void(bool)> real_autostart;
  std::function<Result<void>(const std::string&)> copy;

 private:
  void record(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The shell's handle as far as commands see it: a tray refresh recomputes the tray (applied to
// shared.tray when one is set) and emits "status", as the real shell does.
class ShellLikeHandle final : public RecordingAppHandle {
 public:
  void refresh_tray() override {
    RecordingAppHandle::refresh_tray();
    if (shared) talvex::refresh_tray(*this, *shared);
  }
  Shared* shared = nullptr;
};

// One answer of a call: handled or not, and the reply envelope's content.
struct Answer {
  bool handled = false;
  bool answered = false;
  bool ok = false;
  Json value;
};

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    config_env = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", home.path().c_str());
    fs::create_directories(history());
    auto [tx, rx] = make_channel<SoundRequest>();
    sound_rx = std::make_shared<Receiver<SoundRequest>>(std::move(rx));
    SharedInit init;
    init.reports_dir = home / "reports";
    init.recordings_dir = history();
    init.settings = initial_settings();
    init.sound_tx = std::move(tx);
    shared = std::make_shared<Shared>(std::move(init));
    app.shared = shared.get();
    auto d = std::make_unique<FakeDesktop>();
    desktop = d.get();
    CommandRuntimeOptions options;
    options.clock = &clock;
    options.start_worker = workers.starter();
    runtime = std::make_unique<CommandRuntime>(shared, std::move(d), make_services(), options);
  }
  void TearDown() override {
    clock.release_all();
    workers.join_all();
    runtime.reset();
  }
  virtual Settings initial_settings() { return Settings{}; }
  virtual CommandServices make_services() { return CommandServices{}; }

  std::filesystem::path history() const { return home / "recordings"; }

  // Calls the command and waits (generously) for its answer, which a task gives later.
  Answer call(const std::string& name, const std::string& args_json = "{}") {
    auto args = parse_json_strict(args_json);
    EXPECT_TRUE(args) << args_json;
    auto box = std::make_shared<std::pair<std::mutex, std::optional<std::string>>>();
    CommandReply reply(std::make_shared<CommandReply::State>(name, [box](std::string env) {
      std::lock_guard lock(box->first);
      box->second = std::move(env);
    }));
    Answer a;
    a.handled = runtime->dispatch_command(app, CommandCall{name, args ? *args : Json::object(), "main"}, reply);
    if (!a.handled) {
      a.answered = reply.answered();
      return a;
    }
    reply = CommandReply(nullptr);  // a task's copy is the last one left
    wait_until([&] {
      std::lock_guard lock(box->first);
      return box->second.has_value();
    }, std::chrono::seconds(60));
    std::lock_guard lock(box->first);
    if (!box->second) return a;
    a.answered = true;
    auto env = parse_json_strict(*box->second);
    EXPECT_TRUE(env);
    if (env && env->contains("ok")) {
      a.ok = true;
      a.value = (*env)["ok"];
    } else if (env) {
      a.value = (*env)["err"];
    }
    return a;
  }
  // The rejection text of a call that must be rejected.
  std::string rejection(const std::string& name, const std::string& args_json = "{}") {
    Answer a = call(name, args_json);
    EXPECT_TRUE(a.handled && a.answered && !a.ok) << name << " " << args_json << " gave " << a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }
  Json ok(const std::string& name, const std::string& args_json = "{}") {
    Answer a = call(name, args_json);
    EXPECT_TRUE(a.handled && a.answered && a.ok) << name << " " << args_json << " gave " << a.value.dump();
    return a.value;
  }

  // settings.json as written, parsed back.
  Settings stored_settings() {
    auto text = read_file(settings_path());
    EXPECT_TRUE(text) << "settings.json not written";
    auto s = parse_settings(text.value_or("{}"));
    EXPECT_TRUE(s);
    return s.value_or(Settings{});
  }

  TempDir home;
  std::unique_ptr<ScopedEnv> config_env;
  GateClock clock;
  TestWorkers workers;
  ShellLikeHandle app;
  std::shared_ptr<Receiver<SoundRequest>> sound_rx;
  std::shared_ptr<Shared> shared;
  FakeDesktop* desktop = nullptr;
  std::unique_ptr<CommandRuntime> runtime;
};

}  // namespace talvex::test
