/*
 * Drives a real page in WebKitGTK and checks the bridge between its script and the program. Calls
 * go from talvex.invoke through the access rules to the dispatcher and come back as a resolved or
 * rejected promise; events go the other way, from app->emit to the page's listeners. The fixture's
 * dispatcher records the calls it gets, and since the page asks for get_status when it loads, that
 * count tells how many documents have started. Text read from the page's elements shows what has
 * arrived there, mostly after pumping the main loop until it does.
 */
#include <dirent.h>
#include <signal.h>

#include <cairo.h>

#include "core/runtime/fs.h"
#include "tests/support/test_util.h"
#include "tests/window/shell_fixture.h"

namespace talvex::test {
namespace {

using Bridge = ShellTest;

TEST_F(Bridge, PageRunsUnderItsPolicy) {
  open_page();
  EXPECT_EQ(dispatcher->count("get_status"), 1u);
  EXPECT_EQ(dispatcher->calls.front().window, "main");
  // An inline script added to the document does not run, and eval throws.
  EXPECT_EQ(js("const s = document.createElement('script'); s.textContent = 'window.inlineRan = true;';"
               "document.body.appendChild(s); await new Promise(r => setTimeout(r, 50));"
               "return typeof window.inlineRan;"),
            "\"undefined\"");
  // EvalError is what the engine throws when the content policy forbids building code from
  // strings; the Function constructor falls under the same rule.
  EXPECT_EQ(js("try { eval('1 + 1'); return 'ran'; } catch (e) { return e.name; }"), "\"EvalError\"");
  EXPECT_EQ(js("try { return new Function('return 1')(); } catch (e) { return e.name; }"), "\"EvalError\"");
  EXPECT_EQ(js("return location.href"), "\"talvex://localhost/index.html\"");
  // Web APIs limited to secure contexts are missing from a page on a custom scheme unless that
  // scheme counts as secure.
  EXPECT_EQ(js("return window.isSecureContext"), "true");
}

// The table goes through the ways a call can end: answered at once or from a worker, failed with a
// value, dropped without an answer, unknown by name, refused by the access list, or turned down
// for its arguments.
TEST_F(Bridge, CallsResolveOrRejectWithTheirValues) {
  open_page();
  struct Case {
    const char* call;
    const char* outcome;  // JSON of {ok: value} or {err: error}
  } cases[] = {
      {"talvex.invoke('echo', {a: [1, '</script>\\u2028'], b: null})", "{\"ok\":{\"a\":[1,\"</script>\u2028\"],\"b\":null}}"},
      {"talvex.invoke('later')", R"({"ok":"from a worker"})"},
      {"talvex.invoke('fail')", R"({"err":{"message":"boom","devices":[],"account_url":null}})"},
      {"talvex.invoke('drop')", R"({"err":"Command drop did not answer"})"},
      {"talvex.invoke('no_such')", R"({"err":"Command no_such not found"})"},
      {"talvex.invoke('Get_status')", R"({"err":"Command Get_status not found"})"},
      {"talvex.invoke('plugin:app|exit')", R"({"err":"Command plugin:app|exit not allowed by ACL"})"},
      {"talvex.invoke('plugin:window|close')", R"({"err":"Command plugin:window|close not allowed by ACL"})"},
      {"talvex.invoke('plugin:autostart|enable')", R"({"err":"Command plugin:autostart|enable not allowed by ACL"})"},
      {"talvex.invoke('plugin:updater|check')", R"({"err":"Command plugin:updater|check not allowed by ACL"})"},
      {"talvexUpdater.check()", R"({"err":"Command plugin:updater|check not allowed by ACL"})"},
      {"talvexAutostart.isEnabled()", R"({"err":"Command plugin:autostart|is_enabled not allowed by ACL"})"},
      {"talvex.invoke('plugin:app|version')", R"({"err":"Command plugin:app|version not found"})"},
      {"talvex.invoke('plugin:webview|internal_toggle_devtools')",
       R"({"err":"Command plugin:webview|internal_toggle_devtools not found"})"},
      {"talvex.invoke('plugin:event|listen', {})",
       R"({"err":"invalid args `event` for command `listen`: command listen missing required key event"})"},
      {"talvex.invoke('plugin:event|listen', {event: 'a b', handler: 1})",
       R"({"err":"invalid args `event` for command `listen`: an event name holds only letters, digits, -, /, : and _"})"},
      {"talvex.invoke('echo', 5)", R"({"err":"invalid args `args` for command `echo`: expected an object"})"},
  };
  for (const auto& c : cases) {
    // Both outcomes are wrapped into a normal return value, so a rejection can be compared like
    // any other result: 'drop' comes back as {"err": "Command drop did not answer"}.
    std::string body = std::string("return await ") + c.call + ".then(v => ({ok: v}), e => ({err: e}));";
    // Compared as values: member order inside an error record does not matter.
    auto got = nlohmann::json::parse(js(body), nullptr, false);
    // A reply that is not JSON becomes a discarded value instead of an exception, so it fails here
    // with the call's name in the message.
    EXPECT_EQ(got, nlohmann::json::parse(c.outcome)) << c.call << " gave " << got.dump();
  }
  // Only the application commands reached the dispatcher; refused ones never did.
  EXPECT_EQ(dispatcher->count("Get_status"), 1u);
  EXPECT_EQ(dispatcher->count("plugin:app|exit"), 0u);
}

TEST_F(Bridge, EventsReachThePageInOrderWithTheirPayloads) {
  open_page();
  // From a worker thread, with text that must not be taken for script.
  std::string payload = "{\"phase\":\"recording\",\"text\":\"</script><script>x()</script> \u2028 \\\\ ' \\\"\"}";
  // The join blocks the main loop, so emit has to return without waiting for the main thread; the
  // event is delivered by the pump that follows.
  std::thread([this, payload] { app->emit("status", payload); }).join();
  ASSERT_TRUE(pump_until([&] { return text_of("phase") == "recording"; }));
  auto shown = parse_json_strict(text_of("status"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, *parse_json_strict(payload));

  // An event a command emits reaches the page before that command's reply.
  EXPECT_EQ(js("const log = []; const un = await talvex.listen('ping', e => log.push(e.payload));"
               "await talvex.invoke('emit_then_reply').then(v => log.push(v));"
               "await un(); await talvex.invoke('emit_then_reply');"
               "await new Promise(r => setTimeout(r, 100)); return log;"),
            R"(["event","reply"])");
  // Events nobody listens to are dropped, and a new document starts without listeners.
  app->emit("history", "null");
  js("location.reload(); return 1;");
  // The old document last showed "recording", so "ready" along with a second get_status means the
  // new document has rendered.
  ASSERT_TRUE(pump_until([&] { return dispatcher->count("get_status") == 2 && text_of("phase") == "ready"; }));
  // This event also serves as a marker: it was sent after "history", so once it shows, a "history"
  // kept for the new document would have shown too.
  app->emit("hotkey-captured", R"({"text":null})");
  ASSERT_TRUE(pump_until([&] { return text_of("events").find("hotkey-captured") != std::string::npos; }));
  EXPECT_EQ(text_of("events").find("history"), std::string::npos);
}

TEST_F(Bridge, NavigationAndNewWindowsAreRefused) {
  open_page();
  EXPECT_EQ(js("return window.open('talvex://localhost/index.html') === null"), "true");
  // The last target has our own scheme but another host, so matching the scheme is not enough to
  // be let through.
  for (const char* target : {"https://example.com/", "file:///etc/hostname", "about:blank", "talvex://other/"}) {
    js(std::string("location.href = '") + target + "'; return 1;");
    // A round trip through the bridge after the navigation attempt: the page is still ours.
    EXPECT_EQ(js("return await talvex.invoke('echo', {n: 1})"), R"({"n":1})") << target;
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), "talvex://localhost/index.html") << target;
  }
  EXPECT_EQ(js("return await fetch('file:///etc/hostname').then(() => 'read', e => e.name)"), "\"TypeError\"");
  EXPECT_EQ(js("return await fetch('nothing/here.txt').then(r => r.status)"), "200");  // falls back to the index
  // Navigating inside our own page is fine.
  js("location.href = 'talvex://localhost/'; return 1;");
  // The second get_status comes from the newly loaded document, which proves that this navigation
  // went ahead.
  ASSERT_TRUE(pump_until([&] { return dispatcher->count("get_status") == 2; }));
}

// Finds the web processes started by this very process. The parent check matters because the
// caller kills what it gets, and other WebKit programs may be running on the same machine.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
  while (auto* e = readdir(dir.get())) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    // Entries such as "self" or "meminfo" give 0 from atoi and are passed over.
    if (pid <= 0) continue;
    auto comm = read_file("/proc/" + std::string(e->d_name) + "/comm");
    auto stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    // The kernel keeps 15 characters of a process name, so "WebKitWebProcess" appears without its
    // last letter. A process that ended during the scan has no files left to read and is skipped.
    if (!comm || !stat || !comm->starts_with("WebKitWebProces")) continue;
    // ppid is the fourth field, after the parenthesised name.
    auto rp = stat->rfind(')');
    int ppid = 0;
    // Skips ") " and the state letter: from "42 (WebKitWebProces) S 17" it scans "S 17" and stores
    // 17. If the scan fails, ppid stays 0 and matches nothing.
    std::sscanf(stat->c_str() + rp + 2, "%*c %d", &ppid);
    if (ppid == getpid()) out.push_back(pid);
  }
  return out;
}

TEST_F(Bridge, CrashedWebProcessReloadsThePage) {
  open_page();
  auto procs = web_processes();
  ASSERT_EQ(procs.size(), 1u);
  ::kill(procs[0], SIGKILL);
  ASSERT_TRUE(pump_until([&] { return dispatcher->count("get_status") == 2; }));
  // Waits for the first render before emitting, so the event below meets a page that is ready and
  // its text is not overwritten by the initial status.
  ASSERT_TRUE(pump_until([&] { return text_of("phase") == "ready"; }));
  app->emit("status", R"({"phase":"transcribing"})");
  ASSERT_TRUE(pump_until([&] { return text_of("phase") == "transcribing"; }));
}

TEST_F(Bridge, SnapshotOfTheWindow) {
  open_page();
  app->emit("status", R"({"phase":"ready","note":"snapshot"})");
  ASSERT_TRUE(pump_until([&] { return text_of("events").find("snapshot") != std::string::npos; }));
  // The callback fills this in through a pointer. The done flag is separate from the surface
  // because a failed snapshot also ends the wait, with the surface still null.
  struct Out {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } out;
  webkit_web_view_get_snapshot(
      view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* v, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        o->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(v), res, nullptr);
        o->done = true;
      },
      &out);
  ASSERT_TRUE(pump_until([&] { return out.done; }));
  ASSERT_NE(out.surface, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(out.surface), 480);
  EXPECT_EQ(cairo_image_surface_get_height(out.surface), 720);
  auto dir = binary_dir() / "tests" / "artifacts";
  std::filesystem::create_directories(dir);
  auto file = dir / "window_snapshot.png";
  EXPECT_EQ(cairo_surface_write_to_png(out.surface, file.c_str()), CAIRO_STATUS_SUCCESS);
  // The finish call handed over ownership of the surface, so it is released here, after its last
  // use.
  cairo_surface_destroy(out.surface);
  auto png = read_file(file);
  ASSERT_TRUE(png);
  // The \x escape ends at "P", which is no hex digit, so the string is the byte 0x89 followed by
  // "PNG".
  EXPECT_TRUE(png->starts_with("\x89PNG"));
}

}  // namespace
}  // namespace talvex::test
