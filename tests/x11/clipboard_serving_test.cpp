// Serving our clipboard offers to other clients: what requestors can make the serving side keep, and
// how it answers the forms of request that requestors send.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/x11/x11_selection.h"
#include "tests/support/selection_requestor.h"
#include "tests/support/test_util.h"

using namespace talvex;
using namespace std::chrono_literals;
using test::SelectionRequestor;
using test::wait_until;

namespace {

// A text of `n` bytes that names its offer on every line, so data of another offer shows.
std::shared_ptr<const ClipboardContent> numbered_text(int offer, std::size_t n) {
  std::string s;
  s.reserve(n + 64);
  for (std::size_t i = 0; s.size() < n; ++i) s += "offer " + std::to_string(offer) + " line " + std::to_string(i) + "\n";
  s.resize(n);
  ClipboardContent c;
  c.text = std::move(s);
  return std::make_shared<const ClipboardContent>(std::move(c));
}

std::chrono::steady_clock::time_point in(std::chrono::seconds s) { return std::chrono::steady_clock::now() + s; }

// One requestor's INCR transfer of UTF8_STRING, fetched a chunk at a time when the test says.
class SlowTransfer {
 public:
  explicit SlowTransfer(SelectionRequestor& r) : r_(r), property_(r.atom("TALVEX_TEST_SLOW")) {}

  // Asks the current offer and takes the INCR answer, which asks for the first chunk.
  bool start() {
    r_.ask(r_.atom("UTF8_STRING"), property_);
    if (r_.answer(in(60s)) != property_) return false;
    return r_.take(property_).type == r_.atom("INCR");
  }
  // Takes the chunk written since the last one, which asks for the next; false when none is there.
  bool step() {
    if (complete_) return false;
    auto v = r_.take(property_);
    if (v.type == XCB_NONE) return false;
    complete_ = v.data.empty();
    data_ += v.data;
    return true;
  }
  // Fetches every chunk as soon as it comes; true once the closing empty chunk came.
  bool finish() {
    return wait_until(
        [&] {
          while (step()) {
          }
          return complete_;
        },
        60s);
  }
  bool complete() const { return complete_; }
  const std::string& data() const { return data_; }

 private:
  SelectionRequestor& r_;
  xcb_atom_t property_;
  std::string data_;
  bool complete_ = false;
};

}  // namespace

// Each dictation replaces our offer twice. A transfer of the offer just replaced still finishes (a
// paste target fetching the dictated text after the put-back), but requestors that keep transfers
// of older offers open never keep those offers' data alive: only the newest replaced offer's
// transfers go on.
TEST(ClipboardServing, OnlyTheNewestReplacedOfferIsKeptByItsTransfers) {
  ClipboardLimits limits;
  limits.chunk_bytes = 4096;
  limits.requestor_wait = 120s;  // the transfers here never stall
  auto clip = X11Clipboard::open(limits);
  ASSERT_TRUE(clip) << clip.error().full();
  SelectionRequestor finishing, idle, later;
  ASSERT_TRUE(finishing.ok() && idle.ok() && later.ok());
  constexpr std::size_t kSize = 64 << 10;  // 16 chunks

  auto first = numbered_text(1, kSize), second = numbered_text(2, kSize);
  const std::string first_text = *first->text, second_text = *second->text;
  std::weak_ptr<const ClipboardContent> first_kept = first, second_kept = second;

  ASSERT_TRUE((*clip)->set(std::move(first), Selection::Clipboard, false));
  SlowTransfer of_first(finishing), idle_on_first(idle);
  ASSERT_TRUE(of_first.start() && idle_on_first.start());

  ASSERT_TRUE((*clip)->set(std::move(second), Selection::Clipboard, false));
  ASSERT_TRUE(of_first.finish());
  EXPECT_TRUE(of_first.data() == first_text) << "the replaced offer's transfer got other data";
  SlowTransfer of_second(later);
  ASSERT_TRUE(of_second.start());

  ASSERT_TRUE((*clip)->set(numbered_text(3, kSize), Selection::Clipboard, false));
  EXPECT_TRUE(wait_until([&] { return first_kept.expired(); }))
      << "an idle transfer keeps an offer replaced twice";
  ASSERT_TRUE(of_second.finish());
  EXPECT_TRUE(of_second.data() == second_text);
  EXPECT_TRUE(wait_until([&] { return second_kept.expired(); })) << "a finished transfer keeps its offer";
}

// An offer replaced before anyone asked for it is still the newest replaced one: once it is replaced
// in turn, the transfers of the offer before it end, as they would had someone fetched it.
TEST(ClipboardServing, AnOfferReplacedUnaskedStillEndsTheTransfersOfTheOneBefore) {
  ClipboardLimits limits;
  limits.chunk_bytes = 4096;
  limits.requestor_wait = 120s;  // only the replacements end the transfer
  auto clip = X11Clipboard::open(limits);
  ASSERT_TRUE(clip) << clip.error().full();
  SelectionRequestor idle;
  ASSERT_TRUE(idle.ok());
  constexpr std::size_t kSize = 64 << 10;

  auto first = numbered_text(1, kSize);
  std::weak_ptr<const ClipboardContent> first_kept = first;
  ASSERT_TRUE((*clip)->set(std::move(first), Selection::Clipboard, false));
  SlowTransfer idle_on_first(idle);
  ASSERT_TRUE(idle_on_first.start());
  ASSERT_TRUE((*clip)->set(numbered_text(2, kSize), Selection::Clipboard, false));
  ASSERT_TRUE((*clip)->set(numbered_text(3, kSize), Selection::Clipboard, false));
  EXPECT_TRUE(wait_until([&] { return first_kept.expired(); })) << "an offer replaced twice is kept by its transfer";
}

// A requestor that fetches steadily, each chunk well within the per-chunk wait, keeps a replaced
// offer for that wait at most, counted from the replacement, while a transfer of the current offer
// at the same pace goes on for as long as it takes.
TEST(ClipboardServing, AReplacedOffersTransfersEndAfterTheWaitHoweverSteadily) {
  ClipboardLimits limits;
  limits.chunk_bytes = 4096;
  limits.requestor_wait = 5s;
  auto clip = X11Clipboard::open(limits);
  ASSERT_TRUE(clip) << clip.error().full();
  SelectionRequestor on_replaced, on_current;
  ASSERT_TRUE(on_replaced.ok() && on_current.ok());

  auto replaced = numbered_text(1, 1 << 20);  // 256 chunks: more than a minute at the pace below
  std::weak_ptr<const ClipboardContent> replaced_kept = replaced;
  ASSERT_TRUE((*clip)->set(std::move(replaced), Selection::Clipboard, false));
  SlowTransfer of_replaced(on_replaced);
  ASSERT_TRUE(of_replaced.start());

  auto current = numbered_text(2, 80 << 10);  // 20 chunks: well past the wait as a whole at that pace
  const std::string current_text = *current->text;
  ASSERT_TRUE((*clip)->set(std::move(current), Selection::Clipboard, false));
  SlowTransfer of_current(on_current);
  ASSERT_TRUE(of_current.start());

  // Both requestors take one chunk every 400 ms, far within the per-chunk wait.
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + 60s;
  while (!(of_current.complete() && replaced_kept.expired()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(400ms);
    of_replaced.step();
    of_current.step();
  }
  EXPECT_TRUE(replaced_kept.expired()) << "a steady requestor kept the replaced offer";
  EXPECT_FALSE(of_replaced.complete());
  EXPECT_TRUE(of_current.complete()) << "the current offer's transfer was dropped";
  EXPECT_GT(std::chrono::steady_clock::now() - started, limits.requestor_wait);
  EXPECT_TRUE(of_current.data() == current_text);
}

// The pair list of a MULTIPLE request is typed ATOM_PAIR, and ATOM by some requestors: either is
// converted pair by pair and answered in the type it came in. Any other form is refused, never
// answered as an empty success.
TEST(ClipboardServing, MultipleListIsConvertedInEitherAtomTypeAndOtherFormsAreRefused) {
  auto clip = X11Clipboard::open();
  ASSERT_TRUE(clip) << clip.error().full();
  ClipboardContent hello;
  hello.text = "hello";
  ASSERT_TRUE((*clip)->set(hello, Selection::Clipboard, false));
  SelectionRequestor r;
  ASSERT_TRUE(r.ok());
  const xcb_atom_t list = r.atom("TALVEX_TEST_PAIRS"), text_prop = r.atom("TALVEX_TEST_TEXT"),
                   image_prop = r.atom("TALVEX_TEST_IMAGE");
  const std::vector<xcb_atom_t> pairs = {r.atom("UTF8_STRING"), text_prop, r.atom("image/png"), image_prop};
  struct Case {
    const char* name;
    xcb_atom_t type;
    std::uint8_t format;
    bool converted;
  } cases[] = {
      {"ATOM_PAIR", r.atom("ATOM_PAIR"), 32, true},
      {"ATOM", XCB_ATOM_ATOM, 32, true},
      {"ATOM_PAIR of 16 bits", r.atom("ATOM_PAIR"), 16, false},
      {"INTEGER", XCB_ATOM_INTEGER, 32, false},
      {"no list", XCB_NONE, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.take(text_prop);
    if (c.type != XCB_NONE) {
      const auto items = static_cast<std::uint32_t>(pairs.size() * 32 / c.format);
      r.put(list, c.type, c.format, pairs.data(), items);
    } else {
      r.take(list);
    }
    r.ask(r.atom("MULTIPLE"), list);
    const auto answer = r.answer(in(30s));
    ASSERT_TRUE(answer);
    if (!c.converted) {
      EXPECT_EQ(*answer, static_cast<xcb_atom_t>(XCB_NONE));
      EXPECT_EQ(r.take(text_prop).type, static_cast<xcb_atom_t>(XCB_NONE));
      continue;
    }
    ASSERT_EQ(*answer, list);
    const auto answered = r.read(list, c.type);
    ASSERT_EQ(answered.data.size(), pairs.size() * 4);
    std::vector<xcb_atom_t> out(pairs.size());
    std::memcpy(out.data(), answered.data.data(), answered.data.size());
    EXPECT_EQ(out[0], pairs[0]);
    EXPECT_EQ(out[1], text_prop);
    EXPECT_EQ(out[3], static_cast<xcb_atom_t>(XCB_NONE));  // no image offered
    EXPECT_EQ(r.take(text_prop).data, "hello");
  }
}
