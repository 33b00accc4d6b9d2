/*
 * Decides whether the focus is in a password prompt, first from the focused window's names and,
 * when none matches, from a search of the accessibility tree. The search runs on a detached worker
 * that connects to the session bus, learns the accessibility bus address, connects there and hands
 * a BusTree to find_password_focus. The caller waits for a limited time, while the worker may run
 * on and clears g_probe_busy just before it answers. Both connections are private, each with a
 * main context that has to be run until the connection is gone. Failures and timeouts come out as
 * Unknown.
 */
#include "app/a11y/password_check.h"

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "app/x11/x11_focus.h"
#include "core/log/applog.h"
#include "core/paste/window_classes.h"
#include "core/runtime/clock.h"

namespace talvex {

namespace {

// True from the moment a probe claims the worker slot until its worker has finished searching or
// could not be started. It follows the worker, not the caller's wait.
std::atomic<bool> g_probe_busy{false};

constexpr const char* kAccessibleIface = "org.a11y.atspi.Accessible";

struct GErrorPtr {
  GError* e = nullptr;
  ~GErrorPtr() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e ? e->message : "unknown error"; }
};

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

int limit_ms(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

// Runs the context until done() holds or the limit has passed.
void run_context_until(GMainContext* ctx, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The timer callback writes here through a bare pointer, so the source has to be destroyed
  // before this function returns.
  bool expired = false;
  // The timer also wakes the loop: a blocking iteration with nothing to dispatch would otherwise
  // sleep past the limit.
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit_ms(limit)));
  g_source_set_callback(
      timer,
      [](gpointer e) {
        *static_cast<bool*>(e) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timer, ctx);
  while (!done() && !expired) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

// Set when the connection is finalised, from whichever thread drops its last reference; shared so
// that a notice coming after the wait gave up still has somewhere to go.
struct Finalised {
  std::atomic<bool> done{false};
  GMainContext* ctx = nullptr;
};

// A private client connection (never the process's shared one) with the context it was made on.
// GDBus delivers a connection's close, and anything still queued for it, on that context and keeps
// the context (and its eventfd) until then: so the context is run after the close until the
// connection is finalised, and only then let go.
class PrivateConnection {
 public:
  // Takes over the caller's reference to both ctx and conn; the destructor gives them up.
  PrivateConnection(GMainContext* ctx, GDBusConnection* conn) : ctx_(ctx), conn_(conn) {}
  // The source is left with null pointers, so its destructor returns at once and the pair is
  // released only once.
  PrivateConnection(PrivateConnection&& o) noexcept
      : ctx_(std::exchange(o.ctx_, nullptr)), conn_(std::exchange(o.conn_, nullptr)) {}
  PrivateConnection& operator=(PrivateConnection&&) = delete;
  ~PrivateConnection() {
    if (!conn_) return;
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    auto finalised = std::make_shared<Finalised>();
    finalised->ctx = ctx_;
    // Registered while our reference still keeps the connection alive, so the notice cannot be
    // missed. The callback receives a heap-held shared_ptr of its own and deletes it.
    g_object_weak_ref(
        G_OBJECT(conn_),
        [](gpointer data, GObject*) {
          auto* f = static_cast<std::shared_ptr<Finalised>*>(data);
          (*f)->done.store(true);
          // The connection still holds the context here: it lets it go only after this notice.
          g_main_context_wakeup((*f)->ctx);
          delete f;
        },
        new std::shared_ptr<Finalised>(finalised));
    g_object_unref(conn_);
    // The last reference may be dropped on another thread while this one sleeps in the iteration;
    // the wakeup sent by the notice makes the loop test done again.
    run_context_until(ctx_, [&] { return finalised->done.load(); }, kA11yCloseLimit);
    g_main_context_unref(ctx_);
  }
  GDBusConnection* get() const { return conn_; }

 private:
  GMainContext* ctx_;
  GDBusConnection* conn_;
};

// Connects on a context of its own, given up after the limit: a bus daemon that accepts but never
// answers the handshake cannot hold the probe.
Result<PrivateConnection> connect_limited(const std::string& address) {
  // Lives on this stack frame while the callback holds its address, so the function must not
  // return before done is set.
  struct State {
    GDBusConnection* conn = nullptr;
    GError* error = nullptr;
    bool done = false;
  } st;
  GMainContext* ctx = g_main_context_new();
  // GDBus delivers an asynchronous result on the context that is thread-default when the call
  // starts. Without this push the result would go to a context the loop below does not run.
  g_main_context_push_thread_default(ctx);
  GCancellable* cancel = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel,
      [](GObject*, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        s->conn = g_dbus_connection_new_for_address_finish(res, &s->error);
        s->done = true;
      },
      &st);
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit_ms(kA11yConnectLimit)));
  g_source_set_callback(
      timer,
      [](gpointer c) {
        // Cancelling does not end the loop by itself: the pending connect finishes with an error,
        // and its callback then sets done. That is why the loop waits for done and not for the
        // timer.
        g_cancellable_cancel(static_cast<GCancellable*>(c));
        return G_SOURCE_REMOVE;
      },
      cancel, nullptr);
  g_source_attach(timer, ctx);
  while (!st.done) g_main_context_iteration(ctx, TRUE);
  // The timer holds a bare pointer to cancel, so it goes before the cancellable is released.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  g_main_context_pop_thread_default(ctx);
  if (!st.conn) {
    g_main_context_unref(ctx);
    // The text is copied before the error that owns it is freed.
    std::string msg = st.error ? st.error->message : "connection failed";
    if (st.error) g_error_free(st.error);
    return fail(msg);
  }
  return PrivateConnection(ctx, st.conn);
}

// One blocking call without arguments. GDBus checks the reply against reply_type and turns any
// other shape into an error, so callers can unpack a successful reply without checking its type
// again.
Result<Variant> call(GDBusConnection* conn, const char* bus_name, const char* path, const char* iface,
                     const char* method, const char* reply_type) {
  GErrorPtr err;
  GVariant* reply = g_dbus_connection_call_sync(conn, bus_name, path, iface, method, nullptr,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                limit_ms(kA11yCallLimit), nullptr, &err.e);
  if (!reply) return fail(err.text());
  return Variant(reply);
}

// Borrows the connection and must not outlive its owner. A failed call for children or states
// reads as an empty list, so those two cannot be told from an element that has none; get_role
// passes the error on.
class BusTree final : public AccessibilityTree {
 public:
  explicit BusTree(GDBusConnection* c) : conn_(c) {}

  std::vector<AccessibleRef> get_children(const AccessibleRef& e) override {
    std::vector<AccessibleRef> out;
    auto r = call(conn_, e.bus_name.c_str(), e.path.c_str(), kAccessibleIface, "GetChildren", "(a(so))");
    if (!r) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(r->get(), "(a(so))", &iter);
    const gchar* name = nullptr;
    // The & in the format lends pointers into the reply instead of copying the strings, so r has
    // to stay alive through the loop.
    const gchar* path = nullptr;
    while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) out.push_back({name, path});
    g_variant_iter_free(iter);
    return out;
  }

  std::vector<std::uint32_t> get_state(const AccessibleRef& e) override {
    std::vector<std::uint32_t> out;
    auto r = call(conn_, e.bus_name.c_str(), e.path.c_str(), kAccessibleIface, "GetState", "(au)");
    if (!r) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(r->get(), "(au)", &iter);
    guint32 word;
    while (g_variant_iter_next(iter, "u", &word)) out.push_back(word);
    // g_variant_get allocated the iterator for the array, so it is freed here apart from the
    // reply.
    g_variant_iter_free(iter);
    return out;
  }

  Result<std::uint32_t> get_role(const AccessibleRef& e) override {
    auto r = call(conn_, e.bus_name.c_str(), e.path.c_str(), kAccessibleIface, "GetRole", "(u)");
    if (!r) return std::unexpected(r.error());
    guint32 role = 0;
    g_variant_get(r->get(), "(u)", &role);
    return role;
  }

 private:
  GDBusConnection* conn_;
};

// An address from at_spi_bus_address_from_root wins and saves the D-Bus call; the session bus is
// asked only when there is none.
Result<std::string> accessibility_bus_address(GDBusConnection* session) {
  if (auto from_root = at_spi_bus_address_from_root()) return *from_root;
  auto r = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", "(s)");
  if (!r) return std::unexpected(r.error().wrap("no accessibility bus address"));
  const gchar* addr = nullptr;
  g_variant_get(r->get(), "(&s)", &addr);
  // Copied here because addr points into the reply, which is released on return.
  return std::string(addr);
}

}  // namespace

Result<FocusOutcome> atspi_find_password_focus() {
  GErrorPtr err;
  gchar* session_addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
  if (!session_addr) return fail("no session bus: " + err.text());
  auto session = connect_limited(session_addr);
  g_free(session_addr);
  if (!session) return std::unexpected(session.error().wrap("no session bus"));

  auto address = accessibility_bus_address(session->get());
  if (!address) return std::unexpected(address.error());
  GErrorPtr bad;
  // Tested before connecting, so that a malformed address is reported as such and not as a failed
  // connection.
  if (!g_dbus_is_supported_address(address->c_str(), &bad.e))
    return fail("invalid accessibility bus address: " + bad.text());
  auto a11y = connect_limited(*address);
  if (!a11y) return std::unexpected(a11y.error().wrap("cannot connect to the accessibility bus"));

  Clock& clock = system_clock();
  // The budget starts only after both connections are up, so the whole search can outlast the
  // caller: 300 ms of connecting plus a 600 ms walk makes 900 ms, over the 700 ms of kProbeWait,
  // and the caller has by then taken Unknown.
  Instant deadline = clock.now() + kWalkBudget;
  BusTree tree(a11y->get());
  FocusOutcome outcome = find_password_focus(tree, clock, deadline);
  return outcome;
}

void atspi_probe_main(ReplySender<PromptAnswer> reply) {
  Instant start = std::chrono::steady_clock::now();
  Result<FocusOutcome> outcome = atspi_find_password_focus();
  auto elapsed = std::chrono::steady_clock::now() - start;
  long long ms = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const char* token = outcome ? focus_outcome_token(*outcome) : kFocusFailureToken;
  log_line("talvex: a11y query " + std::string(token) + " in " + std::to_string(ms) + " ms");
  if (!outcome) log_line("talvex: a11y query failed: " + outcome.error().full());
  PromptAnswer answer = outcome ? prompt_answer(*outcome) : PromptAnswer::Unknown;
  // Cleared before the answer goes out: a caller that probes again as soon as it has the answer
  // must find the slot free.
  g_probe_busy.store(false);
  reply.send(answer);
}

PromptAnswer probe_password_field() {
  // The exchange tests and claims the slot in one step, so of two simultaneous callers just one
  // starts a worker.
  if (g_probe_busy.exchange(true)) return PromptAnswer::Unknown;
  auto [tx, rx] = make_reply<PromptAnswer>();
  try {
    std::thread([tx = std::move(tx)]() mutable { atspi_probe_main(std::move(tx)); }).detach();
  } catch (const std::system_error&) {
    // No worker will ever clear the flag: clear it here so later probes can still run.
    g_probe_busy.store(false);
    return PromptAnswer::Unknown;
  }
  // Running out of time does not stop the worker. It keeps the slot until its search ends, and
  // probes made meanwhile get Unknown.
  auto answer = rx.recv_timeout(kProbeWait);
  return answer ? *answer : PromptAnswer::Unknown;
}

// A snapshot: the worker may finish right after the load.
bool password_probe_running() { return g_probe_busy.load(); }

PromptAnswer is_password_window() {
  // A match here answers without any D-Bus traffic, even while an earlier worker still holds the
  // slot.
  if (names_match_list(focused_window_names(), password_prompt_classes())) return PromptAnswer::Yes;
  return probe_password_field();
}

}  // namespace talvex
