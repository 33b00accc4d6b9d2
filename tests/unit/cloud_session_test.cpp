// The cloud session and its I/O thread against scripted WebSocket servers on the loopback interface.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/cloud/cloud_buffer.h"
#include "core/cloud/cloud_session.h"
#include "tests/support/test_util.h"
#include "tests/support/ws_server.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
using test::WsPeer;

// A stream its caller let go of ends on its own thread, after the call has returned. The test
// process must not exit under that thread: libcrypto's clean-up at exit would free what it still
// uses. (The program itself ends with _exit.)
class CloudThreadsEnd : public ::testing::Environment {
  // GoogleTest runs this after the last test. It polls for a thread with the I/O thread's name for
  // up to 30 s and fails the run if one is still there, rather than waiting for ever.
  void TearDown() override {
    EXPECT_TRUE(test::wait_until([] { return !test::thread_running(kCloudIoThreadName); }, 30s))
        << "a cloud stream's thread still runs";
  }
};
// GoogleTest takes ownership of the environment, so the bare new has no matching delete. The
// variable exists so that the registration runs during static initialisation, before the tests
// start.
[[maybe_unused]] ::testing::Environment* const kCloudThreadsEnd =
    ::testing::AddGlobalTestEnvironment(new CloudThreadsEnd);

// What the server saw, as text: the text frames themselves, binary frames as "bin:" and their size.
struct Seen {
  // Guards frames and binaries, which the server's thread fills while the test thread may read
  // them. The atomics below are polled without it.
  std::mutex mu;
  std::vector<std::string> frames;
  std::vector<std::string> binaries;
  // Set once the end message has been recorded. A client that waits for it knows that whatever it
  // sends next comes after the end.
  std::atomic<bool> end_seen{false};
  // Set after the server script has returned. From then on nothing is added to the lists, so the
  // test waits for it before comparing frames.
  std::atomic<bool> done{false};
  // Answers held: the client sets it to let the sink, and with it the I/O thread, go on.
  std::atomic<bool> go{false};
  std::atomic<bool> held{false};  // the I/O thread waits in the sink for go
  // The code of the client's close frame. It stays -1 when the connection ended without one or the
  // script never drained.
  std::atomic<int> client_close{-1};

  // A binary frame goes into both lists: frames keeps its place among the text messages, binaries
  // keeps its bytes. Three samples at two bytes each are recorded as "bin:6".
  void add(const test::WsFrame& f) {
    std::lock_guard lock(mu);
    if (f.binary) {
      frames.push_back("bin:" + std::to_string(f.data.size()));
      binaries.push_back(f.data);
    } else {
      frames.push_back(f.data);
    }
  }
  // Returns a copy made under the lock, so the caller can compare and index it without holding mu.
  std::vector<std::string> list() {
    std::lock_guard lock(mu);
    return frames;
  }
  // Reads and records until the end message; false when the client went first.
  bool until_end(WsPeer& p) {
    // read() gives nothing once the connection has ended, which takes the loop to the false below.
    while (auto f = p.read()) {
      add(*f);
      if (!f->binary && f->data == kEndMessage) {
        // Comes after add(), so a thread that sees the flag also finds the end message in the
        // list.
        end_seen = true;
        return true;
      }
    }
    return false;
  }
  // Records until the connection ends, so a frame the client should not have sent shows up in the
  // comparison too.
  void drain(WsPeer& p) {
    while (auto f = p.read()) add(*f);
    // Looked at only after the last read, since the client's close frame comes after its other
    // frames.
    if (p.client_close) client_close = *p.client_close;
  }
  // Takes exactly one frame, the start message, so the script's own messages follow it. If the
  // client has gone, nothing is recorded and the later check for an empty list fails.
  void start(WsPeer& p) {
    if (auto f = p.read()) add(*f);
  }
};

// The text is pasted in without JSON escaping, so it must hold no quotes or backslashes.
std::string final_json(const std::string& text, double audio_s) {
  char buf[64];
  // "%g" drops trailing zeros: 1.25 stays "1.25" and 1.0 becomes "1". describe() prints the same
  // way, so the expected strings can use the short form.
  std::snprintf(buf, sizeof buf, "%g", audio_s);
  return R"({"type":"final","text":")" + text + R"(","audio_s":)" + buf + "}";
}
const std::string kReady = R"({"type":"ready","remaining_s":3600})";
// Both arguments go in unescaped, as in final_json.
std::string error_json(const std::string& code, const std::string& message) {
  return R"({"type":"error","code":")" + code + R"(","message":")" + message + R"("})";
}

// Folds the three possible outcomes into one comparable string: "error:..." for a failure,
// "final:hello 1.25" for a text with its audio length, and "final:text 1 +quota: over" when an
// error came along with the text.
std::string describe(const std::expected<CloudFinal, CloudError>& r) {
  if (!r) return "error:" + describe_cloud_error(r.error());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", r->audio_s);
  std::string out = "final:" + r->text + " " + buf;
  if (r->error) out += " +" + describe_cloud_error(*r->error);
  return out;
}

std::vector<float> tone(std::size_t n, float v) { return std::vector<float>(n, v); }

// The token "tok" and the language "ru" are fixed here, and the tests compare the start message
// against the same two values. The default answer limit of 120 s is longer than the waits in the
// tests, so it plays no part unless a case shortens it.
std::expected<CloudSession, CloudError> start_session(std::uint16_t port, std::chrono::nanoseconds answer_limit = 120s,
                                                      PartialSink sink = nullptr) {
  return cloud_start("ws://127.0.0.1:" + std::to_string(port) + "/v1/stream", "tok", "ru", 5s, std::move(sink),
                     CloudLink{"", answer_limit});
}

// A wait for the first error that cloud_poll finds.
std::optional<CloudError> poll_until_error(CloudSession& s) {
  // Each cloud_poll call consumes what it reads, so a final text that arrives before the error is
  // gone afterwards. Returns empty when 30 s pass without an error.
  std::optional<CloudError> err;
  test::wait_until([&] { return (err = cloud_poll(s)).has_value(); }, 30s);
  return err;
}

// One scripted conversation. The server part runs on the server's thread and the client part on
// the test's thread; they meet only through the socket and the shared Seen.
struct Case {
  const char* name;
  std::function<void(WsPeer&, Seen&)> server;
  // Takes the session by value, so a client that returns without finishing it destroys it, and
  // that sends a cancel message if the connection is still open.
  std::function<std::string(CloudSession, Seen&)> client;  // the outcome as text
  std::string want;
  // Compared in full and in order, so a missing, extra or misplaced frame fails the case.
  std::vector<std::string> want_frames;  // after the start message
  std::chrono::nanoseconds answer_limit = 120s;
  bool want_close_frame = false;  // the client closed with a close frame
};

TEST(CloudSession, ScriptedServers) {
  const std::string end(kEndMessage), cancel(kCancelMessage);
  const Case cases[] = {
      {"end before ready: queued audio, then the end message, once ready",
       [](WsPeer& p, Seen& s) {
         // Reading the start message first keeps it at the front of the recorded frames, where the
         // loop at the end of the test expects it.
         s.start(p);
         // The I/O thread waits inside the partial sink while the client posts, so it takes all three
         // commands before it can read the ready message.
         p.send_text(R"({"type":"partial","text":"hold"})");
         // Sent without waiting for the client, so the ready message is already on its way while
         // the sink holds the I/O thread.
         p.send_text(kReady);
         if (s.until_end(p)) p.send_text(final_json("hello", 1.25));
         p.close(1000, "");
       },
       [](CloudSession c, Seen& s) {
         // Without this wait the I/O thread could read the ready message between two of the
         // commands, and the order under test would not be forced.
         test::wait_until([&] { return s.held.load(); }, 30s);
         cloud_send_audio(c, tone(3, 0.5f));
         // Posted directly because cloud_finish takes the session away and no audio could follow
         // it. The cloud_finish below must not lead to a second end message: the expected frames
         // hold just one.
         c.commands.send(CloudCommand{CloudCommand::Kind::End, {}});
         cloud_send_audio(c, tone(2, 0.25f));  // after End but before ready: still goes ahead of the end
         s.go = true;
         return describe(cloud_finish(std::move(c), 20s));
       },
       "final:hello 1.25", {"bin:6", "bin:4", end}},
      {"audio after the end message is dropped",
       [](WsPeer& p, Seen& s) {
         s.start(p);
         p.send_text(kReady);
         s.until_end(p);
         // Goes on recording after the end message, so audio sent too late would appear as an
         // extra "bin:10".
         s.drain(p);
       },
       [](CloudSession c, Seen& s) {
         cloud_send_audio(c, tone(4, 0.1f));
         c.commands.send(CloudCommand{CloudCommand::Kind::End, {}});
         // Makes sure the end message has gone out before the five samples are posted; otherwise
         // they might still count as audio before the end.
         test::wait_until([&] { return s.end_seen.load(); }, 30s);
         cloud_send_audio(c, tone(5, 0.1f));
         cloud_cancel(std::move(c));
         return std::string("cancelled");
       },
       "cancelled", {"bin:8", end, cancel}},
      {"an error before ready arrives at once; the queued audio is never sent",
       [](WsPeer& p, Seen& s) {
         s.start(p);
         p.send_text(error_json("quota", "Monthly limit reached"));
         s.drain(p);
       },
       [](CloudSession c, Seen&) {
         cloud_send_audio(c, tone(4, 0.1f));
         // The session is never finished here. Its destruction when the lambda returns gives the
         // one expected cancel, and the absence of "bin:8" shows that the queued audio was
         // dropped.
         auto err = poll_until_error(c);
         return err ? describe_cloud_error(*err) : std::string("nothing");
       },
       "quota: Monthly limit reached", {cancel}},
      {"no ready and no answer after the end: server did not answer",
       [](WsPeer& p, Seen& s) {
         s.start(p);
         // Never sends ready, so the audio and the end message stay queued in the client and only
         // the start message arrives.
         s.drain(p);
       },
       [](CloudSession c, Seen&) {
         cloud_send_audio(c, tone(4, 0.1f));
         // The case's answer limit of 300 ms runs out long before the 20 s given here, so the
         // error comes from the I/O thread and not from this wait.
         return describe(cloud_finish(std::move(c), 20s));
       },
       // The thread ends and drops the connection: no cancel, no close frame.
       "error:network: server did not answer", {}, 300ms},
      {"final then a normal close",
       [](WsPeer& p, Seen& s) {
         s.start(p);
         p.send_text(kReady);
         if (s.until_end(p)) p.send_text(final_json("done", 2.5));
         p.close(1000, "");
       },
       [](CloudSession c, Seen&) {
         cloud_send_audio(c, tone(4, 0.1f));
         return describe(cloud_finish(std::move(c), 20s));
       },
       "final:done 2.5", {"bin:8", end}},
      {"final and the connection kept open: the text at the deadline",
       [](WsPeer& p, Seen& s) {
         s.start(p);
         p.send_text(kReady);
         if (s.until_end(p)) p.send_text(final_json("kept", 1));
         // Keeps the connection open after the final text, so no close tells the client that
         // nothing more will come.
         s.drain(p);
       },
       [](CloudSession c, Seen&) {
         cloud_send_audio(c, tone(4, 0.1f));
         // Waits the full 3 s for a close, then returns the text it already has instead of a
         // timeout error. The cancel message follows as the session is let go.
         return describe(cloud_finish(std::move(c), 3s));
       },
       "final:kept 1", {"bin:8", end, cancel}},
      {"two finals: the second counts",
       [](WsPeer& p, Seen& s) {
         s.start(p);
         p.send_text(kReady);
         if (s.until_end(p)) {
           // Both finals are sent before the close, so the client must keep reading after the
           // first and let the second replace it.
           p.send_text(final_json("one", 1));
           p.send_text(final_json("two", 2));
         }
         p.close(1000, "");
       },
       [](CloudSession c, Seen&) { return describe(cloud_finish(std::move(c), 20s)); }, "final:two 2", {end}},
      {"an error after the final is attached to it",
       [](WsPeer& p, Seen& s) {
         s.start(p);
         p.send_text(kReady);
         if (s.until_end(p)) {
           p.send_text(final_json("text", 1));
           // The text must survive a later error: describe() shows both, joined by " +".
           p.send_text(error_json("quota", "over"));
         }
         s.drain(p);
       },
       [](CloudSession c, Seen&) { return describe(cloud_finish(std::move(c), 20s)); }, "final:text 1 +quota: over",
       {end, cancel}},
      {"close 4000 with a reason",
       [](WsPeer& p, Seen& s) {
         s.start(p);
         p.send_text(kReady);
         // The close carries only a code and a reason, and the reason ends up as both the error's
         // code and its message, hence the doubled text. No cancel is expected, as the connection
         // is already closed.
         p.close(4000, "quota exceeded");
       },
       [](CloudSession c, Seen&) {
         auto err = poll_until_error(c);
         return err ? describe_cloud_error(*err) : std::string("nothing");
       },
       "quota exceeded: quota exceeded", {}},
      {"a normal close before any final",
       [](WsPeer& p, Seen& s) {
         s.start(p);
         p.send_text(kReady);
         s.until_end(p);
         // Even a normal close code counts as a failure when no final text came before it.
         p.close(1000, "");
       },
       [](CloudSession c, Seen&) { return describe(cloud_finish(std::move(c), 20s)); },
       "error:network: connection closed before the final text", {end}},
      {"no final within the wait",
       [](WsPeer& p, Seen& s) {
         s.start(p);
         p.send_text(kReady);
         s.drain(p);
       },
       [](CloudSession c, Seen&) { return describe(cloud_finish(std::move(c), 300ms)); },
       "error:network: no final text after 0.3s", {end, cancel}},
      {"a final found by cloud_poll is lost to the finish",
       [](WsPeer& p, Seen& s) {
         s.start(p);
         p.send_text(kReady);
         // Sent ahead of the error, so the client has read past this text by the time its poll
         // returns the error.
         p.send_text(final_json("early", 1));
         p.send_text(error_json("late", "x"));
         s.until_end(p);
         p.close(1000, "");
       },
       [](CloudSession c, Seen&) {
         auto err = poll_until_error(c);
         // The finish finds only the close, because the polling before it already took the final
         // text out of the session.
         return (err ? describe_cloud_error(*err) : std::string("nothing")) + " / " + describe(cloud_finish(std::move(c), 20s));
       },
       "late: x / error:network: connection closed before the final text", {end}},
      {"a session let go without a finish cancels and closes",
       [](WsPeer& p, Seen& s) {
         s.start(p);
         p.send_text(kReady);
         // Reads until the connection ends, which is what lets drain() pick up the client's close
         // code for want_close_frame.
         s.drain(p);
       },
       [](CloudSession c, Seen&) {
         { CloudSession gone = std::move(c); }
         // The inner scope has ended by now, so the moved-to session is destroyed. The emptied c
         // is destroyed too, yet only one cancel is expected.
         return std::string("released");
       },
       "released", {cancel}, 120s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, whose handler refers to it, so it is destroyed after the server.
    Seen seen;
    test::WsServer server([&](WsPeer& p) {
      c.server(p, seen);
      seen.done = true;
    });
    // Given to every session but acts only on the text "hold", which the first case sends. The
    // wait for go is limited to 30 s, so a failed client cannot block the I/O thread for ever.
    auto hold = std::make_shared<std::function<void(const std::string&)>>([&seen](const std::string& text) {
      if (text != "hold") return;
      seen.held = true;
      test::wait_until([&] { return seen.go.load(); }, 30s);
    });
    auto session = start_session(server.port(), c.answer_limit, hold);
    ASSERT_TRUE(session) << describe_cloud_error(session.error());
    EXPECT_EQ(c.client(std::move(*session), seen), c.want);
    // The client can return before the server has read its last frames, such as the cancel, so the
    // list is complete only once the script has ended.
    ASSERT_TRUE(test::wait_until([&] { return seen.done.load(); }, 30s));
    auto frames = seen.list();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), start_message_json("tok", "ru", kCloudClientId));
    EXPECT_EQ(std::vector<std::string>(frames.begin() + 1, frames.end()), c.want_frames);
    if (c.want_close_frame) {
      // Accepts whatever code the client chose; only the initial -1, meaning no close frame,
      // fails.
      EXPECT_GE(seen.client_close.load(), 0);
    }
  }
}

// Two bytes per sample give 1600 samples as "bin:3200", 7 as "bin:14" and 3200 as "bin:6400". An
// empty chunk is not skipped: it goes out as an empty frame.
TEST(CloudSession, EachChunkIsOneBinaryFrameOfItsSamples) {
  Seen seen;
  test::WsServer server([&](WsPeer& p) {
    seen.start(p);
    p.send_text(kReady);
    if (seen.until_end(p)) p.send_text(final_json("ok", 0.3));
    p.close(1000, "");
    seen.done = true;
  });
  // The short chunk mixes full scale, a value beyond it (2.0) and one close to zero, so the byte
  // comparison below covers the edges of the conversion.
  const std::vector<std::vector<float>> chunks{tone(1600, 0.5f), {0.1f, -1.0f, 2.0f, 0.0f, 0.5f, -0.5f, 1e-5f}, {},
                                               tone(3200, -0.25f)};
  auto session = start_session(server.port());
  ASSERT_TRUE(session);
  for (const auto& ch : chunks) cloud_send_audio(*session, ch);
  EXPECT_EQ(describe(cloud_finish(std::move(*session), 20s)), "final:ok 0.3");
  ASSERT_TRUE(test::wait_until([&] { return seen.done.load(); }, 30s));
  EXPECT_EQ(seen.list(), (std::vector<std::string>{start_message_json("tok", "ru", kCloudClientId), "bin:3200", "bin:14",
                                                   "bin:0", "bin:6400", std::string(kEndMessage)}));
  // Stops the test on a wrong count, since the loop below indexes both lists together.
  ASSERT_EQ(seen.binaries.size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(seen.binaries[i], pcm16_from_f32(chunks[i])) << i;
}

TEST(CloudSession, PartialTextsReachTheSinkOnTheIoThread) {
  test::WsServer server([&](WsPeer& p) {
    (void)p.read();
    p.send_text(kReady);
    p.send_text(R"({"type":"partial","text":"при"})");
    p.send_text(R"({"type":"partial","text":"привет"})");
    while (auto f = p.read())
      if (!f->binary && f->data == kEndMessage) break;
    p.send_text(final_json("привет", 0.5));
    p.close(1000, "");
  });
  // The sink adds to partials while the test thread reads it, so both sides take this lock.
  std::mutex mu;
  std::vector<std::string> partials;
  auto sink = std::make_shared<std::function<void(const std::string&)>>([&](const std::string& t) {
    std::lock_guard lock(mu);
    partials.push_back(t);
  });
  auto session = start_session(server.port(), 120s, sink);
  ASSERT_TRUE(session);
  // Both texts must have arrived before the finish is started, so the result does not depend on
  // how the finish treats late partials.
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(mu);
    return partials.size() == 2;
  }, 30s));
  EXPECT_EQ(describe(cloud_finish(std::move(*session), 20s)), "final:привет 0.5");
  std::lock_guard lock(mu);
  EXPECT_EQ(partials, (std::vector<std::string>{"при", "привет"}));
}

TEST(CloudSession, StartFailuresAreNetworkErrors) {
  // The space in the host makes the URL invalid, so the call fails without a server to talk to.
  auto bad = cloud_start("wss://exa mple/v1/stream", "t", "en", 5s, nullptr, CloudLink{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(describe_cloud_error(bad.error()), "network: bad cloud URL: invalid uri character");

  // A port nobody listens on: the connection is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // sin_port stays 0 from the initialiser, so bind picks a free port and getsockname reports
  // which. The socket never listens and is closed before the connection is tried.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // getsockname gives the port in network byte order, while start_session takes it in host order.
  auto refused = start_session(ntohs(a.sin_port));
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe_cloud_error(refused.error()), "network: Connection refused");
}

// A write that fails because the server went away looks for the server's reason first: the error
// message it sent before dropping the connection is the outcome, not the broken pipe.
TEST(CloudSession, AFailedWriteReportsTheServersReason) {
  test::RawListener server([](int fd) {
    if (!test::raw_accept_upgrade(fd)) return;
    char buf[4096];
    (void)::recv(fd, buf, sizeof buf, 0);  // the start message
    // 0x81 marks a complete text frame. Both frames go out in a single send, so the reason is on
    // its way before the connection is dropped.
    const std::string bye = test::raw_frame(0x81, kReady) + test::raw_frame(0x81, error_json("quota", "over"));
    (void)::send(fd, bye.data(), bye.size(), MSG_NOSIGNAL);
    // Closing with the client's audio unread resets the connection under the client's writes.
    ::shutdown(fd, SHUT_RDWR);
  });
  // The 2000 chunks queued below are 6400 bytes each, 12.8 MB in all, so the client is still
  // writing when the connection goes away.
  auto session = start_session(server.port());
  ASSERT_TRUE(session) << describe_cloud_error(session.error());
  // Audio queued before ready goes out in one burst once ready is read, far more than the socket holds.
  for (int i = 0; i < 2000; ++i) cloud_send_audio(*session, tone(3200, 0.3f));
  auto err = poll_until_error(*session);
  ASSERT_TRUE(err);
  EXPECT_EQ(describe_cloud_error(*err), "quota: over");
}

// Whole-buffer recognition: chunking, the empty buffer, pacing, partial reports and errors.
TEST(CloudBuffer, ChunksPacingPartialsAndErrors) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::uint32_t chunk_ms;
    bool realtime;
    // Leaves out the start message and the end message; the loop drops the first and adds the
    // second.
    std::vector<std::string> want_frames;
  };
  // At 16 samples per millisecond, 200 ms are 3200 samples or 6400 bytes, so 6410 samples split
  // into 3200, 3200 and 10. A length of 0 ms would give empty chunks and is raised to one sample.
  const Case cases[] = {
      {"empty buffer: no audio, the end at once", 0, 200, false, {}},
      {"chunk_ms 0 gives one-sample chunks", 3, 0, false, {"bin:2", "bin:2", "bin:2"}},
      {"200 ms chunks with a shorter last one", 3200 * 2 + 10, 200, false, {"bin:6400", "bin:6400", "bin:20"}},
      {"real time, 100 ms chunks of 1 s", 16000, 100, true, std::vector<std::string>(10, "bin:3200")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    test::WsServer server([&](WsPeer& p) {
      seen.start(p);
      p.send_text(kReady);
      p.send_text(R"({"type":"partial","text":"so far"})");
      if (seen.until_end(p)) p.send_text(final_json("whole", 1));
      p.close(1000, "");
      seen.done = true;
    });
    auto [tx, rx] = make_channel<std::pair<std::chrono::nanoseconds, std::string>>();
    // Taken before the call, so took covers the whole of it and is an upper limit for the time
    // stamped on the partial.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = cloud_transcribe_buffer("ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/stream", "tok", "en",
                                     tone(c.samples, 0.2f), c.chunk_ms, c.realtime, std::move(tx), CloudLink{});
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r) << describe_cloud_error(r.error());
    EXPECT_EQ(r->final.text, "whole");
    if (c.realtime) {
      // Only a lower limit is checked, because a busy machine can make the call take longer.
      EXPECT_GE(took, 1000ms);  // the call sleeps until t0 + 1 s before the end
    }
    ASSERT_TRUE(test::wait_until([&] { return seen.done.load(); }, 30s));
    auto frames = seen.list();
    frames.erase(frames.begin());
    auto want = c.want_frames;
    want.push_back(std::string(kEndMessage));
    EXPECT_EQ(frames, want);
    // The call has already returned; the partial was left in the channel and is read from there.
    auto partial = rx.recv_timeout(30s);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->second, "so far");
    EXPECT_LE(partial->first, took);
  }
}

TEST(CloudBuffer, AServerErrorWhileStreamingEndsTheCall) {
  test::WsServer server([&](WsPeer& p) {
    (void)p.read();
    p.send_text(kReady);
    (void)p.read();  // the first chunk
    p.send_text(error_json("busy", "try later"));
    // Keeps the connection open until the client leaves, so the outcome is the error message and
    // not a close.
    while (p.read()) {
    }
  });
  // Real time, so the error is there by the check after the sixth chunk.
  auto r = cloud_transcribe_buffer("ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/stream", "tok", "en",
                                   tone(16000 * 30, 0.2f), 100, true, std::nullopt, CloudLink{});
  // The buffer holds 30 s of audio, 300 chunks of 100 ms, so the call must give up part-way to
  // report the error.
  ASSERT_FALSE(r);
  EXPECT_EQ(describe_cloud_error(r.error()), "busy: try later");
}

}  // namespace
}  // namespace talvex
