#pragma once
// One web view showing our embedded page: the page scheme, the bridge's message handler, the queue
// through which replies and events leave (in order, on the main thread), navigation and new-window
// refusal, and the reload after a crashed web process. Built into the page module, the only part of
// the program that links WebKitGTK. The module carries its own copy of what it uses of core/ and
// config/, so process-wide state there (the log's memory among it) is not the program's: what the
// program must see goes back through the shell.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include <webkit2/webkit2.h>

#include "config/app_context.h"
#include "shell/command_bridge.h"
#include "shell/page.h"

namespace talvex {

// What leaves for the page, in the order it was queued; safe to fill from any thread.
class PageOutbox {
 public:
  struct Reply {
    std::uint64_t call;
    std::string envelope;
  };
  struct Event {
    std::string name;
    std::string payload_json;
  };
  using Item = std::variant<Reply, Event>;

  explicit PageOutbox(std::function<void()> wake) : wake_(std::move(wake)) {}
  void push(Item item);
  std::optional<Item> pop();
  void close();

 private:
  std::mutex mu_;
  std::deque<Item> items_;
  bool closed_ = false;
  std::function<void()> wake_;
};

class PageView final : public Page, public std::enable_shared_from_this<PageView> {
 public:
  // A web context of its own with the page scheme registered.
  static WebKitWebContext* new_context(const AppContext& ctx);

  PageView(const AppContext& ctx, ShellApp& app, CommandDispatcher* dispatcher, std::string label);
  ~PageView() override;
  void start() override;

  GtkWidget* widget() const override { return GTK_WIDGET(view_); }
  const std::string& label() const override { return label_; }
  void emit(std::string name, std::string payload_json) override;
  void shut() override;

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_event_delivered(GObject* view, GAsyncResult* result, gpointer data);

  void handle_call(const std::string& text, std::uint64_t call);
  void answer_now(std::uint64_t call, bool ok, const Json& value);
  CommandReply make_reply(std::uint64_t call, const std::string& command);
  bool plugin_command(const std::string& name, const Json& args, std::uint64_t call);
  void drain();
  CallOrigin origin() const;

  const AppContext& ctx_;
  ShellApp& app_;
  CommandDispatcher* dispatcher_;
  std::string label_;
  WebKitWebContext* web_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::shared_ptr<PageOutbox> outbox_;
  std::string committed_uri_;
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
  };
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t next_call_ = 1;
  std::map<std::string, std::set<std::uint64_t>> listeners_;
  bool delivering_ = false;
  bool shut_ = false;
  gulong handler_ids_[4] = {};
};

bool is_own_page_uri(std::string_view uri);

}  // namespace talvex
