#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/paste/png_image.h"
#include "app/x11/selection_notify.h"
#include "app/x11/x11_selection.h"
#include "core/paste/uri_list.h"
#include "core/runtime/utf8.h"
#include "tests/support/background_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/selection_requestor.h"
#include "tests/support/test_util.h"
#include "tests/support/x_proxy.h"

using namespace talvex;
using namespace std::chrono_literals;
using test::BackgroundProcess;
using test::SelectionRequestor;
using test::run_process;
using test::wait_until;

namespace {

std::unique_ptr<X11Clipboard> open_clipboard(ClipboardLimits limits = {}) {
  auto c = X11Clipboard::open(limits);
  EXPECT_TRUE(c) << (c ? "" : c.error().full());
  return c ? std::move(*c) : nullptr;
}

ClipboardContent text_only(std::string t) {
  ClipboardContent c;
  c.text = std::move(t);
  return c;
}

std::string big_text(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " \xd0\xb4\xd0\xb0\n";
  s.resize(n);
  return s;
}

// Cyrillic, accented Latin and a dash: STRING serves some characters as themselves, others as "?".
std::string non_ascii_text(std::size_t n) {
  std::string s;
  s.reserve(n + 64);
  for (std::size_t i = 0; s.size() < n; ++i)
    s += "\xd1\x81\xd1\x82\xd1\x80\xd0\xbe\xd0\xba\xd0\xb0 " + std::to_string(i) + " caf\xc3\xa9 \xe2\x80\x94 ok\n";
  return s;
}

// STRING's form of a text, worked out on its own: each character the whole text decodes to (every
// invalid sequence one U+FFFD) becomes one byte, "?" beyond Latin-1.
std::string latin1_of(const std::string& text) {
  std::string out;
  for (char32_t c : utf8_decode(text)) out += c <= 0xff ? static_cast<char>(c) : '?';
  return out;
}

// Waits until our reader sees `text` on CLIPBOARD (another process just took it).
bool clipboard_shows(X11Clipboard& c, const std::string& text) {
  return wait_until([&] {
    auto t = c.get_text();
    return t && *t == text;
  });
}

std::string describe(const ClipboardContent& c) {
  std::string out = "kinds [" + clipboard_kinds(c) + "]";
  if (c.text) out += " text \"" + *c.text + "\"";
  if (c.html) out += " html \"" + *c.html + "\"";
  if (c.files) out += " " + std::to_string(c.files->size()) + " files";
  return out;
}

// A CLIPBOARD owner made of raw requests, recording the target of every request it gets. It answers
// every target but TARGETS with the data given for it, else with its text, as xclip does, unless it
// is told to refuse the target; TARGETS it answers with its list, or refuses without one.
class ScriptedOwner {
 public:
  ScriptedOwner(std::optional<std::vector<std::string>> listed, std::string text,
                std::map<std::string, std::string> data = {}, std::vector<std::string> refused = {})
      : text_(std::move(text)), data_(std::move(data)), refused_(std::move(refused)) {
    int screen = 0;
    c_ = xcb_connect(nullptr, &screen);
    EXPECT_FALSE(xcb_connection_has_error(c_));
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    w_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w_, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    targets_ = atom("TARGETS");
    if (listed) {
      listed_.emplace();
      for (const auto& name : *listed) listed_->push_back(atom(name));
    }
    xcb_atom_t clipboard = atom("CLIPBOARD");
    xcb_set_selection_owner(c_, w_, clipboard, XCB_CURRENT_TIME);
    auto* owner = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard), nullptr);
    EXPECT_TRUE(owner && owner->owner == w_);
    std::free(owner);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedOwner() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }
  std::vector<std::string> requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, name.size(), name.c_str()), nullptr);
    xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  std::string name_of(xcb_atom_t a) {
    auto* r = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr);
    std::string name(xcb_get_atom_name_name(r), xcb_get_atom_name_name_length(r));
    std::free(r);
    return name;
  }
  void serve() {
    while (!stop_) {
      xcb_generic_event_t* ev = xcb_poll_for_event(c_);
      if (!ev) {
        pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      if ((ev->response_type & 0x7f) == XCB_SELECTION_REQUEST) answer(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
      std::free(ev);
    }
  }
  void answer(const xcb_selection_request_event_t& req) {
    std::string target = name_of(req.target);
    {
      std::lock_guard lock(mu_);
      requested_.push_back(target);
    }
    xcb_atom_t property = req.property;
    if (req.target == targets_) {
      if (listed_)
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(listed_->size()), listed_->data());
      else
        property = XCB_NONE;
    } else if (std::find(refused_.begin(), refused_.end(), target) != refused_.end()) {
      property = XCB_NONE;
    } else {
      auto it = data_.find(target);
      const std::string& d = it == data_.end() ? text_ : it->second;
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, req.target, 8,
                          static_cast<std::uint32_t>(d.size()), d.data());
    }
    notify_requestor(c_, req, property);
    xcb_flush(c_);
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t w_ = XCB_NONE;
  xcb_atom_t targets_ = XCB_NONE;
  std::optional<std::vector<xcb_atom_t>> listed_;
  std::string text_;
  std::map<std::string, std::string> data_;
  std::vector<std::string> refused_;
  std::mutex mu_;
  std::vector<std::string> requested_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A CLIPBOARD owner that answers badly (tests/helpers/clipboard_owner.cpp) with `data`.
std::unique_ptr<BackgroundProcess> bad_owner(std::vector<std::string> options, const std::string& data) {
  options.insert(options.begin(), (test::binary_dir() / "tests" / "clipboard_owner").string());
  auto owner = std::make_unique<BackgroundProcess>(options, data);
  EXPECT_TRUE(wait_until([&] { return owner->output() == "ready\n"; })) << "the owner did not take the clipboard";
  return owner;
}

// Runs op on a thread of its own while the test's X server is stopped, and lets the server go on once
// op has returned or after a generous wait; nothing when op still waited on the server by then.
template <class Op>
std::optional<std::invoke_result_t<Op>> while_server_stopped(Op op) {
  const pid_t xvfb = test::env_xvfb_pid();
  if (xvfb <= 0 || ::kill(xvfb, SIGSTOP) != 0) {
    ADD_FAILURE() << "no Xvfb beside the test to stop";
    return std::nullopt;
  }
  auto running = std::async(std::launch::async, op);
  const bool answered = running.wait_for(120s) == std::future_status::ready;
  ::kill(xvfb, SIGCONT);
  if (!answered) return std::nullopt;
  return running.get();
}

std::unique_ptr<X11Clipboard> open_clipboard_on(const std::string& display, ClipboardLimits limits) {
  const std::string own = std::getenv("DISPLAY");
  ::setenv("DISPLAY", display.c_str(), 1);
  auto c = open_clipboard(limits);
  ::setenv("DISPLAY", own.c_str(), 1);
  return c;
}

}  // namespace

TEST(ClipboardSelection, ReadsOnlyTheKindsTheOwnerLists) {
  RgbaPixels pixels{2, 3, {}};
  for (int i = 0; i < 24; ++i) pixels.bytes.push_back(static_cast<std::uint8_t>(i * 10));
  auto png = encode_png(pixels);
  ASSERT_TRUE(png);
  const ClipboardImage image{2, 3, *png};
  ClipboardContent text, html, files, latin1, picture, gnome_files;
  // xclip answers every target with its data, whatever it lists: a line that looks like a file URI
  // stays text.
  text.text = "notes:\r\nfile:///tmp/x.txt\n\t\xe2\x9c\x93 ";
  html.html = "<p>file:///tmp/y.txt</p>";
  files.files = std::vector<std::string>{"/tmp/a b.txt", "/tmp/c"};
  latin1.text = "caf\xc3\xa9";
  picture.image = image;
  gnome_files.files = std::vector<std::string>{"/home/u/d"};
  struct Case {
    const char* name;
    std::vector<std::string> target;  // xclip's -t option
    std::string data;
    const ClipboardContent& expected;
  } cases[] = {
      {"text", {}, *text.text, text},
      {"HTML alone", {"-t", "text/html"}, *html.html, html},
      {"file list", {"-t", "text/uri-list"}, "file:///tmp/a%20b.txt\r\nfile:///tmp/c\r\n", files},
      {"GNOME file list", {"-t", "x-special/gnome-copied-files"}, "copy\nfile:///home/u/d", gnome_files},
      {"Latin-1 STRING", {"-t", "STRING"}, "caf\xe9", latin1},
      {"image", {"-t", "image/png"}, *png, picture},
  };
  auto reader = open_clipboard();
  ASSERT_TRUE(reader);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"xclip", "-i", "-selection", "clipboard", "-quiet"};
    argv.insert(argv.end(), c.target.begin(), c.target.end());
    BackgroundProcess owner(argv, c.data);
    ClipboardContent got;
    EXPECT_TRUE(wait_until([&] {
      got = reader->read_offered();
      return got == c.expected;
    })) << describe(got);
  }
}

TEST(ClipboardSelection, EachListedKindIsAskedForOnce) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> listed;
    std::map<std::string, std::string> data;
    ClipboardContent expected;
    std::vector<std::string> requested;
    std::vector<std::string> refused = {};
  } cases[] = {
      {"text only", std::vector<std::string>{"TARGETS", "UTF8_STRING"}, {}, {"its text", {}, {}, {}},
       {"TARGETS", "UTF8_STRING"}},
      // An owner that cannot say what it offers gives its text and nothing else.
      {"no TARGETS", std::nullopt, {}, {"its text", {}, {}, {}}, {"TARGETS", "UTF8_STRING"}},
      {"only STRING", std::vector<std::string>{"TARGETS", "STRING"}, {}, {"its text", {}, {}, {}},
       {"TARGETS", "STRING"}},
      {"every kind",
       std::vector<std::string>{"TARGETS", "TIMESTAMP", "text/uri-list", "x-special/gnome-copied-files", "UTF8_STRING",
                                "STRING", "TEXT", "text/plain", "text/html"},
       {{"text/uri-list", "file:///tmp/f\r\n"}, {"text/html", "<b>its</b> text"}},
       {"its text", "<b>its</b> text", {}, std::vector<std::string>{"/tmp/f"}},
       {"TARGETS", "text/uri-list", "UTF8_STRING", "text/html"}},
      // A listed text kind that is refused all the same: the next listed one is asked.
      {"UTF8_STRING refused", std::vector<std::string>{"TARGETS", "UTF8_STRING", "STRING"}, {}, {"its text", {}, {}, {}},
       {"TARGETS", "UTF8_STRING", "STRING"}, {"UTF8_STRING"}},
      {"every text kind but the last refused",
       std::vector<std::string>{"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"},
       {}, {"its text", {}, {}, {}},
       {"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"},
       {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"}},
  };
  auto reader = open_clipboard();
  ASSERT_TRUE(reader);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOwner owner(c.listed, "its text", c.data, c.refused);
    ClipboardContent got = reader->read_offered();
    EXPECT_EQ(got, c.expected) << describe(got);
    EXPECT_EQ(owner.requested(), c.requested);
  }
}

TEST(ClipboardSelection, RealClientsReadWhatWeHold) {
  auto clip = open_clipboard();
  ASSERT_TRUE(clip);
  const std::string text = "Привет, world — ok";
  ASSERT_TRUE(clip->set(text_only(text), Selection::Clipboard, false));
  ASSERT_TRUE(clip->set(text_only("primary words"), Selection::Primary, false));

  EXPECT_EQ(run_process({"xclip", "-o", "-selection", "clipboard"}).out, text);
  EXPECT_EQ(run_process({"xsel", "--clipboard", "--output"}).out, text);
  EXPECT_EQ(run_process({"xclip", "-o", "-selection", "primary"}).out, "primary words");
  // STRING is Latin-1: what it cannot hold becomes "?".
  EXPECT_EQ(run_process({"xclip", "-o", "-selection", "clipboard", "-t", "STRING"}).out, "??????, world ? ok");

  auto targets = run_process({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}).out;
  for (const char* t : {"TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING", "STRING", "TEXT", "text/plain",
                        "text/plain;charset=utf-8"})
    EXPECT_NE(targets.find(std::string(t) + "\n"), std::string::npos) << t << " in\n" << targets;
  EXPECT_EQ(targets.find("text/html"), std::string::npos);
  EXPECT_EQ(targets.find("image/png"), std::string::npos);
}

// Every text target is served from the one buffer of the text; STRING is its Latin-1 form, the same
// bytes for ASCII and converted per transfer otherwise, in one reply or in INCR chunks.
TEST(ClipboardSelection, EveryTextTargetServesTheOneText) {
  auto repeated = [](const std::string& unit, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += unit;
    return s;
  };
  constexpr std::size_t kLarge = 200'000;  // several INCR chunks of 256 KiB
  struct Case {
    const char* name;
    std::string text;
    std::string latin1;
  } cases[] = {
      {"ASCII", "plain words", "plain words"},
      {"Latin-1 letters", "caf\xc3\xa9 \xc2\xbd", "caf\xe9 \xbd"},
      // Past the last whole eight bytes: whether a text is ASCII is told eight bytes at a time.
      {"ASCII up to its last letter", "ascii up to here: \xc3\xa9", "ascii up to here: \xe9"},
      {"beyond Latin-1", "\xd0\xb4\xd0\xb0 \xe2\x80\x94 ok", "?? ? ok"},
      {"large ASCII", repeated("words ", kLarge), repeated("words ", kLarge)},
      {"large mixed", repeated("caf\xc3\xa9 \xd0\xb4 ", kLarge), repeated("caf\xe9 ? ", kLarge)},
      // A broken sequence is one "?" wherever the text is cut for the conversion.
      {"large with broken sequences", repeated("a\xe2\x80", kLarge), repeated("a?", kLarge)},
  };
  auto clip = open_clipboard();
  ASSERT_TRUE(clip);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(clip->set(text_only(c.text), Selection::Clipboard, false));
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT"})
      EXPECT_TRUE(run_process({"xclip", "-o", "-selection", "clipboard", "-t", target}).out == c.text) << target;
    EXPECT_TRUE(run_process({"xclip", "-o", "-selection", "clipboard", "-t", "STRING"}).out == c.latin1);
  }
}

// Content its caller keeps too is served from its own buffers: the offer keeps that very content
// alive, not a copy of it, serves it on every target, and lets it go once another client copies.
// Both claims of shared content: the paste's put-back (claimed as of a moment) and the holder's offer
// (claimed now, kept until replaced).
TEST(ClipboardSelection, SharedContentIsServedFromItsOwnBuffers) {
  using Claim = std::function<bool(X11Clipboard&, std::shared_ptr<const ClipboardContent>)>;
  const std::pair<const char*, Claim> claims[] = {
      {"unless taken since", [](X11Clipboard& clip, std::shared_ptr<const ClipboardContent> content) {
         auto since = clip.server_time();
         if (!since) return false;
         auto claimed = clip.set_unless_taken_since(std::move(content), *since);
         return claimed && *claimed;
       }},
      {"now", [](X11Clipboard& clip, std::shared_ptr<const ClipboardContent> content) {
         return clip.set(std::move(content), Selection::Clipboard, false).has_value();
       }},
  };
  for (const auto& [name, claim] : claims) {
    SCOPED_TRACE(name);
    auto clip = open_clipboard();
    auto reader = open_clipboard();
    ASSERT_TRUE(clip && reader);
    auto content =
        std::make_shared<const ClipboardContent>(ClipboardContent{"caf\xc3\xa9 words", "<b>caf\xc3\xa9</b>", {}, {}});
    std::weak_ptr<const ClipboardContent> kept = content;
    ASSERT_TRUE(claim(*clip, std::move(content)));
    EXPECT_FALSE(kept.expired());
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT"})
      EXPECT_EQ(run_process({"xclip", "-o", "-selection", "clipboard", "-t", target}).out, "caf\xc3\xa9 words") << target;
    EXPECT_EQ(run_process({"xclip", "-o", "-selection", "clipboard", "-t", "STRING"}).out, "caf\xe9 words");
    EXPECT_EQ(reader->get_html(), "<b>caf\xc3\xa9</b>");

    BackgroundProcess other({"xclip", "-i", "-selection", "clipboard", "-quiet"}, "theirs");
    ASSERT_TRUE(clipboard_shows(*reader, "theirs"));
    EXPECT_TRUE(wait_until([&] { return kept.expired(); })) << "the replaced offer still keeps the content";
  }
}

TEST(ClipboardSelection, LargeTextCrossesBothWays) {
  auto clip = open_clipboard();
  ASSERT_TRUE(clip);
  const std::string out_text = big_text(2u << 20);
  ASSERT_TRUE(clip->set(text_only(out_text), Selection::Clipboard, false));
  auto got = run_process({"xclip", "-o", "-selection", "clipboard"});
  EXPECT_EQ(got.out.size(), out_text.size());
  EXPECT_TRUE(got.out == out_text);

  const std::string in_text = big_text((2u << 20) + 7);
  BackgroundProcess owner({"xclip", "-i", "-selection", "clipboard", "-quiet"}, in_text);
  ASSERT_TRUE(wait_until([&] {
    auto t = clip->get_text();
    return t && t->size() == in_text.size();
  })) << "xclip never offered the text";
  auto t = clip->get_text();
  ASSERT_TRUE(t);
  EXPECT_TRUE(*t == in_text);
}

TEST(ClipboardSelection, HtmlImageAndFiles) {
  auto ours = open_clipboard();
  auto reader = open_clipboard();
  ASSERT_TRUE(ours && reader);

  ClipboardContent html;
  html.html = "<b>bold</b> text";
  html.text = "bold text";
  ASSERT_TRUE(ours->set(html, Selection::Clipboard, false));
  EXPECT_EQ(reader->get_html(), "<b>bold</b> text");
  EXPECT_EQ(reader->get_text(), "bold text");
  EXPECT_EQ(run_process({"xclip", "-o", "-selection", "clipboard", "-t", "text/html"}).out, "<b>bold</b> text");
  EXPECT_FALSE(reader->get_image());

  RgbaPixels pixels{2, 3, {}};
  for (int i = 0; i < 24; ++i) pixels.bytes.push_back(static_cast<std::uint8_t>(i * 10));
  auto encoded = encode_png(pixels);
  ASSERT_TRUE(encoded);
  ClipboardContent image;
  image.image = ClipboardImage{2, 3, *encoded};
  ASSERT_TRUE(ours->set(image, Selection::Clipboard, false));
  EXPECT_EQ(reader->get_image(), *image.image);
  EXPECT_FALSE(reader->get_text());
  auto png = run_process({"xclip", "-o", "-selection", "clipboard", "-t", "image/png"}).out;
  EXPECT_TRUE(png == *encoded);
  EXPECT_EQ(run_process({"identify", "-format", "%wx%h", "png:-"}, png).out, "2x3");
  // An image without its file cannot be offered.
  EXPECT_FALSE(ours->set(ClipboardContent{{}, {}, ClipboardImage{2, 3, ""}, {}}, Selection::Clipboard, false));

  ClipboardContent files;
  files.files = std::vector<std::string>{"/tmp/a b.txt", "/tmp/c"};
  ASSERT_TRUE(ours->set(files, Selection::Clipboard, false));
  EXPECT_EQ(reader->get_file_list(), *files.files);
  EXPECT_EQ(run_process({"xclip", "-o", "-selection", "clipboard", "-t", "text/uri-list"}).out,
            "file:///tmp/a%20b.txt\r\nfile:///tmp/c\r\n");

  // HTML offered as UTF-16 with a byte-order mark, as browsers have done.
  {
    std::string utf16 = "\xff\xfe";
    for (char ch : std::string("<p>caf")) utf16 += {ch, '\0'};
    utf16 += "\xe9";
    utf16 += '\0';
    BackgroundProcess owner({"xclip", "-i", "-selection", "clipboard", "-quiet", "-t", "text/html"}, utf16);
    ASSERT_TRUE(wait_until([&] { return reader->get_html() == "<p>caf\xc3\xa9"; }));
  }

  // A file list from another client, in GNOME's form only.
  BackgroundProcess owner({"xclip", "-i", "-selection", "clipboard", "-quiet", "-t", "x-special/gnome-copied-files"},
                          "copy\nfile:///home/u/x%25y");
  ASSERT_TRUE(wait_until([&] { return reader->get_file_list() == std::vector<std::string>{"/home/u/x%y"}; }));
}

TEST(ClipboardSelection, HungOwnerCostsOnlyTheLimit) {
  // An owner that never reads its events.
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
  xcb_set_selection_owner(c, w, atom->atom, XCB_CURRENT_TIME);
  std::free(atom);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  ClipboardLimits limits;
  limits.reply_wait = 300ms;
  auto clip = open_clipboard(limits);
  ASSERT_TRUE(clip);
  auto start = std::chrono::steady_clock::now();
  auto t = clip->get_text();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().full(), "the selection owner did not answer in time");
  EXPECT_FALSE(clip->get_html());
  // Generous: bounded by the limit, not by the owner.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // A save keeps nothing of it, and says so.
  const std::string lost = "talvex: clipboard not kept (all): not handed over in time";
  const std::size_t before = test::log_count(lost);
  EXPECT_EQ(clip->read_offered(), ClipboardContent{});
  EXPECT_EQ(test::log_count(lost), before + 1);

  // Once a live owner takes over, reads work again.
  ASSERT_TRUE(clip->set(text_only("alive"), Selection::Clipboard, false));
  EXPECT_EQ(clip->get_text(), "alive");
  xcb_disconnect(c);
}

TEST(ClipboardSelection, WaitUntilReplacedEndsWhenAnotherClientCopies) {
  auto clip = open_clipboard();
  ASSERT_TRUE(clip);
  std::atomic<bool> returned{false};
  std::thread holder([&] {
    EXPECT_TRUE(clip->set(text_only("held"), Selection::Clipboard, true));
    returned = true;
  });
  auto reader = open_clipboard();
  ASSERT_TRUE(clipboard_shows(*reader, "held"));
  EXPECT_FALSE(returned.load());
  BackgroundProcess other({"xclip", "-i", "-selection", "clipboard", "-quiet"}, "theirs");
  EXPECT_TRUE(wait_until([&] { return returned.load(); }));
  holder.join();
  EXPECT_TRUE(clipboard_shows(*reader, "theirs"));
}

TEST(ClipboardSelection, ReplacingOurOwnOfferEndsTheWait) {
  auto clip = open_clipboard();
  ASSERT_TRUE(clip);
  std::atomic<bool> returned{false};
  std::thread holder([&] {
    EXPECT_TRUE(clip->set(text_only("first"), Selection::Clipboard, true));
    returned = true;
  });
  auto reader = open_clipboard();
  ASSERT_TRUE(clipboard_shows(*reader, "first"));
  ASSERT_TRUE(clip->set(text_only("second"), Selection::Clipboard, false));
  EXPECT_TRUE(wait_until([&] { return returned.load(); }));
  holder.join();
  EXPECT_EQ(reader->get_text(), "second");
}

TEST(ClipboardSelection, MultipleConvertsEachPairAndRefusesWhatIsNotOffered) {
  auto clip = open_clipboard();
  ASSERT_TRUE(clip);
  ASSERT_TRUE(clip->set(text_only("multi"), Selection::Clipboard, false));

  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  ASSERT_FALSE(xcb_connection_has_error(c));
  auto atom = [&](const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  };
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_atom_t pairs[] = {atom("UTF8_STRING"), atom("OUT_TEXT"), atom("image/png"), atom("OUT_IMAGE")};
  xcb_atom_t req = atom("MULTI_REQ");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, req, atom("ATOM_PAIR"), 32, 4, pairs);
  xcb_convert_selection(c, w, atom("CLIPBOARD"), atom("MULTIPLE"), req, XCB_CURRENT_TIME);
  xcb_flush(c);
  bool notified = false;
  ASSERT_TRUE(wait_until([&] {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      if ((ev->response_type & 0x7f) == XCB_SELECTION_NOTIFY)
        notified = reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property == req;
      std::free(ev);
    }
    return notified;
  }));
  auto read = [&](xcb_atom_t prop) {
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    std::string v(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    std::free(r);
    return v;
  };
  std::string answered = read(req);
  ASSERT_EQ(answered.size(), sizeof pairs);
  xcb_atom_t out[4];
  std::memcpy(out, answered.data(), sizeof out);
  EXPECT_EQ(out[1], pairs[1]);
  EXPECT_EQ(out[3], static_cast<xcb_atom_t>(XCB_NONE));  // no image offered
  EXPECT_EQ(read(pairs[1]), "multi");
  xcb_disconnect(c);
}

// One MULTIPLE request naming STRING 10,000 times over a large non-ASCII text is answered, and costs
// no more than its first max_multiple_pairs pairs: those carry what a request of their own would get
// (the Latin-1 form in INCR chunks here), the rest are refused. A paste target's plain request sent
// right behind it is answered while its transfers are pending.
TEST(ClipboardSelection, MultipleNamingStringManyTimesIsAnsweredUpToItsCap) {
  ClipboardLimits limits;
  limits.requestor_wait = 120s;  // the test fetches every transfer, on a busy machine
  auto clip = open_clipboard(limits);
  ClipboardLimits patient;
  patient.reply_wait = 10s;
  patient.whole_read_wait = 30s;
  auto paste_target = open_clipboard(patient);
  ASSERT_TRUE(clip && paste_target);
  const std::string text = non_ascii_text(1 << 20);
  const std::string latin1 = latin1_of(text);
  ASSERT_GT(latin1.size(), limits.chunk_bytes);
  ASSERT_TRUE(clip->set(text_only(text), Selection::Clipboard, false));

  SelectionRequestor r;
  ASSERT_TRUE(r.ok());
  constexpr std::size_t kStringPairs = 10'000;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kStringPairs; ++i) names.push_back("TALVEX_TEST_PAIR_" + std::to_string(i));
  const std::vector<xcb_atom_t> string_props = r.atoms(names);
  const xcb_atom_t targets_prop = r.atom("TALVEX_TEST_TARGETS"), utf8_prop = r.atom("TALVEX_TEST_UTF8"),
                   image_prop = r.atom("TALVEX_TEST_IMAGE"), multiple_prop = r.atom("TALVEX_TEST_MULTIPLE");
  std::vector<xcb_atom_t> pairs = {r.atom("TARGETS"),   targets_prop, r.atom("UTF8_STRING"), utf8_prop,
                                   r.atom("image/png"), image_prop,   r.atom("MULTIPLE"),    multiple_prop};
  constexpr std::size_t kOtherPairs = 4;
  for (xcb_atom_t p : string_props) {
    pairs.push_back(XCB_ATOM_STRING);
    pairs.push_back(p);
  }
  const xcb_atom_t list = r.atom("TALVEX_TEST_PAIRS");
  r.ask_multiple(pairs, list);
  EXPECT_TRUE(paste_target->get_text() == text) << "the plain request behind the MULTIPLE was not answered";

  ASSERT_EQ(r.answer(std::chrono::steady_clock::now() + 120s), list);
  const auto answered = r.take(list);
  ASSERT_EQ(answered.data.size(), pairs.size() * 4);
  std::vector<xcb_atom_t> out(pairs.size());
  std::memcpy(out.data(), answered.data.data(), answered.data.size());
  const std::size_t cap = limits.max_multiple_pairs;
  ASSERT_GT(cap, kOtherPairs);
  ASSERT_LT(cap, kOtherPairs + kStringPairs);
  EXPECT_EQ(out[1], targets_prop);
  EXPECT_EQ(out[3], utf8_prop);
  EXPECT_EQ(out[5], static_cast<xcb_atom_t>(XCB_NONE));  // no image offered
  EXPECT_EQ(out[7], static_cast<xcb_atom_t>(XCB_NONE));  // MULTIPLE within MULTIPLE
  std::vector<xcb_atom_t> served = {targets_prop, utf8_prop};
  std::vector<std::size_t> wrong;
  for (std::size_t i = kOtherPairs; i < pairs.size() / 2; ++i) {
    const xcb_atom_t want = i < cap ? pairs[2 * i + 1] : XCB_NONE;
    if (out[2 * i] != pairs[2 * i] || out[2 * i + 1] != want) wrong.push_back(i);
    if (i < cap) served.push_back(pairs[2 * i + 1]);
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " pairs answered wrongly, the first is pair " << wrong.front();

  auto fetched = r.fetch(served, std::chrono::steady_clock::now() + 120s);
  const auto& targets = fetched[targets_prop];
  ASSERT_TRUE(targets.complete);
  std::vector<xcb_atom_t> listed(targets.data.size() / 4);
  std::memcpy(listed.data(), targets.data.data(), listed.size() * 4);
  EXPECT_NE(std::find(listed.begin(), listed.end(), static_cast<xcb_atom_t>(XCB_ATOM_STRING)), listed.end());
  const auto& utf8 = fetched[utf8_prop];
  EXPECT_TRUE(utf8.complete && utf8.incr_hint == text.size() && utf8.data == text);
  std::size_t bad = 0;
  for (std::size_t i = kOtherPairs; i < cap; ++i) {
    const auto& f = fetched[pairs[2 * i + 1]];
    if (!(f.complete && f.type == XCB_ATOM_STRING && f.incr_hint == latin1.size() && f.data == latin1)) ++bad;
  }
  EXPECT_EQ(bad, 0u) << "STRING pairs without the Latin-1 form of the text";
}

// STRING over INCR is the Latin-1 form of the whole text: one byte per character as the decoder counts
// them (the INCR size told before any byte is sent), whatever sequences lie where the text is cut
// into pieces to convert or to send. Two transfers of one offer side by side get the same bytes.
TEST(ClipboardSelection, StringOverIncrIsTheLatin1FormOfTheText) {
  auto repeated = [](const std::string& unit, std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += unit;
    return s;
  };
  constexpr std::size_t kSize = 3u << 20;
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      // A unit of 29 bytes: the pieces' ends fall at different places within it along the text.
      {"valid and broken sequences", repeated("a\xe2\x82\xac\x80\x80\x80\x80\x80\xf0\x9f\x98\x80\xf0\x9f\x98\xc0\x80"
                                              "\xed\xa0\x80\xf5\xff\xc3\xa9\xd0\xb4\xe2\x80",
                                              kSize)},
      // 5 bytes a unit, and 64 KiB is 1 more than a multiple of 5: pieces of that size end right
      // after a character's first byte.
      {"four-byte characters", repeated("\xf0\x9f\x98\x80x", kSize)},
      {"runs of stray continuation bytes", repeated("\xc3\xa9" + std::string(37, '\x80') + "\xe2\x80\x94", kSize)},
      {"one long run", "caf\xc3\xa9 " + std::string(kSize, '\xbf') + "\xd0\xb4"},
      {"ends inside a sequence", non_ascii_text(kSize) + "\xf0\x9f\x98"},
  };
  ClipboardLimits limits;
  limits.requestor_wait = 60s;
  auto clip = open_clipboard(limits);
  SelectionRequestor r;
  ASSERT_TRUE(clip && r.ok());
  const xcb_atom_t first = r.atom("TALVEX_TEST_FIRST"), second = r.atom("TALVEX_TEST_SECOND");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string latin1 = latin1_of(c.text);
    ASSERT_GT(latin1.size(), limits.chunk_bytes);
    ASSERT_TRUE(clip->set(text_only(c.text), Selection::Clipboard, false));
    for (xcb_atom_t property : {first, second}) {
      r.ask(XCB_ATOM_STRING, property);
      ASSERT_EQ(r.answer(std::chrono::steady_clock::now() + 60s), property);
    }
    auto fetched = r.fetch({first, second}, std::chrono::steady_clock::now() + 60s);
    for (xcb_atom_t property : {first, second}) {
      const auto& f = fetched[property];
      EXPECT_TRUE(f.complete);
      EXPECT_EQ(f.type, static_cast<xcb_atom_t>(XCB_ATOM_STRING));
      EXPECT_EQ(f.incr_hint, latin1.size());
      EXPECT_EQ(f.data.size(), latin1.size());
      EXPECT_TRUE(f.data == latin1);
    }
  }
}

// An owner whose transfer was given up on still writes its next chunk once asked for it. However many
// reads are given up on, none of their owners' writes gets into a later read.
TEST(ClipboardSelection, ATransferGivenUpOnNeverWritesIntoALaterRead) {
  ClipboardLimits limits;
  limits.whole_read_wait = 300ms;
  auto reader = open_clipboard(limits);
  ASSERT_TRUE(reader);
  std::vector<std::unique_ptr<BackgroundProcess>> given_up;  // each keeps its transfer open
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    given_up.push_back(std::make_unique<BackgroundProcess>(
        std::vector<std::string>{(test::binary_dir() / "tests" / "clipboard_owner").string(), "--list", "UTF8_STRING",
                                 "--trickle", "1"},
        "stale "));
    ASSERT_TRUE(wait_until([&] { return given_up.back()->output() == "ready\n"; }));
    ClipboardContent got = reader->read_offered();
    EXPECT_EQ(got, ClipboardContent{}) << describe(got);
    const std::string text = "fresh text " + std::to_string(i);
    ScriptedOwner owner(std::vector<std::string>{"TARGETS", "UTF8_STRING"}, text);
    got = reader->read_offered();
    EXPECT_EQ(got, text_only(text)) << describe(got);
  }
}

TEST(ClipboardSelection, OwnerThatStallsInTheMiddleOfAnIncrTransfer) {
  // An owner that announces an INCR transfer and then never sends a chunk.
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  ASSERT_FALSE(xcb_connection_has_error(c));
  auto atom = [&](const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  };
  xcb_atom_t clipboard = atom("CLIPBOARD"), incr = atom("INCR");
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(c, w, clipboard, XCB_CURRENT_TIME);
  xcb_flush(c);
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    while (!stop) {
      xcb_generic_event_t* ev = xcb_poll_for_event(c);
      if (!ev) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if ((ev->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
        auto* req = reinterpret_cast<xcb_selection_request_event_t*>(ev);
        std::uint32_t size = 1 << 20;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, req->property, incr, 32, 1, &size);
        notify_requestor(c, *req, req->property);
        xcb_flush(c);
      }
      std::free(ev);
    }
  });

  ClipboardLimits limits;
  limits.reply_wait = 300ms;
  auto clip = open_clipboard(limits);
  ASSERT_TRUE(clip);
  auto t = clip->get_text();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().full(), "the selection owner did not answer in time");
  stop = true;
  owner.join();
  xcb_disconnect(c);
}

// The INCR size hint is a lower bound of what the owner sends: a transfer that ends below it is not
// the whole text (a stale owner's closing chunk in our property once ended a read after 16 bytes),
// and a hint past the read limit is refused before any data is asked for. Whatever is lost is logged.
TEST(ClipboardSelection, AnIncrTransferIsKeptOnlyWhole) {
  const std::string text = big_text(10000);  // three chunks of the owner's
  const std::string ended_short =
      "talvex: clipboard not kept (text): the selection owner ended its transfer below the size it announced";
  const std::string too_large = "talvex: clipboard not kept (text): larger than 1 MiB";
  struct Case {
    const char* name;
    std::uint32_t hint;
    bool kept;
    std::string line;  // logged once when the text is lost
  } cases[] = {
      {"hint of the whole size", 10000, true, ""},
      {"hint below the size", 4000, true, ""},
      {"no hint", 0, true, ""},
      {"hint of the read limit", 1u << 20, false, ended_short},
      {"ends one byte below its hint", 10001, false, ended_short},
      {"hint past the read limit", (1u << 20) + 1, false, too_large},
  };
  ClipboardLimits limits;
  limits.max_read_bytes = 1u << 20;
  auto reader = open_clipboard(limits);
  ASSERT_TRUE(reader);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = bad_owner({"--list", "UTF8_STRING", "--incr", std::to_string(c.hint)}, text);
    const std::size_t before_short = test::log_count(ended_short), before_large = test::log_count(too_large);
    ClipboardContent got = reader->read_offered();
    if (c.kept) {
      EXPECT_TRUE(got == text_only(text)) << describe(got).substr(0, 80);
    } else {
      EXPECT_EQ(got, ClipboardContent{}) << describe(got).substr(0, 80);
    }
    EXPECT_EQ(test::log_count(ended_short) - before_short, c.line == ended_short ? 1u : 0u);
    EXPECT_EQ(test::log_count(too_large) - before_large, c.line == too_large ? 1u : 0u);
    // Refused on its word: not one chunk was asked for.
    if (c.line == too_large) {
      EXPECT_EQ(owner->output(), "ready\n");
    }
    // The owner left with a transfer never writes into a later read.
    const std::string later = std::string("after ") + c.name;
    ScriptedOwner fresh(std::vector<std::string>{"TARGETS", "UTF8_STRING"}, later);
    got = reader->read_offered();
    EXPECT_EQ(got, text_only(later)) << describe(got).substr(0, 80);
  }
}

// An owner that answers INCR and then appends to our property from several connections, never
// waiting to be asked, ends the save at its deadline however fast it sends; it goes on flooding the
// window we left, and never the ones of later reads.
TEST(ClipboardSelection, AFloodingOwnerNeverHoldsAReadPastItsDeadline) {
  ClipboardLimits limits;
  limits.whole_read_wait = 1s;
  auto reader = open_clipboard(limits);
  ASSERT_TRUE(reader);
  std::vector<std::unique_ptr<BackgroundProcess>> flooding;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    flooding.push_back(bad_owner({"--list", "UTF8_STRING,text/html", "--flood", "4"}, "flood " + std::to_string(i)));
    // The text's read takes the save's time, and the HTML is not asked for: one line names both.
    const std::string lost = "talvex: clipboard not kept (text+html): not handed over in time";
    const std::size_t before = test::log_count(lost);
    auto saving = std::async(std::launch::async, [&] { return reader->read_offered(); });
    // Generous: only a read that lasts as long as the flood misses it.
    const bool ended = saving.wait_for(60s) == std::future_status::ready;
    const bool still_flooding = flooding.back()->running();
    if (!ended) flooding.clear();  // the flood ends with its owner, and so does the read
    ASSERT_TRUE(ended) << "the read waits on the owner";
    EXPECT_TRUE(still_flooding);
    ClipboardContent got = saving.get();
    EXPECT_EQ(got, ClipboardContent{}) << describe(got).substr(0, 80);
    EXPECT_EQ(test::log_count(lost), before + 1);

    const std::string text = "fresh text " + std::to_string(i);
    ScriptedOwner fresh(std::vector<std::string>{"TARGETS", "UTF8_STRING"}, text);
    got = reader->read_offered();
    EXPECT_EQ(got, text_only(text)) << describe(got).substr(0, 80);
  }
}

// An owner's lists are taken up to their caps: a TARGETS answer longer than any owner needs counts as
// one that does not say what the owner has (only the text is read), and a file list of more paths
// than a list may hold is not kept, is said, and is not asked for again in its other form.
TEST(ClipboardSelection, ListsPastTheirCapsAreNotTaken) {
  auto uri_list = [](std::size_t paths) {
    std::string s;
    for (std::size_t i = 0; i < paths; ++i) s += "file:///f/" + std::to_string(i) + "\r\n";
    return s;
  };
  const std::string text = "the text beside them";
  const std::string too_many = "talvex: clipboard not kept (files): more than " +
                               std::to_string(kMaxFileListPaths) + " files";
  struct Case {
    const char* name;
    std::size_t targets;  // atoms in the TARGETS answer
    std::size_t paths;
    std::optional<std::size_t> kept_paths;
    std::vector<std::string> asked;  // after TARGETS
  } cases[] = {
      {"targets at their cap", 32768, 2, 2, {"text/uri-list", "UTF8_STRING"}},
      {"targets past their cap", 32769, 2, std::nullopt, {"UTF8_STRING"}},
      {"paths past their cap", 4, kMaxFileListPaths + 1, std::nullopt, {"text/uri-list", "UTF8_STRING"}},
  };
  auto reader = open_clipboard();
  ASSERT_TRUE(reader);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> listed = {"TARGETS", "text/uri-list", "x-special/gnome-copied-files", "UTF8_STRING"};
    listed.resize(c.targets, "TARGETS");
    const std::string files = uri_list(c.paths);
    ScriptedOwner owner(listed, text, {{"text/uri-list", files}, {"x-special/gnome-copied-files", "copy\n" + files}});
    const std::size_t before = test::log_count(too_many);
    ClipboardContent got = reader->read_offered();
    EXPECT_EQ(got.text, text);
    EXPECT_EQ(got.files ? std::optional(got.files->size()) : std::nullopt, c.kept_paths);
    EXPECT_EQ(test::log_count(too_many) - before, c.paths > kMaxFileListPaths ? 1u : 0u);
    std::vector<std::string> asked = owner.requested();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), "TARGETS");
    asked.erase(asked.begin());
    EXPECT_EQ(asked, c.asked);
  }
}

// A server that holds back its answer to one of our requests (as one kept busy by other clients
// answers seconds late) ends the read at its deadline, not at the answer; once it answers again, the
// reply given up on is dropped and the next read through the same connection gets exactly its text.
TEST(ClipboardSelection, AReplyTheServerHoldsBackEndsTheReadAtItsDeadline) {
  constexpr std::uint8_t kGetProperty = 20, kGetAtomName = 17;
  const std::string lost_text = "talvex: clipboard not kept (text): not handed over in time";
  struct Case {
    const char* name;
    std::uint8_t opcode;
    int nth;  // the request held: TARGETS, then the INCR announcement, then each chunk, for a save
    std::function<std::string(X11Clipboard&)> read;
    std::string outcome;
    std::size_t lines;  // of lost_text
  } cases[] = {
      {"a chunk of the save's text", kGetProperty, 4,
       [](X11Clipboard& c) { return describe(c.read_offered()); }, describe(ClipboardContent{}), 1},
      {"the announcement of a text", kGetProperty, 1,
       [](X11Clipboard& c) {
         auto t = c.get_text();
         return t ? *t : t.error().full();
       },
       "the selection owner did not answer in time", 0},
      {"the names of the owner's targets", kGetAtomName, 1,
       [](X11Clipboard& c) {
         auto t = c.targets(Selection::Clipboard);
         return t ? std::to_string(t->size()) + " targets" : t.error().full();
       },
       "the selection owner did not answer in time", 0},
  };
  test::XProxy proxy;
  ASSERT_TRUE(proxy.ok());
  ClipboardLimits limits;
  limits.whole_read_wait = 2s;  // the requests before the held one take milliseconds
  auto reader = open_clipboard_on(proxy.display(), limits);
  ASSERT_TRUE(reader);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = bad_owner({"--list", "UTF8_STRING", "--trickle", "1"}, "trickled ");
    const std::size_t before = test::log_count(lost_text);
    proxy.hold_after_request(c.opcode, c.nth);
    auto reading = std::async(std::launch::async, [&] { return c.read(*reader); });
    EXPECT_TRUE(wait_until([&] { return proxy.holding(); })) << "the request was never sent";
    // Generous: the hold lasts until it is released, and only a read that waits for it misses this.
    const bool ended = reading.wait_for(60s) == std::future_status::ready;
    proxy.release();
    ASSERT_TRUE(ended) << "the read waits for the held reply";
    EXPECT_EQ(reading.get(), c.outcome);
    EXPECT_EQ(test::log_count(lost_text) - before, c.lines);

    const std::string text = std::string("after ") + c.name;
    ScriptedOwner fresh(std::vector<std::string>{"TARGETS", "UTF8_STRING"}, text);
    ClipboardContent got = reader->read_offered();
    EXPECT_EQ(got, text_only(text)) << describe(got);
  }
}

// The size an owner announces is only its word: a read makes room as the data comes. Under a limit
// of address space a little above what the program has, an owner announcing 200 MiB and sending
// 10 kB leaves a read that fails, not a program that aborts.
TEST(ClipboardSelection, AnOwnersSizeHintReservesNoMemory) {
  auto owner = bad_owner({"--list", "UTF8_STRING", "--incr", std::to_string(200u << 20)}, big_text(10000));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    try {
      // The reads' room, a serving thread's stack and its allocator arena fit; 200 MiB does not.
      const rlim_t headroom = 160ul << 20;
      std::ifstream status("/proc/self/status");
      rlim_t vm = 0;
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) vm = std::stoul(line.substr(7)) << 10;
      rlimit limit{vm + headroom, vm + headroom};
      if (vm == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
      auto reader = X11Clipboard::open();
      if (!reader) ::_exit(4);
      ClipboardContent got = (*reader)->read_offered();
      code = got.text ? 5 : 0;
    } catch (const std::bad_alloc&) {
      code = 6;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no limit set, 4: no display, 5: the text was kept, 6: out of memory";
}

// Ours means the very offer made from a content kept by the caller: not an equal content, not one
// offered by copy, not PRIMARY, and no longer once a newer offer of ours or another client's copy
// replaced it.
TEST(ClipboardSelection, OwnershipIsOfTheVeryOffer) {
  auto clip = open_clipboard();
  auto reader = open_clipboard();
  ASSERT_TRUE(clip && reader);
  auto offered = std::make_shared<const ClipboardContent>(text_only("mine"));
  auto equal = std::make_shared<const ClipboardContent>(text_only("mine"));
  auto newer = std::make_shared<const ClipboardContent>(text_only("newer"));
  EXPECT_FALSE(clip->owns_clipboard_with(*offered));  // nothing offered yet

  ASSERT_TRUE(clip->set(offered, Selection::Clipboard, false));
  EXPECT_TRUE(clip->owns_clipboard_with(*offered));
  EXPECT_FALSE(clip->owns_clipboard_with(*equal));
  ASSERT_TRUE(clip->set(*equal, Selection::Clipboard, false));
  EXPECT_FALSE(clip->owns_clipboard_with(*offered));
  EXPECT_FALSE(clip->owns_clipboard_with(*equal));  // offered by copy

  ASSERT_TRUE(clip->set(equal, Selection::Primary, false));
  EXPECT_FALSE(clip->owns_clipboard_with(*equal));
  auto since = clip->server_time();
  ASSERT_TRUE(since);
  ASSERT_EQ(clip->set_unless_taken_since(offered, *since), true);
  EXPECT_TRUE(clip->owns_clipboard_with(*offered));
  ASSERT_TRUE(clip->set(newer, Selection::Clipboard, false));
  EXPECT_FALSE(clip->owns_clipboard_with(*offered));
  EXPECT_TRUE(clip->owns_clipboard_with(*newer));

  BackgroundProcess other({"xclip", "-i", "-selection", "clipboard", "-quiet"}, "theirs");
  ASSERT_TRUE(clipboard_shows(*reader, "theirs"));
  EXPECT_FALSE(clip->owns_clipboard_with(*newer));
  // A claim as of a time before their copy is refused and leaves nothing of ours.
  ASSERT_EQ(clip->set_unless_taken_since(newer, *since), false);
  EXPECT_FALSE(clip->owns_clipboard_with(*newer));
  EXPECT_TRUE(other.running());
}

// The question goes to the display server, which may not answer: a stopped server costs the wait
// for one reply, and the answer is that nobody could tell; the moment the offer took the clipboard is
// known all the same.
TEST(ClipboardSelection, OwnershipQueryGivesUpOnAStoppedServer) {
  ClipboardLimits limits;
  limits.reply_wait = 200ms;
  auto clip = open_clipboard(limits);
  ASSERT_TRUE(clip);
  auto offered = std::make_shared<const ClipboardContent>(text_only("mine"));
  ASSERT_TRUE(clip->set(offered, Selection::Clipboard, false));
  const OfferOwnership owned = clip->owns_clipboard_with(*offered);
  ASSERT_TRUE(owned);
  EXPECT_NE(owned.since.value, 0u);

  auto asked = while_server_stopped([&] { return clip->owns_clipboard_with(*offered); });
  ASSERT_TRUE(asked) << "the query waits on the server";
  const OfferOwnership& unknown = *asked;
  EXPECT_EQ(unknown.state, Ownership::Unknown);
  EXPECT_EQ(unknown.since, owned.since);
  EXPECT_EQ(unknown.why, "the X server did not answer in time");
  // The reply given up on is never taken for a later one.
  EXPECT_TRUE(clip->owns_clipboard_with(*offered));
}

// An image offered under another type than PNG needs that type's atom from the server: a stopped
// server costs the wait for that one reply, and the offer fails instead of waiting with it.
TEST(ClipboardSelection, OfferOfAnotherImageTypeGivesUpOnAStoppedServer) {
  ClipboardLimits limits;
  limits.reply_wait = 200ms;
  auto clip = open_clipboard(limits);
  ASSERT_TRUE(clip);
  ClipboardContent jpeg;
  jpeg.image = ClipboardImage{0, 0, "\xff\xd8 not much of a JPEG", "image/x-talvex-test"};

  auto offered = while_server_stopped([&] { return clip->set(jpeg, Selection::Clipboard, false); });
  ASSERT_TRUE(offered) << "the offer waits on the server";
  const auto& r = *offered;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "the X server did not answer in time");
  // With the server back, the same offer is made.
  ASSERT_TRUE(clip->set(jpeg, Selection::Clipboard, false));
  EXPECT_TRUE(run_process({"xclip", "-o", "-selection", "clipboard", "-t", "image/x-talvex-test"}).out ==
              jpeg.image->bytes);
}

// The ownership question reads the serving connection from another thread: a request of another
// client that it takes off the socket meanwhile is still answered, though the serving thread sleeps
// on a socket with nothing new to read.
TEST(ClipboardSelection, RequestsAreAnsweredWhileOwnershipIsAsked) {
  auto clip = open_clipboard();
  ASSERT_TRUE(clip);
  auto offered = std::make_shared<const ClipboardContent>(text_only("asked about"));
  ASSERT_TRUE(clip->set(offered, Selection::Clipboard, false));
  test::SelectionRequestor r;
  ASSERT_TRUE(r.ok());
  const xcb_atom_t targets = r.atom("TARGETS"), property = r.atom("TALVEX_TEST_TARGETS");
  for (int i = 0; i < 300; ++i) {
    std::atomic<bool> go{false};
    auto asking = std::async(std::launch::async, [&] {
      while (!go) {
      }
      return clip->owns_clipboard_with(*offered);
    });
    go = true;
    r.ask(targets, property);
    ASSERT_TRUE(asking.get()) << i;
    ASSERT_EQ(r.answer(std::chrono::steady_clock::now() + 30s), property) << "request " << i << " was never answered";
    r.take(property);
  }
}
