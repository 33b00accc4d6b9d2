/*
 * Runs paste_once against a fake clipboard, key simulator and clock, then checks what was offered,
 * which keys were sent, how long it slept and what is left in held and ctx. A successful paste
 * offers the dictated text, sends the chord, waits, and puts the earlier content back unless
 * something else was copied meanwhile. The fake clipboard counts ticks like a server clock, so a
 * late claim can be refused. The fake clock does not block; its sleep hook is where tests let
 * another application copy in the middle of a paste.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "core/log/applog.h"
#include "core/paste/paste_flags.h"
#include "core/paste/paste_once.h"
#include "tests/support/log_lines.h"

using namespace talvex;
using namespace std::chrono_literals;

namespace {

// A clipboard that behaves like a selection owned by whoever set it last, with a server clock: a
// claim as of a moment before the selection's last change is refused.
class FakeClipboard : public ClipboardPort {
 public:
  // Tests may assign these directly to set up content, which leaves ticks, last_change and owned
  // as they were: reads see the change, the ownership and time checks do not. Use copied_elsewhere
  // when those must notice it too.
  ClipboardContent clipboard, primary;
  std::vector<std::string> sets;  // "clipboard:<kinds>" per successful set
  std::vector<std::string> clipboard_texts;  // the text of each CLIPBOARD offer
  std::shared_ptr<const ClipboardContent> shared_offer;  // the content last put back without a copy
  std::shared_ptr<const ClipboardContent> owned;  // the content of our CLIPBOARD offer, while it is ours
  bool fail_set = false, fail_reads = false, fail_time = false, fail_restore = false;
  // ticks grows on each set, server-time request and foreign copy; last_change is the time of the
  // last CLIPBOARD change. Example: our set is 1, server_time gives 2, a foreign copy is 3, and a
  // claim as of 2 is refused because 2 < 3.
  std::uint32_t ticks = 0, last_change = 0;
  std::function<void()> after_get_text;  // runs once, right after the next text read

  Result<std::vector<std::string>> get_file_list() override {
    if (fail_reads || !clipboard.files) return fail("no file list");
    return *clipboard.files;
  }
  Result<ClipboardImage> get_image() override {
    if (fail_reads || !clipboard.image) return fail("no image");
    return *clipboard.image;
  }
  Result<std::string> get_text() override {
    Result<std::string> r = fail("no text");
    if (!fail_reads && clipboard.text) r = *clipboard.text;
    // The result is taken before the hook runs, so the caller gets the old text although the
    // clipboard has already changed. The exchange empties the hook first, so a read made inside it
    // cannot run it again.
    if (auto hook = std::exchange(after_get_text, nullptr)) hook();
    return r;
  }
  Result<std::string> get_html() override {
    if (fail_reads || !clipboard.html) return fail("no html");
    return *clipboard.html;
  }
  Result<void> set(const ClipboardContent& offer, Selection sel, bool wait) override {
    EXPECT_FALSE(wait);
    if (fail_set) return fail("cannot own the selection");
    take(offer, sel, ++ticks);
    return {};
  }
  Result<void> set(std::shared_ptr<const ClipboardContent> offer, Selection sel, bool wait) override {
    auto r = set(*offer, sel, wait);
    // The call above goes through take, which resets owned, so ownership has to be recorded after
    // it. A PRIMARY offer leaves owned alone.
    if (r && sel == Selection::Clipboard) owned = std::move(offer);
    return r;
  }
  OfferOwnership owns_clipboard_with(const ClipboardContent& offered) override {
    // Compares addresses, not contents: an equal text copied by another application is not ours.
    if (owned.get() != &offered) return {};
    return {Ownership::Ours, SelectionTime{last_change}, ""};
  }
  void wait_until_replaced(const ClipboardContent&) override {}
  ClipboardContent read_offered() override { return fail_reads ? ClipboardContent{} : clipboard; }
  Result<SelectionTime> server_time() override {
    if (fail_time) return fail("X connection lost");
    // Uses up a tick, so this time is later than every change so far and earlier than any set or
    // foreign copy that follows.
    return SelectionTime{++ticks};
  }
  Result<bool> set_unless_taken_since(const ClipboardContent& offer, SelectionTime since) override {
    if (fail_restore) return fail("cannot own the selection");
    // An equal time is accepted. A refusal is a false value, not an error, so callers must test
    // both the result and the value inside it.
    if (since.value < last_change) return false;
    take(offer, Selection::Clipboard, since.value);
    return true;
  }
  Result<bool> set_unless_taken_since(std::shared_ptr<const ClipboardContent> offer, SelectionTime since) override {
    auto r = set_unless_taken_since(*offer, since);
    if (r && *r) shared_offer = owned = std::move(offer);
    return r;
  }

  // Another application copies.
  void copied_elsewhere(ClipboardContent c) {
    clipboard = std::move(c);
    owned.reset();
    last_change = ++ticks;
  }

 private:
  void take(const ClipboardContent& offer, Selection sel, std::uint32_t at) {
    (sel == Selection::Clipboard ? clipboard : primary) = offer;
    if (sel == Selection::Clipboard) {
      owned.reset();
      clipboard_texts.push_back(offer.text.value_or("(none)"));
      last_change = at;
    }
    sets.push_back(std::string(sel == Selection::Clipboard ? "clipboard:" : "primary:") + clipboard_kinds(offer));
  }
};

class FakeSimulator : public InputSimulatorPort {
 public:
  std::vector<std::string> ops;
  std::string fail_op;  // e.g. "press Shift"
  bool simulating_seen = true;

  Result<void> press(SimKey k) override { return op("press", k); }
  Result<void> release(SimKey k) override { return op("release", k); }
  Result<void> click(SimKey k) override { return op("click", k); }

 private:
  Result<void> op(const char* what, SimKey k) {
    static const char* names[] = {"Control", "Shift", "V", "Insert"};
    // The array is indexed by the enum's value, so it must follow the order of SimKey. The
    // operation is recorded before it can fail, which is why the expected lists include the
    // failing key.
    std::string s = std::string(what) + " " + names[static_cast<int>(k)];
    ops.push_back(s);
    // Once an operation runs with the flag down this stays false, so one check at the end covers
    // the whole chord.
    simulating_seen = simulating_seen && simulating_flag().load();
    if (s == fail_op) return fail("BadValue for " + s);
    return {};
  }
};

// Time moves only when sleep_for is called or a test shifts offset. Starting at ten hours leaves
// room to move the clock back an hour and stay above zero.
class StepClock : public Clock {
 public:
  std::vector<long> sleeps_ms;
  std::function<void(long)> on_sleep;
  Instant now() const override { return Instant(std::chrono::hours(10)) + offset; }
  void sleep_for(std::chrono::nanoseconds d) override {
    offset += d;
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    sleeps_ms.push_back(ms);
    // Runs after offset has moved, so a hook acts at the end of the wait. The tests recognise the
    // wait before the put-back by its 520 ms.
    if (on_sleep) on_sleep(ms);
  }
  WallTime wall_now() const override { return WallTime(); }
  std::chrono::nanoseconds offset{0};
};

struct PasteFixture : ::testing::Test {
  FakeClipboard clip;
  FakeSimulator sim;
  StepClock clock;
  std::optional<std::uint32_t> window = 0x400001;
  std::vector<std::string> names = {"gedit", "Gedit"};
  // The lambdas read the fixture's fields when called, so assigning window or names between two
  // pastes changes what the next one sees.
  PasteEnv env{[this] { return window; }, [this] { return names; }, clock};
  std::shared_ptr<const ClipboardContent> held;
  PasteContext ctx;

  void SetUp() override {
    // Both flags outlive a test, and a successful paste clears this one, so each test has to set
    // them again. While it is set, the next paste gets no leading space.
    user_acted_flag().store(true);
    simulating_flag().store(false);
  }
  // A null argument means the fixture's own fake, so tests of an absent port must call paste_once
  // directly. held and ctx carry over between calls, which the leading-space rule depends on.
  PasteOutcome paste(std::string_view text, ClipboardPort* c = nullptr, InputSimulatorPort* s = nullptr) {
    return paste_once(c ? c : &clip, s ? s : &sim, text, held, ctx, env);
  }
  static bool logged(const std::string& line) { return test::log_has(line); }
  std::optional<ClipboardContent> held_content() const { return held ? std::optional(*held) : std::nullopt; }
};

}  // namespace

TEST_F(PasteFixture, ChordKeysInOrderPerWindowClass) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> ops;
    std::vector<std::string> sets;
  } cases[] = {
      {{"gedit"}, {"press Control", "click V", "release Control"}, {"clipboard:text"}},
      {{"Alacritty"},
       {"press Control", "press Shift", "click V", "release Shift", "release Control"},
       {"clipboard:text"}},
      {{"xterm-256color"}, {"press Shift", "click Insert", "release Shift"}, {"primary:text", "clipboard:text"}},
      {{}, {"press Control", "click V", "release Control"}, {"clipboard:text"}},
  };
  for (const auto& c : cases) {
    FakeClipboard fresh;
    FakeSimulator keys;
    names = c.names;
    ctx = {};
    ASSERT_TRUE(paste("hello", &fresh, &keys));
    EXPECT_EQ(keys.ops, c.ops);
    EXPECT_EQ(fresh.sets, c.sets);
    EXPECT_TRUE(keys.simulating_seen);
    EXPECT_FALSE(simulating_flag().load());
    // Two sets mean Shift+Insert, which xterm-like windows paste from PRIMARY, so the text must be
    // there as well as on CLIPBOARD.
    if (c.sets.size() == 2) {
      EXPECT_EQ(fresh.primary.text, "hello");
    }
  }
  // The clock is shared by the four cases while clipboard and keys are new each time, hence the
  // same three waits four times over.
  EXPECT_EQ(clock.sleeps_ms, (std::vector<long>{40, 80, 520, 40, 80, 520, 40, 80, 520, 40, 80, 520}));
  EXPECT_TRUE(logged("talvex: paste chord ShiftInsert"));
  EXPECT_TRUE(logged("talvex: paste chord CtrlShiftV"));
}

TEST_F(PasteFixture, KeyFailures) {
  struct Case {
    PasteKeys keys;
    std::string fail_op;
    std::vector<std::string> ops;
  } cases[] = {
      // A modifier that failed to go down ends the chord: nothing clicked, nothing released.
      {PasteKeys::CtrlShiftV, "press Shift", {"press Control", "press Shift"}},
      // A failed click still releases the modifiers.
      {PasteKeys::CtrlV, "click V", {"press Control", "click V", "release Control"}},
      // The first failed release stops the releases.
      {PasteKeys::CtrlShiftV, "release Shift", {"press Control", "press Shift", "click V", "release Shift"}},
  };
  for (const auto& c : cases) {
    FakeSimulator keys;
    keys.fail_op = c.fail_op;
    names = c.keys == PasteKeys::CtrlV ? std::vector<std::string>{"gedit"} : std::vector<std::string>{"kitty"};
    clip.clipboard = ClipboardContent{"before", {}, {}, {}};
    ctx = {};
    auto r = paste("words", nullptr, &keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (PasteError{"paste:input", "input simulation: BadValue for " + c.fail_op}));
    EXPECT_EQ(keys.ops, c.ops);
    EXPECT_FALSE(simulating_flag().load());
    // Not put back: the dictated text stays where the user can paste it by hand.
    EXPECT_EQ(clip.clipboard.text, "words");
    EXPECT_EQ(held_content(), (ClipboardContent{"words", {}, {}, {}}));
    EXPECT_EQ(ctx, PasteContext{});
    EXPECT_TRUE(user_acted_flag().load());
  }
}

TEST_F(PasteFixture, MissingFacilities) {
  auto r = paste_once(nullptr, &sim, "x", held, ctx, env);
  EXPECT_EQ(r.error(), (PasteError{"paste:clipboard", "clipboard: unavailable"}));
  EXPECT_TRUE(clock.sleeps_ms.empty());

  clip.clipboard = ClipboardContent{"before", {}, {}, {}};
  // Without a simulator the text is still offered and all three waits pass before the error is
  // returned; the text then stays in place of the earlier content.
  r = paste_once(&clip, nullptr, "x", held, ctx, env);
  EXPECT_EQ(r.error(), (PasteError{"paste:input", "input simulation: unavailable"}));
  EXPECT_EQ(clip.clipboard.text, "x");
  EXPECT_EQ(clock.sleeps_ms, (std::vector<long>{40, 80, 520}));

  // When the offer itself fails, no key is sent and held keeps the last offer that worked, the "x"
  // from above.
  clip.fail_set = true;
  r = paste("y");
  EXPECT_EQ(r.error(), (PasteError{"paste:clipboard", "clipboard: cannot own the selection"}));
  EXPECT_EQ(held_content(), (ClipboardContent{"x", {}, {}, {}}));  // unchanged by the failed set
  EXPECT_EQ(sim.ops, std::vector<std::string>{});
}

TEST_F(PasteFixture, PutsSavedContentBack) {
  clip.clipboard = ClipboardContent{"plain", "<b>rich</b>", {}, {}};
  ASSERT_TRUE(paste("dictated"));
  EXPECT_EQ(clip.clipboard, (ClipboardContent{"plain", "<b>rich</b>", {}, {}}));
  EXPECT_EQ(held_content(), clip.clipboard);
  // What is held is the offered content itself: a large copied text is kept once, not twice.
  EXPECT_EQ(held, clip.shared_offer);
  EXPECT_TRUE(logged("talvex: clipboard restored (text+html)"));
  EXPECT_FALSE(user_acted_flag().load());
}

TEST_F(PasteFixture, HeldContentIsWhatIsOffered) {
  // A file list beside a text is put back alone; the worker must not claim to hold the text.
  clip.clipboard = ClipboardContent{"name.txt", {}, {}, std::vector<std::string>{"/tmp/name.txt"}};
  ASSERT_TRUE(paste("dictated"));
  EXPECT_EQ(clip.clipboard, (ClipboardContent{{}, {}, {}, std::vector<std::string>{"/tmp/name.txt"}}));
  EXPECT_EQ(held_content(), clip.clipboard);
  EXPECT_EQ(held, clip.shared_offer);
  // The log names the kinds that were saved, although only the files were offered.
  EXPECT_TRUE(logged("talvex: clipboard restored (text+files)"));
}

TEST_F(PasteFixture, LeavesClipboardAloneWhenNothingToRestoreOrTakenMeanwhile) {
  // Empty before: the text stays.
  ASSERT_TRUE(paste("first"));
  EXPECT_EQ(clip.clipboard.text, "first");
  EXPECT_EQ(clip.sets.size(), 1u);

  // Another application copies during the wait before the put-back.
  clip.clipboard = ClipboardContent{"old", {}, {}, {}};
  // The direct assignment below leaves owned and last_change untouched, so here it is the
  // comparison of the text that must notice the copy.
  clock.on_sleep = [&](long ms) {
    if (ms == 520) clip.clipboard = ClipboardContent{"copied meanwhile", {}, {}, {}};
  };
  clip.sets.clear();
  user_acted_flag().store(true);
  ASSERT_TRUE(paste("second"));
  EXPECT_EQ(clip.clipboard.text, "copied meanwhile");
  EXPECT_EQ(clip.sets, std::vector<std::string>{"clipboard:text"});
  EXPECT_EQ(held_content(), (ClipboardContent{"second", {}, {}, {}}));
}

TEST_F(PasteFixture, CopyBetweenTheCheckAndThePutBackIsKept) {
  clip.clipboard = ClipboardContent{"old", "<b>old</b>", {}, {}};
  // The check still finds the pasted text; the user copies right after it.
  clock.on_sleep = [&](long ms) {
    // Installed only at the last wait, so the reads that save the old content do not trigger it.
    // The claim's time must be taken before the check's read: a server time asked for after the
    // hook would be later than the copy, and the claim would overwrite it.
    if (ms == 520) clip.after_get_text = [&] { clip.copied_elsewhere(ClipboardContent{"theirs", {}, {}, {}}); };
  };
  // Counted as a difference because another test may already have logged the same line.
  const auto restored_before = test::log_count("talvex: clipboard restored (text+html)");
  ASSERT_TRUE(paste("dictated"));
  EXPECT_EQ(clip.clipboard, (ClipboardContent{"theirs", {}, {}, {}}));
  EXPECT_EQ(clip.sets, std::vector<std::string>{"clipboard:text"});
  EXPECT_EQ(held_content(), (ClipboardContent{"dictated", {}, {}, {}}));
  EXPECT_EQ(test::log_count("talvex: clipboard restored (text+html)"), restored_before);
}

// The check's read can fail with the pasted text still ours: the put-back goes ahead over our own
// offer of it, and is dropped, with a line, once anything else took the clipboard.
TEST_F(PasteFixture, CheckReadFailure) {
  struct Case {
    const char* name;
    std::optional<ClipboardContent> copied;  // what another application copied during the wait
  } cases[] = {
      {"still ours", std::nullopt},
      {"an image copied meanwhile", ClipboardContent{{}, {}, ClipboardImage{1, 1, "png"}, {}}},
      {"an equal text copied meanwhile", ClipboardContent{"dictated", {}, {}, {}}},
  };
  const std::string dropped = "talvex: clipboard not restored (text+html): no text";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClipboard fresh;
    fresh.clipboard = ClipboardContent{"old", "<b>old</b>", {}, {}};
    // Reads fail only from the last wait on, when the old content is already saved. With the text
    // unreadable, ownership of the exact offer decides, so the third case is dropped despite its
    // equal text.
    clock.on_sleep = [&](long ms) {
      if (ms != 520) return;
      if (c.copied) fresh.copied_elsewhere(*c.copied);
      fresh.fail_reads = true;
    };
    held.reset();
    ctx = {};
    const auto restored_before = test::log_count("talvex: clipboard restored (text+html)");
    const auto dropped_before = test::log_count(dropped);
    ASSERT_TRUE(paste("dictated", &fresh));
    if (!c.copied) {
      EXPECT_EQ(fresh.clipboard, (ClipboardContent{"old", "<b>old</b>", {}, {}}));
      EXPECT_EQ(held, fresh.shared_offer);
      EXPECT_EQ(test::log_count("talvex: clipboard restored (text+html)"), restored_before + 1);
      EXPECT_EQ(test::log_count(dropped), dropped_before);
    } else {
      EXPECT_EQ(fresh.clipboard, *c.copied);
      EXPECT_EQ(held_content(), (ClipboardContent{"dictated", {}, {}, {}}));
      EXPECT_EQ(test::log_count("talvex: clipboard restored (text+html)"), restored_before);
      EXPECT_EQ(test::log_count(dropped), dropped_before + 1);
    }
  }
}

// A put-back that cannot get a time or is rejected with an error makes the whole paste fail, and
// the dictated text stays both on the clipboard and in held.
TEST_F(PasteFixture, FailedPutBack) {
  struct Case {
    const char* name;
    bool fail_time, fail_restore;
    std::string msg;
  } cases[] = {
      {"no server time", true, false, "clipboard: X connection lost"},
      {"claim failed", false, true, "clipboard: cannot own the selection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClipboard fresh;
    fresh.clipboard = ClipboardContent{"old", {}, {}, {}};
    fresh.fail_time = c.fail_time;
    fresh.fail_restore = c.fail_restore;
    held.reset();
    ctx = {};
    auto r = paste("dictated", &fresh);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (PasteError{"paste:clipboard", c.msg}));
    EXPECT_EQ(fresh.clipboard.text, "dictated");
    EXPECT_EQ(held_content(), (ClipboardContent{"dictated", {}, {}, {}}));
  }
}

TEST_F(PasteFixture, UnreadableKindsAreNotSaved) {
  clip.clipboard = ClipboardContent{"", "", {}, std::vector<std::string>{}};
  ASSERT_TRUE(paste("x"));
  // An empty text counts, an empty HTML and an empty file list do not.
  EXPECT_EQ(clip.clipboard, (ClipboardContent{"", {}, {}, {}}));
}

TEST_F(PasteFixture, LeadingSpaceBetweenDictations) {
  // The limit runs from pasted_at to the start of the second paste. The first paste sleeps another
  // 520 ms after pasted_at, so adding 300 s - 520 ms gives exactly 300 s, which still counts;
  // adding 301 s gives 301.52 s, which does not.
  struct Case {
    const char* name;
    std::function<void()> between;
    std::string first, second;
    bool spaced;
  } cases[] = {
      {"same window, nothing between", [] {}, "Hello.", "Next", true},
      {"user typed", [] { user_acted_flag().store(true); }, "Hello.", "Next", false},
      {"other window", [this] { window = 0x500001; }, "Hello.", "Next", false},
      {"no window", [this] { window.reset(); }, "Hello.", "Next", false},
      {"exactly 300 s", [this] { clock.offset += 300s - 520ms; }, "a", "b", true},
      {"over 300 s", [this] { clock.offset += 301s; }, "a", "b", false},
      {"clock went back", [this] { clock.offset -= 1h; }, "a", "b", true},
      {"first ended in space", [] {}, "Hello. ", "Next", false},
      {"first ended in no-break space", [] {}, "Hello.\u00a0", "Next", false},
      {"second starts with comma", [] {}, "Hello", ", next", false},
      {"second starts with ellipsis", [] {}, "Hello", "\u2026next", false},
      {"second starts with space", [] {}, "Hello", " next", false},
      {"second starts with bracket", [] {}, "Hello", "(next)", true},
      {"second empty", [] {}, "Hello", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClipboard fresh;
    window = 0x400001;
    ctx = {};
    user_acted_flag().store(true);
    ASSERT_TRUE(paste(c.first, &fresh));  // the first paste after the user acted is never spaced
    c.between();
    ASSERT_TRUE(paste(c.second, &fresh));
    // The second paste finds the first text on the clipboard and may put it back as a third offer,
    // so only the first two entries are fixed.
    ASSERT_GE(fresh.clipboard_texts.size(), 2u);
    EXPECT_EQ(fresh.clipboard_texts[0], c.first);
    EXPECT_EQ(fresh.clipboard_texts[1], c.spaced ? " " + c.second : c.second);
  }
}

TEST_F(PasteFixture, ContextAfterPastes) {
  ASSERT_TRUE(paste("one "));
  EXPECT_EQ(ctx.window, 0x400001u);
  EXPECT_TRUE(ctx.ended_with_space);
  // Taken after the 40 ms and 80 ms waits but before the 520 ms one.
  EXPECT_EQ(ctx.pasted_at, Instant(10h) + 40ms + 80ms);
  window.reset();
  // Without a window the context is cleared, not kept from the paste before.
  ASSERT_TRUE(paste("two"));
  EXPECT_EQ(ctx, PasteContext{});
  // A failed paste leaves the context as it was.
  window = 7;
  ASSERT_TRUE(paste("three"));
  PasteContext before = ctx;
  sim.fail_op = "click V";
  ASSERT_FALSE(paste("four"));
  EXPECT_EQ(ctx, before);
}
