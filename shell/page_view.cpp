/*
 * Runs one web view and carries traffic between its page and the application. Page files are
 * served through a custom URI scheme; a script message becomes a numbered pending call, passes the
 * permission check and goes to the event commands or the dispatcher. Replies and events from any
 * thread enter the outbox, whose wake-up schedules drain on the main loop, and drain hands them to
 * the page one by one in order. start creates the outbox before it loads the page, and shut cuts
 * every path before the WebKit objects are released.
 */
#include "shell/page_view.h"

#include <libsoup/soup.h>

#include "config/page_scripts.h"
#include "core/runtime/utf8.h"
#include "shell/shell.h"

namespace talvex {

namespace {

// Set by new_context and read on each request, so the context must outlive the views. It is one
// pointer for the whole module: the latest view's context serves them all.
const AppContext* g_scheme_ctx = nullptr;

void serve_request(WebKitURISchemeRequest* req, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  std::optional<ServedAsset> served;
  // One fixed host: anything else under our scheme is not ours to answer.
  if (g_scheme_ctx && uri && is_own_page_uri(uri)) {
    const auto& cfg = g_scheme_ctx->config;
    // The policy takes one of two ways. With policy_additions it goes into serve_asset; without,
    // serve_asset gets an empty one and the configured text is set unchanged on .html assets
    // below.
    served = serve_asset(g_scheme_ctx->assets, cfg.policy_additions ? cfg.content_security_policy : "",
                         webkit_uri_scheme_request_get_path(req));
    if (served && !cfg.policy_additions && served->key.ends_with(".html"))
      served->content_security_policy = cfg.content_security_policy;
  }
  if (!served) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(resp, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(resp, "text/plain");
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(empty);
    return;
  }
  // The body moves to the heap so that the GBytes can point into it without a copy. WebKit may
  // read the stream after this function returns; the string is deleted with the last reference to
  // the bytes.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
  // The response takes ownership of the headers, which is why they are not released with the other
  // objects below.
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Accepts ASCII letters, digits and four punctuation marks: "tab:1/title" passes, while
// "tab.title", a name with a space and the empty name do not.
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

constexpr const char* kDeliverBody =
    "const f = window.__talvexEvent; if (typeof f === 'function') f(event, payload);";

}  // namespace

bool is_own_page_uri(std::string_view uri) {
  std::string_view origin = kPageOrigin;
  return uri == origin || (uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/');
}

void PageOutbox::push(Item item) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Only the push that finds the queue empty wakes the main loop. Items added behind it are
    // taken by the same drain, or by the one that follows a finished event delivery.
    wake = items_.empty();
    items_.push_back(std::move(item));
  }
  // Called after the lock is released, so the callback never runs with the queue locked.
  if (wake && wake_) wake_();
}

std::optional<PageOutbox::Item> PageOutbox::pop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Item it = std::move(items_.front());
  items_.pop_front();
  return it;
}

// Drops what is queued and makes later pushes do nothing, so threads still holding the outbox may
// go on using it after the window is gone.
void PageOutbox::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  items_.clear();
}

// The caller owns the returned context; the view's destructor releases it.
WebKitWebContext* PageView::new_context(const AppContext& ctx) {
  g_scheme_ctx = &ctx;
  // Ephemeral: the page keeps nothing on disk (no caches, cookies or storage). One context per view,
  // so that closing the window ends its web and network processes with it.
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web, kPageScheme, serve_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web), kPageScheme);
  return web;
}

PageView::PageView(const AppContext& ctx, ShellApp& app, CommandDispatcher* dispatcher, std::string label)
    : ctx_(ctx), app_(app), dispatcher_(dispatcher), label_(std::move(label)) {
  content_ = webkit_user_content_manager_new();
  // The scripts run at document start, ahead of the page's own, in the top frame alone and just
  // for addresses under our origin.
  if (ctx_.config.global_page_api) {
    std::string pattern = std::string(kPageOrigin) + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    for (const auto& src : ctx_.page_scripts) {
      WebKitUserScript* s = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(content_, s);
      webkit_user_script_unref(s);
    }
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeHandler, nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  // The handlers get a bare this pointer, so their ids are kept for shut to disconnect them before
  // the object dies.
  handler_ids_[0] = g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_message), this);

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-developer-extras", FALSE, "allow-file-access-from-file-urls", FALSE,
               "allow-universal-access-from-file-urls", FALSE, "javascript-can-open-windows-automatically", FALSE,
               nullptr);
  web_ = new_context(ctx_);
  // Context and content manager can be set only while the view is being constructed, so both must
  // exist by now.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_,
                                       "user-content-manager", content_, "settings", settings, nullptr));
  g_object_unref(settings);
  // A new widget's reference is floating. Sinking it makes this object an owner, so the view stays
  // valid even after its container lets go of it.
  g_object_ref_sink(view_);
  handler_ids_[1] = g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  handler_ids_[2] = g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  handler_ids_[3] = g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
}

PageView::~PageView() {
  // Must come first: disconnecting the handlers needs the view and the content manager alive.
  shut();
  g_object_unref(view_);
  g_object_unref(content_);
  g_object_unref(web_);
}

void PageView::start() {
  // weak_from_this yields an empty pointer until a shared_ptr owns the object, and then no wake-up
  // would ever reach drain.
  std::weak_ptr<PageView> weak = weak_from_this();
  // The wake-up may run on any thread, so it touches no view state: it queues a main-loop callback
  // with its own weak pointer. If the view is gone by then the callback does nothing, and the
  // destroy function frees the pointer either way.
  outbox_ = std::make_shared<PageOutbox>([weak] {
    auto* w = new std::weak_ptr<PageView>(weak);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          if (auto self = static_cast<std::weak_ptr<PageView>*>(data)->lock()) self->drain();
          return G_SOURCE_REMOVE;
        },
        w, [](gpointer data) { delete static_cast<std::weak_ptr<PageView>*>(data); });
  });
  webkit_web_view_load_uri(view_, kPageIndexUrl);
}

void PageView::shut() {
  // Runs at most once, since the destructor calls it again after an explicit shut.
  if (shut_) return;
  shut_ = true;
  if (outbox_) outbox_->close();
  // Slot 0 belongs to the content manager, slots 1 to 3 to the view. A disconnect on the wrong
  // object would fail.
  if (handler_ids_[0]) g_signal_handler_disconnect(content_, handler_ids_[0]);
  for (int i = 1; i < 4; ++i)
    if (handler_ids_[i]) g_signal_handler_disconnect(view_, handler_ids_[i]);
  // Calls still open are released without an answer; each entry owns one reference to the reply
  // and one to its script context.
  for (auto& [id, p] : pending_) {
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.js);
  }
  pending_.clear();
  listeners_.clear();
}

void PageView::emit(std::string name, std::string payload_json) {
  // The page function takes its arguments as UTF-8 text; anything else would not arrive at all.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) name = utf8_lossy(name);
  if (!g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr))
    payload_json = utf8_lossy(payload_json);
  // Before start there is no outbox, and the event is dropped.
  if (outbox_) outbox_->push(PageOutbox::Event{std::move(name), std::move(payload_json)});
}

// Uses the address of the last committed load. The view's own address can already name a page that
// is still loading, which would judge the old document's calls by the wrong origin.
CallOrigin PageView::origin() const { return {is_own_page_uri(committed_uri_), committed_uri_}; }

gboolean PageView::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
  auto* self = static_cast<PageView*>(data);
  if (self->shut_) return FALSE;
  std::uint64_t call = self->next_call_++;
  // The answer may come long after this handler returns, so both objects are referenced here.
  // drain releases them with the answer, or shut without one.
  self->pending_[call] = {webkit_script_message_reply_ref(reply),
                          JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  // A message that is not a string leaves the text empty, which is no JSON, so handle_call answers
  // it with an error.
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  self->handle_call(text, call);
  // TRUE tells WebKit that the reply is taken care of, even though it is usually sent later from
  // drain.
  return TRUE;
}

void PageView::answer_now(std::uint64_t call, bool ok, const Json& value) {
  // Even an immediate answer goes through the outbox, so it cannot overtake events queued before
  // it.
  outbox_->push(PageOutbox::Reply{call, reply_envelope(ok, value)});
}

CommandReply PageView::make_reply(std::uint64_t call, const std::string& command) {
  // The reply holds the outbox weakly and never the view, so a slow command on another thread does
  // not keep a closed window alive; its late envelope is simply dropped.
  std::weak_ptr<PageOutbox> box = outbox_;
  return CommandReply(std::make_shared<CommandReply::State>(command, [box, call](std::string envelope) {
    if (auto b = box.lock()) b->push(PageOutbox::Reply{call, std::move(envelope)});
  }));
}

void PageView::handle_call(const std::string& text, std::uint64_t call) {
  auto parsed = parse_json_strict(text);
  const Json* cmd = parsed && parsed->is_object() ? json_member(*parsed, "cmd") : nullptr;
  if (!cmd || !cmd->is_string()) return answer_now(call, false, "invalid command message");
  std::string name = cmd->get<std::string>();
  const Json* args = json_member(*parsed, "args");
  // Missing or null arguments become an empty object; an array, number or string is refused below.
  Json arguments = args && !args->is_null() ? *args : Json::object();
  if (!arguments.is_object()) return answer_now(call, false, invalid_args_text("args", name, "expected an object"));

  // Checked before the name is looked up, so a refused call gets the same text whether or not the
  // command exists.
  auto decision = ctx_.permissions.check(name, label_, label_, origin());
  if (!decision.allowed()) return answer_now(call, false, command_refused_text(name));
  // This kind marks the plug-in commands handled in this class. Any other permitted kind goes on
  // to the application's dispatcher.
  if (decision.kind == AccessDecision::Kind::Allowed) {
    if (!plugin_command(name, arguments, call)) answer_now(call, false, command_not_found_text(name));
    return;
  }
  CommandReply reply = make_reply(call, name);
  bool handled = false;
  try {
    handled = dispatcher_ && dispatcher_->dispatch(app_, CommandCall{name, std::move(arguments), label_}, reply);
  } catch (const std::exception& e) {
    // If the command had answered before it threw, this rejection is ignored, because the first
    // answer has already set the flag.
    reply.reject(e.what());
    return;
  }
  // Also reached without a dispatcher, as handled then stays false.
  if (!handled) reply.reject(command_not_found_text(name));
}

// Of the plug-in commands the page may call, only the event listeners exist here; the page uses
// nothing else. False: no such command.
bool PageView::plugin_command(const std::string& name, const Json& args, std::uint64_t call) {
  bool listen = name == "plugin:event|listen";
  if (!listen && name != "plugin:event|unlisten") return false;
  const char* command = listen ? "listen" : "unlisten";
  const char* id_key = listen ? "handler" : "eventId";
  const Json* event = json_member(args, "event");
  // The comma expression answers first and then returns true: the result means the command was
  // recognised and answered, not that it succeeded.
  if (!event) return answer_now(call, false, invalid_args_text("event", command, missing_key_reason(command, "event"))), true;
  auto event_name = json_string(*event);
  if (!event_name || !valid_event_name(*event_name))
    return answer_now(call, false,
                      invalid_args_text("event", command, "an event name holds only letters, digits, -, /, : and _")),
           true;
  const Json* id = json_member(args, id_key);
  if (!id) return answer_now(call, false, invalid_args_text(id_key, command, missing_key_reason(command, id_key))), true;
  auto handler = json_uint(*id);
  if (!handler) return answer_now(call, false, invalid_args_text(id_key, command, "expected a whole number")), true;
  if (listen) {
    // Handler ids are kept per event name so that drain can tell whether anyone listens. With 3
    // and 4 on "tick", removing 3 keeps the entry; removing 4 erases it, and later "tick" events
    // are skipped.
    listeners_[*event_name].insert(*handler);
    answer_now(call, true, *handler);
  } else {
    if (auto it = listeners_.find(*event_name); it != listeners_.end()) {
      it->second.erase(*handler);
      if (it->second.empty()) listeners_.erase(it);
    }
    // Removing an unknown event or handler succeeds as well, so the page may unlisten twice.
    answer_now(call, true, nullptr);
  }
  return true;
}

void PageView::drain() {
  // Stops while an event is being delivered; on_event_delivered clears the flag and calls drain
  // again for the rest.
  while (!shut_ && !delivering_) {
    auto item = outbox_->pop();
    if (!item) return;
    if (auto* r = std::get_if<PageOutbox::Reply>(&*item)) {
      auto it = pending_.find(r->call);
      // With no pending entry there is nobody to answer, so the item is skipped and the queue goes
      // on.
      if (it == pending_.end()) continue;
      // The envelope is handed over as a JSON string in the context the call came from, and must
      // be returned before the references are dropped.
      JSCValue* v = jsc_value_new_string(it->second.js, r->envelope.c_str());
      webkit_script_message_reply_return_value(it->second.reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(it->second.reply);
      g_object_unref(it->second.js);
      pending_.erase(it);
      continue;
    }
    auto& ev = std::get<PageOutbox::Event>(*item);
    // Looked up at delivery, not when the event was emitted: a listener registered while the event
    // was queued still gets it, and without one the page is not called at all.
    if (!listeners_.contains(ev.name)) continue;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(ev.name.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(ev.payload_json.c_str()));
    // The next item waits until the page has run this event's listeners, so a reply queued after
    // an event never overtakes it.
    delivering_ = true;
    // The dictionary entries become the script's variables event and payload. The weak pointer is
    // passed on the heap, and on_event_delivered takes ownership of it.
    webkit_web_view_call_async_javascript_function(view_, kDeliverBody, -1, g_variant_builder_end(&b), nullptr,
                                                   nullptr, nullptr, on_event_delivered,
                                                   new std::weak_ptr<PageView>(weak_from_this()));
  }
}

void PageView::on_event_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<PageView>> weak(static_cast<std::weak_ptr<PageView>*>(data));
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (v) g_object_unref(v);
  // A script error is discarded on purpose of continuity: the flag below must be cleared either
  // way, or nothing queued after this event would be sent.
  if (error) g_error_free(error);
  if (auto self = weak->lock()) {
    self->delivering_ = false;
    self->drain();
  }
}

gboolean PageView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  // TRUE means the decision was made here, FALSE leaves it to WebKit. Navigation stays within our
  // own origin, and requests for new windows are dropped.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_own_page_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

void PageView::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<PageView*>(data);
  // Until the commit the old document is still in place and its listeners stay valid.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  self->committed_uri_ = uri ? uri : "";
  // A new document: its listeners register anew.
  self->listeners_.clear();
}

void PageView::on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<PageView*>(data);
  // A termination requested through the API is left alone; after any other, such as a crash, the
  // index page is loaded again in the same view.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || self->shut_) return;
  self->listeners_.clear();
  // A delivery may have been under way when the process ended. Left set, the flag would hold back
  // replies and events for the reloaded page.
  self->delivering_ = false;
  webkit_web_view_load_uri(view, kPageIndexUrl);
}

}  // namespace talvex

// The module's entry point (see page.h); the only symbol it exports.
extern "C" __attribute__((visibility("default"))) void talvex_page_new_v1(const talvex::AppContext* ctx,
                                                                       talvex::ShellApp* app,
                                                                       talvex::CommandDispatcher* dispatcher,
                                                                       const std::string* label,
                                                                       std::shared_ptr<talvex::Page>* out) {
  *out = std::make_shared<talvex::PageView>(*ctx, *app, dispatcher, *label);
}
