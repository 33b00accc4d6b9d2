// The model download on the real binary: the test build's hosts and trust roots point at a fixture
// HTTPS server that serves the tiny model, so start-up's resume, the check, the load and a dictation
// all run as they would for a user.
#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/model/model_files.h"
#include "core/model/model_table.h"
#include "core/text/postprocess.h"
#include "tests/e2e/harness.h"
#include "tests/support/test_http_server.h"
#include "tests/support/tiny_model.h"

using namespace talvex;
using namespace talvex::e2e;

namespace {

struct Served {
  std::string name;
  std::string range;
};

// The tiny model's files over HTTPS, with a log of what was asked.
class TinyModelServer {
 public:
  TinyModelServer() : server_(fs::path(TALVEX_E2E_TLS_DIR) / "server.pem", fs::path(TALVEX_E2E_TLS_DIR) / "server.key") {
    server_.server().Get(R"(/e2e/tiny-model/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      {
        std::lock_guard lock(mu_);
        log_.push_back({name, req.get_header_value("Range")});
      }
      std::ifstream f(tiny_model_dir() / name, std::ios::binary);
      if (!f) {
        res.status = 404;
        return;
      }
      res.set_content(std::string(std::istreambuf_iterator<char>(f), {}), "application/octet-stream");
    });
    server_.start();
  }
  std::string base() const { return server_.base(); }
  std::vector<Served> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  test::TestHttpServer server_;
  mutable std::mutex mu_;
  std::vector<Served> log_;
};

// Presses a button of the program's page the way assistive technology does: found by its name in the
// accessibility tree and activated through its action. False when it never turns up.
bool press_page_button(const std::string& name) {
  atspi_init();
  std::function<AtspiAccessible*(AtspiAccessible*, int)> find = [&](AtspiAccessible* node, int depth) -> AtspiAccessible* {
    if (!node || depth > 40) return nullptr;
    gchar* n = atspi_accessible_get_name(node, nullptr);
    const bool match = n && name == n && atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_PUSH_BUTTON;
    g_free(n);
    if (match) return static_cast<AtspiAccessible*>(g_object_ref(node));
    const int count = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < count; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
      AtspiAccessible* found = find(child, depth + 1);
      if (child) g_object_unref(child);
      if (found) return found;
    }
    return nullptr;
  };
  return test::wait_until(
      [&] {
        AtspiAccessible* desktop = atspi_get_desktop(0);
        AtspiAccessible* button = find(desktop, 0);
        g_object_unref(desktop);
        if (!button) return false;
        AtspiAction* action = atspi_accessible_get_action_iface(button);
        const bool done = action && atspi_action_do_action(action, 0, nullptr);
        if (action) g_object_unref(action);
        g_object_unref(button);
        return done;
      },
      kLong, 250ms);
}

std::string file_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(ModelDownloadE2E, AnInterruptedDownloadResumesAtStartThenTheModelLoadsAndDictates) {
  AppHome home;
  // Left by an earlier run: half of the encoder; the other three files never arrived.
  const std::string encoder = file_bytes(home.model() / "encoder.int8.onnx");
  const std::size_t half = encoder.size() / 2;
  for (const char* name : {"tokens.txt", "decoder.int8.onnx", "joiner.int8.onnx", "encoder.int8.onnx"})
    fs::remove(home.model() / name);
  {
    std::ofstream part(home.model() / "encoder.int8.onnx.part", std::ios::binary);
    part.write(encoder.data(), static_cast<std::streamsize>(half));
  }
  TinyModelServer server;
  TargetWindow window;
  App app(home, {"--autostart"}, {"TALVEX_E2E_MODEL_HOST=" + server.base()});
  app.expect_log("present=false");
  app.expect_log("talvex: resuming the interrupted model download");
  app.wait_ready();

  const auto log = server.log();
  ASSERT_EQ(log.size(), 4u) << app.log();
  EXPECT_EQ(log[0].name, "tokens.txt");
  EXPECT_EQ(log[0].range, "");
  EXPECT_EQ(log[3].name, "encoder.int8.onnx");
  EXPECT_EQ(log[3].range, "bytes=" + std::to_string(half) + "-");
  for (const char* name : {"tokens.txt", "decoder.int8.onnx", "joiner.int8.onnx", "encoder.int8.onnx"}) {
    EXPECT_EQ(file_bytes(home.model() / name), file_bytes(tiny_model_dir() / name)) << name;
    EXPECT_FALSE(fs::exists(home.model() / (std::string(name) + ".part"))) << name;
  }
  EXPECT_EQ(read_verified(home.model()).size(), 4u);
  EXPECT_FALSE(app.has_log("talvex: model download failed"));

  // The downloaded model recognises a dictation.
  // With no model at start the main window opened and took the focus; the user then clicks into the
  // window they dictate into.
  app.expect_log("talvex: window main built");
  ASSERT_TRUE(test::wait_until([] {
    auto r = test::run_process({"xdotool", "search", "--onlyvisible", "--name", "Lumen Quokkas"});
    return r.exit_code == 0 && !r.out.empty();
  }));
  window.focus();
  Keyboard keys;
  const std::size_t start = start_held_dictation(app, keys);
  speak_into_held_dictation(home);
  // On a busy machine the window opened at the start can take the focus after the click above; the
  // user has the target focused when the text comes.
  window.focus();
  keys.release(kAltGrKeycode);
  app.expect_log("talvex: pasted ", start);
  const std::string phrase = postprocess_text(test::kTinyPhrase, {}, true);
  EXPECT_TRUE(window.wait_text(phrase)) << "window holds \"" << window.text() << "\"\n" << app.log();
}

TEST(ModelDownloadE2E, AFreshStartWaitsForTheUserWhosePressDownloadsTheModel) {
  AppHome home;
  for (const char* name : {"tokens.txt", "decoder.int8.onnx", "joiner.int8.onnx", "encoder.int8.onnx"})
    fs::remove(home.model() / name);
  TinyModelServer server;
  App app(home, {"--autostart"}, {"TALVEX_E2E_MODEL_HOST=" + server.base()});
  app.expect_log("present=false");
  app.expect_log("talvex: window main built");
  // Nothing on disk: start-up leaves the download to the user.
  EXPECT_FALSE(app.has_log("talvex: resuming the interrupted model download"));
  EXPECT_TRUE(server.log().empty());

  ASSERT_TRUE(press_page_button("Download the model")) << app.log();
  app.wait_ready();
  const auto log = server.log();
  ASSERT_EQ(log.size(), 4u) << app.log();
  for (const auto& r : log) EXPECT_EQ(r.range, "") << r.name;
  EXPECT_EQ(read_verified(home.model()).size(), 4u);
}
