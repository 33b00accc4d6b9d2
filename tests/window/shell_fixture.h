/*
 * Lets a test wait for GTK and WebKit without blocking the loop they run on. pump_until is the
 * base, and run_js uses it to turn WebKit's asynchronous call into a plain return value, so run_js
 * may itself be called inside a pump_until condition. ShellTest puts a ShellApp around a probe
 * page and a FakeDispatcher, which records the calls and answers by command name. Everything here
 * has to be called from the thread that runs the main loop.
 */
#pragma once
// A real shell in the test process (real GTK and WebKit under the test's own Xvfb and bus) with a
// fake command table, and helpers that drive the main loop while waiting.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/app_context.h"
#include "core/runtime/json.h"
#include "shell/page.h"
#include "shell/shell.h"
#include "tests/support/probe_page.h"

namespace talvex::test {

// Runs the main loop until cond holds or the deadline passes.
inline bool pump_until(const std::function<bool()>& cond, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Handles all that is pending without blocking before cond is asked, so cond is tested at
    // least once even with a deadline of zero.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    // The pause leaves time for worker threads and other processes and keeps the loop from using a
    // whole core.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs an async function body in the page and returns its result as JSON text ("error: …" when it
// threw).
inline std::string run_js(GtkWidget* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::string text;
  } out;
  // The text becomes the body of an async function, so it may use await and must use return to
  // give a result.
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(view), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res, &err);
        if (!value) {
          o->text = std::string("error: ") + (err ? err->message : "?");
          g_clear_error(&err);
        } else {
          // A string comes back with its quotes, as "\"ru\"", and a boolean as true or false.
          // Undefined has no JSON form, so the bare word is returned for it.
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          o->text = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        o->done = true;
      },
      &out);
  // This text is not JSON, so helpers that parse the reply treat a timeout like a missing value.
  if (!pump_until([&] { return out.done; })) return "error: timed out";
  return out.text;
}

class FakeDispatcher : public CommandDispatcher {
 public:
  bool dispatch(ShellApp& app, CommandCall call, CommandReply reply) override {
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
    }
    const auto& n = call.name;
    if (n == "get_status") {
      reply.resolve(Json{{"phase", "ready"}});
    } else if (n == "echo") {
      reply.resolve(call.args);
    } else if (n == "fail") {
      reply.reject(Json{{"message", "boom"}, {"devices", Json::array()}, {"account_url", nullptr}});
    } else if (n == "later") {
      // The worker has its own copy of the reply and answers after dispatch has returned, from a
      // thread other than the main one.
      std::thread([reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reply.resolve("from a worker");
      }).detach();
    } else if (n == "drop") {
      // answers nothing
    } else if (n == "emit_then_reply") {
      // The event is sent before the reply, so a test can check in which order the page sees them.
      app.emit("ping", "\"event\"");
      reply.resolve("reply");
    } else {
      // False tells the shell that no such command exists.
      return false;
    }
    return true;
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mu);
    std::size_t c = 0;
    for (const auto& x : calls) c += x.name == name;
    return c;
  }
  std::mutex mu;
  std::vector<CommandCall> calls;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShellSpec spec;
    spec.context = generated_context(probe_page_assets());
    spec.dispatcher = dispatcher;
    spec.single_instance = false;
    // Reads the member at each call, so a test can change title while the shell runs.
    spec.window_title = [this] { return title; };
    spec.on_run_event = [this](ShellApp&, RunEvent& ev) {
      // Refuses exits without a code, as the application fixture does, and decides before the
      // event is recorded.
      if (ev.kind == RunEvent::Kind::ExitRequested && !ev.exit_code) ev.prevent_exit();
      run_events.push_back(ev);
    };
    app = std::make_unique<ShellApp>(std::move(spec));
  }

  // Opens "main" and waits until its page has pulled and shown the status.
  void open_page() {
    app->create_main_window("main");
    ASSERT_TRUE(pump_until([&] { return text_of("phase") == "ready"; })) << text_of("phase");
  }
  WebKitWebView* view() { return WEBKIT_WEB_VIEW(app->page("main")->widget()); }
  std::string js(const std::string& body) { return run_js(app->page("main")->widget(), body); }
  std::string text_of(const std::string& id) {
    if (!app->page("main")) return "";
    auto r = parse_json_strict(js("const e = document.getElementById('" + id + "'); return e ? e.textContent : null;"));
    return r && r->is_string() ? r->get<std::string>() : "";
  }

  std::string title = "Lumen Quokkas";
  std::shared_ptr<FakeDispatcher> dispatcher = std::make_shared<FakeDispatcher>();
  std::vector<RunEvent> run_events;
  // Last, so destroyed first: its callbacks use title and run_events through this.
  std::unique_ptr<ShellApp> app;
};

}  // namespace talvex::test
