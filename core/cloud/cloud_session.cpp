/*
 * Runs one recognition stream between a caller's handle and a detached I/O thread, joined by two
 * channels: commands go in, events come out. cloud_start connects and sends the start message
 * before the thread exists, so that message is first on the wire. The thread then alternates
 * between emptying the command queue and one short read. Audio and End wait inside it until the
 * server is ready; partial texts bypass the events and go straight to the sink. Letting the handle
 * go cancels the stream, and the thread's exit closes the event channel, which cloud_finish takes
 * as the end.
 */
#include "core/cloud/cloud_session.h"

#include <deque>
#include <cstdio>
#include <thread>

#include "core/cloud/cloud_connect.h"

namespace talvex {

using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;

CloudSession& CloudSession::operator=(CloudSession&& o) noexcept {
  // The stream held so far is cancelled before its members are overwritten; the test keeps
  // self-assignment from cancelling the session's own stream.
  if (this != &o) {
    release();
    commands = std::move(o.commands);
    events = std::move(o.events);
    io_thread = std::move(o.io_thread);
  }
  return *this;
}

CloudSession::~CloudSession() { release(); }

// Cancel is queued before the event channel closes, so once a send in deliver fails because of
// this, its search of the queue can find the Cancel. A session without a command sender posts
// nothing.
void CloudSession::release() {
  if (commands) {
    (void)commands.send(CloudCommand{CloudCommand::Kind::Cancel, {}});
    commands.reset();
  }
  events.close();
  io_thread.detach();
}

namespace {

struct IoLoop {
  net::WebSocket ws;
  Receiver<CloudCommand> commands;
  Sender<CloudEvent> events;
  PartialSink sink;
  nanoseconds answer_limit;

  std::deque<std::string> pending_audio;
  bool ready = false;
  bool end_requested = false;
  bool end_sent = false;
  // When End was first handled, ready or not; the answer limit counts from here, and without an
  // End there is no limit.
  std::optional<Instant> end_time;

  // False once nobody listens: the session was let go, and the cancel it queued (or its closed
  // command channel) may wait unread behind this event. The server still hears the cancel and a close.
  bool deliver(CloudEvent e) {
    if (events.send(std::move(e))) return true;
    for (;;) {
      // Audio and End commands queued ahead of the Cancel are thrown away, as no one is left to
      // receive a result.
      auto c = commands.try_recv();
      if (!c) {
        if (c.error() == RecvError::Closed) (void)handle(CloudCommand{CloudCommand::Kind::Cancel, {}});
        break;
      }
      if (c->kind == CloudCommand::Kind::Cancel) {
        (void)handle(std::move(*c));
        break;
      }
    }
    return false;
  }

  // A close frame other than Normal carries the server's reason as code and message.
  static bool abnormal_close(const net::WsMessage& m) { return m.close_code && *m.close_code != 1000; }

  // After a failed write: the server's own reason, when it sent one within 500 ms.
  bool drain_server_reason() {
    // Reads on past other messages, because the server's explanation may already be waiting behind
    // them; only if none turns up does write_failed report the bare write error.
    const Instant until = Steady::now() + kDrainWindow;
    while (Steady::now() < until) {
      auto m = ws.read();
      if (!m) {
        if (m.error().kind == net::WsErrorKind::WouldBlock) continue;
        return false;
      }
      if (m->kind == net::WsKind::Text) {
        auto msg = parse_server_msg(m->data);
        if (msg && std::holds_alternative<ServerErrorMsg>(*msg)) {
          (void)deliver(*msg);
          return true;
        }
      } else if (m->kind == net::WsKind::Close) {
        if (!abnormal_close(*m)) return false;
        (void)deliver(ServerMsg{ServerErrorMsg{m->close_reason, m->close_reason}});
        return true;
      }
    }
    return false;
  }

  void write_failed(const net::WsError& e) {
    if (!drain_server_reason()) (void)deliver(CloudError::net(e.text));
  }

  bool send_end() {
    if (auto r = ws.send_text(kEndMessage); !r) {
      write_failed(r.error());
      return false;
    }
    end_sent = true;
    return true;
  }

  // Returns false when the thread must end.
  bool handle(CloudCommand c) {
    switch (c.kind) {
      case CloudCommand::Kind::Audio:
        // Audio that comes after the end message is dropped without ending the stream.
        if (end_sent) return true;
        if (!ready) {
          pending_audio.push_back(std::move(c.bytes));
          return true;
        }
        if (auto r = ws.send_binary(c.bytes); !r) {
          write_failed(r.error());
          return false;
        }
        return true;
      case CloudCommand::Kind::End:
        if (ready) {
          if (end_sent) return true;
          end_time = Steady::now();
          return send_end();
        }
        // Only noted for now: on_text sends the end message after the held audio, so the server
        // does not see the end before the sound. A repeated End keeps the first time and so cannot
        // stretch the limit.
        end_requested = true;
        if (!end_time) end_time = Steady::now();
        return true;
      case CloudCommand::Kind::Cancel:
        (void)ws.send_text(kCancelMessage);
        (void)ws.close();
        return false;
    }
    return false;
  }

  bool on_text(const std::string& text) {
    auto msg = parse_server_msg(text);
    // Text that does not parse as a known message is skipped and the stream goes on.
    if (!msg) return true;
    if (std::holds_alternative<ServerReady>(*msg)) {
      if (!ready) {
        // Held chunks leave in the order they came. Commands are handled on this same thread, so
        // no newer chunk can overtake them. A second ready message skips this block and is only
        // passed on as an event.
        while (!pending_audio.empty()) {
          std::string chunk = std::move(pending_audio.front());
          pending_audio.pop_front();
          if (auto r = ws.send_binary(chunk); !r) {
            write_failed(r.error());
            return false;
          }
        }
        if (end_requested && !end_sent && !send_end()) return false;
        ready = true;
      }
      return deliver(*msg);
    }
    if (auto* p = std::get_if<ServerPartial>(&*msg)) {
      // Runs on the I/O thread, so a slow sink holds up both reading and sending.
      if (sink && *sink) (*sink)(p->text);
      return true;
    }
    return deliver(*msg);  // Final and Error; the stream goes on
  }

  void run() {
    for (;;) {
      // Takes every waiting command before the next read; Cancel, a closed channel or a failed
      // write ends the thread.
      for (;;) {
        auto c = commands.try_recv();
        if (!c) {
          if (c.error() == RecvError::Closed) {
            (void)handle(CloudCommand{CloudCommand::Kind::Cancel, {}});
            return;
          }
          break;
        }
        if (!handle(std::move(*c))) return;
      }
      auto m = ws.read();
      if (m) {
        switch (m->kind) {
          case net::WsKind::Text:
            if (!on_text(m->data)) return;
            break;
          case net::WsKind::Close:
            // The reason serves as code and message alike. A close with reason "in_use" thus
            // reaches cloud_failure_key with message equal to code and gives cloud_in_use.
            if (abnormal_close(*m)) (void)deliver(ServerMsg{ServerErrorMsg{m->close_reason, m->close_reason}});
            return;
          default:
            break;  // binary frames, pings (answered by the client) and pongs
        }
        continue;
      }
      switch (m.error().kind) {
        case net::WsErrorKind::WouldBlock:
          // Checked only when a read finds nothing, so messages already waiting are handled before
          // the stream is given up.
          if (end_time && Steady::now() - *end_time > answer_limit) {
            (void)deliver(CloudError::net("server did not answer"));
            return;
          }
          std::this_thread::sleep_for(kIdleSleep);
          break;
        case net::WsErrorKind::Closed:
          // No event is sent: the thread's exit closes the channel, and cloud_finish returns the
          // held final text or its own "connection closed" error.
          return;
        default:
          (void)deliver(CloudError::net(m.error().text));
          return;
      }
    }
  }
};

}  // namespace

std::expected<CloudSession, CloudError> cloud_start(const std::string& url, const std::string& token,
                                                    const std::string& lang, nanoseconds connect_timeout,
                                                    PartialSink sink, const CloudLink& link) {
  auto request = net::parse_request_url(url);
  if (!request) return std::unexpected(CloudError::net("bad cloud URL: " + request.error().full()));
  auto ws = cloud_connect(*request, connect_timeout, link.roots_pem);
  if (!ws) return std::unexpected(CloudError::net(ws.error().full()));
  if (auto r = ws->send_text(start_message_json(token, lang, kCloudClientId)); !r)
    return std::unexpected(CloudError::net(r.error().text));

  auto [cmd_tx, cmd_rx] = make_channel<CloudCommand>();
  auto [ev_tx, ev_rx] = make_channel<CloudEvent>();
  auto loop = std::make_shared<IoLoop>(IoLoop{std::move(*ws), std::move(cmd_rx), std::move(ev_tx), std::move(sink),
                                              link.answer_limit, {}, false, false, false, std::nullopt});
  auto thread = try_spawn_thread(std::string(kCloudIoThreadName), [loop]() mutable {
    loop->run();
    // Everything the thread owns goes with it: the socket, the queued audio, the sink, the events.
    loop.reset();
  });
  if (!thread) return std::unexpected(CloudError::net(thread.error().message));
  CloudSession s;
  s.commands = std::move(cmd_tx);
  s.events = std::move(ev_rx);
  s.io_thread = std::move(*thread);
  return s;
}

void cloud_send_audio(CloudSession& session, std::span<const float> samples) {
  (void)session.commands.send(CloudCommand{CloudCommand::Kind::Audio, pcm16_from_f32(samples)});
}

std::optional<CloudError> cloud_poll(CloudSession& session) {
  for (;;) {
    auto e = session.events.try_recv();
    // A closed channel also reads as no error here; a stream that ended quietly is noticed in
    // cloud_finish.
    if (!e) return std::nullopt;
    if (auto* err = std::get_if<CloudError>(&*e)) return *err;
    if (auto* se = std::get_if<ServerErrorMsg>(&std::get<ServerMsg>(*e))) return CloudError::server(se->code, se->message);
  }
}

std::expected<CloudFinal, CloudError> cloud_finish(CloudSession session, nanoseconds timeout) {
  (void)session.commands.send(CloudCommand{CloudCommand::Kind::End, {}});
  // Fixed once, so events arriving on the way do not extend the wait.
  const auto deadline = Steady::now() + timeout;
  // A final text is kept rather than returned at once, since a server error may still follow and
  // belongs in its error field. A network failure, a closed channel or the time-out after it
  // returns the text as it stands.
  std::optional<CloudFinal> held;
  for (;;) {
    auto e = session.events.recv_until(deadline);
    if (!e) {
      if (held) return *held;
      if (e.error() == RecvError::Timeout) {
        const double secs = std::chrono::duration<double>(timeout).count();
        char text[64];
        std::snprintf(text, sizeof text, "no final text after %.1fs", secs);
        return std::unexpected(CloudError::net(text));
      }
      return std::unexpected(CloudError::net("connection closed before the final text"));
    }
    if (auto* err = std::get_if<CloudError>(&*e)) {
      if (held) return *held;
      return std::unexpected(*err);
    }
    const ServerMsg& msg = std::get<ServerMsg>(*e);
    if (auto* f = std::get_if<ServerFinal>(&msg)) {
      held = CloudFinal{f->text, std::nullopt, f->audio_s};
    } else if (auto* se = std::get_if<ServerErrorMsg>(&msg)) {
      CloudError err = CloudError::server(se->code, se->message);
      if (held) {
        held->error = std::move(err);
        return *held;
      }
      return std::unexpected(std::move(err));
    }
  }
}

// The parameter's destructor does the work: it posts Cancel as the call ends.
void cloud_cancel(CloudSession session) { (void)session; }

}  // namespace talvex
