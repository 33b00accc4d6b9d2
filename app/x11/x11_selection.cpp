#include "app/x11/x11_selection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/paste/png_image.h"
#include "app/x11/selection_notify.h"
#include "core/log/applog.h"
#include "core/paste/uri_list.h"
#include "core/runtime/utf8.h"

namespace talvex {

namespace {

using SteadyClock = std::chrono::steady_clock;

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter<T>>;

enum AtomId {
  kClipboard, kTargets, kTimestamp, kMultiple, kAtomPair, kIncr, kUtf8String, kText, kTextPlainUtf8, kTextPlain,
  kTextHtml, kImagePng, kUriList, kGnomeCopiedFiles, kTimeProperty, kReadProperty, kAtomCount
};
constexpr const char* kAtomNames[kAtomCount] = {
    "CLIPBOARD", "TARGETS", "TIMESTAMP", "MULTIPLE", "ATOM_PAIR", "INCR", "UTF8_STRING", "TEXT",
    "text/plain;charset=utf-8", "text/plain", "text/html", "image/png", "text/uri-list",
    "x-special/gnome-copied-files", "TALVEX_TIME", "TALVEX_SELECTION"};
constexpr const char* kNoAnswerInTime = "the selection owner did not answer in time";
constexpr const char* kEndedShort = "the selection owner ended its transfer below the size it announced";

struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = XCB_NONE;
  xcb_window_t window = XCB_NONE;
  ~Connection() {
    if (c) xcb_disconnect(c);
  }

  void create_window(std::uint32_t event_mask) {
    window = xcb_generate_id(c);
    std::uint32_t values[] = {event_mask};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
    xcb_flush(c);
  }
};

Result<void> connect(Connection& conn, std::uint32_t event_mask) {
  int screen_no = 0;
  conn.c = xcb_connect(nullptr, &screen_no);
  if (xcb_connection_has_error(conn.c)) return fail("cannot open the X display");
  const xcb_setup_t* setup = xcb_get_setup(conn.c);
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail("no X screen");
  conn.root = it.data->root;
  conn.create_window(event_mask);
  return {};
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) utf8_append(out, c);
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Browsers have offered text/html as UTF-16 with a byte-order mark.
std::string html_to_utf8(std::string data) {
  bool le_bom = data.size() >= 2 && (unsigned char)data[0] == 0xff && (unsigned char)data[1] == 0xfe;
  bool be_bom = data.size() >= 2 && (unsigned char)data[0] == 0xfe && (unsigned char)data[1] == 0xff;
  if (le_bom || be_bom) {
    bool le = le_bom;
    std::u32string chars;
    for (std::size_t i = 2; i + 1 < data.size(); i += 2) {
      unsigned a = (unsigned char)data[i], b = (unsigned char)data[i + 1];
      char32_t unit = le ? (b << 8 | a) : (a << 8 | b);
      if (unit >= 0xd800 && unit < 0xdc00 && i + 3 < data.size()) {
        unsigned c = (unsigned char)data[i + 2], d = (unsigned char)data[i + 3];
        char32_t low = le ? (d << 8 | c) : (c << 8 | d);
        if (low >= 0xdc00 && low < 0xe000) {
          chars.push_back(0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
          i += 2;
          continue;
        }
      }
      chars.push_back(unit >= 0xd800 && unit < 0xe000 ? U'\uFFFD' : unit);
    }
    data = utf8_encode(chars);
  }
  while (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

// The Latin-1 form of a UTF-8 text, as STRING serves it: one byte per character, "?" for a character
// beyond Latin-1 and for each invalid sequence. One form per offer, shared by every transfer of it.
// Its size is the decoder's count of characters, known without converting, so answering a request
// copies nothing; the bytes are converted only as far as some requestor has fetched them, so
// requestors that never fetch cost nothing, and kept while the offer or a transfer lasts: at most
// one more copy of the text, however many requestors. Made with the offer, then used by the serving
// thread only.
class Latin1Form {
 public:
  explicit Latin1Form(std::shared_ptr<const std::string> utf8) : utf8_(std::move(utf8)) {}

  std::size_t size() {
    if (!size_) size_ = utf8_char_count(*utf8_);
    return *size_;
  }

  // Up to n bytes from `offset`.
  std::string_view bytes(std::size_t offset, std::size_t n) {
    const std::size_t total = size();
    offset = std::min(offset, total);
    const std::size_t end = offset + std::min(n, total - offset);
    if (done_.capacity() < total) done_.reserve(total);  // converted in place, never moved
    convert_until(end);
    return std::string_view(done_).substr(offset, end - offset);
  }

 private:
  void convert_until(std::size_t end) {
    constexpr std::size_t kBlock = 64u << 10;
    std::string_view rest = std::string_view(*utf8_).substr(read_);
    while (done_.size() < end && !rest.empty()) {
      // A block ends where the decoder of the whole text starts a character, so the blocks give
      // its very bytes: at a byte that is no continuation byte, or past three continuation bytes
      // (no sequence has more).
      std::size_t n = std::min(kBlock, rest.size());
      for (int k = 0; k < 3 && n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xc0) == 0x80; ++k) ++n;
      for (char32_t c : utf8_decode(rest.substr(0, n))) done_ += c <= 0xff ? static_cast<char>(c) : '?';
      rest.remove_prefix(n);
      read_ += n;
    }
  }

  std::shared_ptr<const std::string> utf8_;
  std::optional<std::size_t> size_;
  std::string done_;      // the form as far as it is converted
  std::size_t read_ = 0;  // bytes of the text converted
};

// One target's data as we serve it. Targets of one text share its buffer; STRING of a text that is
// not ASCII serves the text's Latin-1 form.
struct Served {
  xcb_atom_t type;
  std::shared_ptr<const std::string> data;
  std::shared_ptr<Latin1Form> latin1 = nullptr;  // set: served as this form of data

  std::size_t size() const { return latin1 ? latin1->size() : data->size(); }
  std::string_view bytes(std::size_t offset, std::size_t n) const {
    return latin1 ? latin1->bytes(offset, n) : std::string_view(*data).substr(offset, n);
  }
};

struct Offer {
  std::map<xcb_atom_t, Served> targets;
  xcb_timestamp_t time = XCB_CURRENT_TIME;
};

// An INCR transfer to a requestor that fetches our data in chunks.
struct Transfer {
  xcb_window_t requestor;
  xcb_atom_t property;
  Served served;  // keeps the data alive
  std::size_t offset = 0;
  bool finished = false;  // the closing zero-length chunk was written
  SteadyClock::time_point last_progress;
};

// A MULTIPLE request's list is read whole or refused, and its answer written in one request: 32,768
// atoms (128 KiB) fit a server without BIG-REQUESTS.
constexpr std::uint32_t kMaxMultipleAtoms = 1u << 15;

}  // namespace

struct X11Clipboard::Impl {
  ClipboardLimits limits;
  xcb_atom_t atoms[kAtomCount] = {};

  // Reads: caller's thread, one at a time.
  std::mutex read_mu;
  Connection reader;

  // Offers: the serving thread answers requests; callers change offers under offer_mu.
  Connection owner;
  std::mutex offer_mu;
  std::condition_variable offer_cv;
  std::optional<Offer> offers[2];
  std::uint64_t generation[2] = {0, 0};
  bool owner_broken = false;
  std::vector<Transfer> transfers;  // serving thread only
  int wake_pipe[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::thread server;

  ~Impl() {
    if (server.joinable()) {
      stopping = true;
      char b = 'x';
      (void)!::write(wake_pipe[1], &b, 1);
      server.join();
    }
    for (int fd : wake_pipe)
      if (fd >= 0) ::close(fd);
  }

  xcb_atom_t selection_atom(Selection s) const { return s == Selection::Clipboard ? atoms[kClipboard] : xcb_atom_t{XCB_ATOM_PRIMARY}; }
  int selection_index(xcb_atom_t sel) const {
    if (sel == atoms[kClipboard]) return 0;
    return sel == XCB_ATOM_PRIMARY ? 1 : -1;
  }

  // ---- reading -------------------------------------------------------------------------------
  //
  // Every read has one deadline for the whole of it; each wait on the owner also ends after
  // reply_wait, and never after the deadline. The clock is read for every event a wait takes, queued
  // or not: an owner that keeps sending never holds a wait past its end, as a silent one does not.

  enum class ReadFail { Refused, Timeout, Broken, TooLarge };
  struct ReadError {
    ReadFail kind;
    std::string text;
  };
  struct Property {
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 0;
    std::string data;
  };
  // What one take of a property found: its type (XCB_NONE when there was no such property), its
  // format and the bytes it added.
  struct Taken {
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 0;
    std::size_t bytes = 0;
  };

  // One GetProperty asks for at most this many 32-bit units: its reply is held whole before it is
  // copied out, so this bounds what a read holds beyond its data.
  static constexpr std::uint32_t kPropertyRequestUnits = 1u << 20;  // 4 MiB

  SteadyClock::time_point read_deadline() const { return SteadyClock::now() + limits.whole_read_wait; }
  SteadyClock::time_point wait_end(SteadyClock::time_point deadline) const {
    return std::min(SteadyClock::now() + limits.reply_wait, deadline);
  }

  // Waits until `end` for the next event that `want` accepts; events it does not want are dropped
  // (the reading window receives nothing else of interest).
  template <class Want>
  std::expected<XcbPtr<xcb_generic_event_t>, ReadError> wait_event(SteadyClock::time_point end, Want want) {
    for (;;) {
      while (xcb_generic_event_t* raw = xcb_poll_for_event(reader.c)) {
        XcbPtr<xcb_generic_event_t> ev(raw);
        if (SteadyClock::now() >= end) return std::unexpected(ReadError{ReadFail::Timeout, kNoAnswerInTime});
        if (want(ev.get())) return ev;
      }
      if (xcb_connection_has_error(reader.c)) return std::unexpected(ReadError{ReadFail::Broken, "X connection lost"});
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
      if (left <= 0) return std::unexpected(ReadError{ReadFail::Timeout, kNoAnswerInTime});
      pollfd pfd{xcb_get_file_descriptor(reader.c), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
  }

  // Drops the events the connection has already taken in, without reading more.
  void drop_queued_events() {
    while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(reader.c)) std::free(ev);
  }

  // The capacity a read's buffer grows to for `need` bytes: twice what it had, or the owner's INCR
  // size hint once a quarter of that has come. A hint alone reserves nothing (an owner may announce
  // any size and send little), and an honest one ends the growth at the exact size. Past half the
  // read limit it goes straight to the limit: growing copies the old buffer into the new one, and a
  // buffer of more than half the limit copied would hold more than the limit for a moment.
  std::size_t grown_capacity(std::size_t capacity, std::uint64_t need, std::uint64_t hint) const {
    std::uint64_t room = std::max<std::uint64_t>(need, 2 * std::uint64_t{capacity});
    if (hint >= need && need >= hint / 4) room = hint;
    if (room > limits.max_read_bytes / 2) room = limits.max_read_bytes;
    return static_cast<std::size_t>(room);
  }

  // Appends the property's value to `out` (the read limit counts what `out` holds already); with
  // `remove`, the property is deleted along with its last part. `hint`: the INCR size hint, or 0.
  std::expected<Taken, ReadError> take_property(xcb_atom_t prop, std::string& out, bool remove, std::uint64_t hint,
                                                SteadyClock::time_point deadline) {
    Taken taken;
    std::uint32_t offset = 0;
    for (;;) {
      auto cookie = xcb_get_property(reader.c, remove, reader.window, prop, XCB_GET_PROPERTY_TYPE_ANY, offset,
                                     kPropertyRequestUnits);
      XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(reader.c, cookie, nullptr));
      if (!reply) return std::unexpected(ReadError{ReadFail::Broken, "X connection lost"});
      taken.type = reply->type;
      taken.format = reply->format;
      const auto len = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
      // The server says what it holds: a value past the limit is refused before it is read.
      const std::uint64_t held = std::uint64_t{out.size()} + len + reply->bytes_after;
      if (held > limits.max_read_bytes) return std::unexpected(ReadError{ReadFail::TooLarge, "selection too large"});
      // An empty buffer takes the whole value at once; one with data grows with what comes.
      const std::uint64_t need = out.empty() ? held : out.size() + len;
      if (need > out.capacity()) {
        // reserve() would make it twice the old capacity when asked for less; a new string takes
        // exactly what it is asked for.
        std::string grown;
        grown.reserve(grown_capacity(out.capacity(), need, hint));
        grown.append(out);
        out.swap(grown);
      }
      out.append(static_cast<const char*>(xcb_get_property_value(reply.get())), len);
      taken.bytes += len;
      if (reply->bytes_after == 0) return taken;
      // An owner appending as fast as we read never lets the value end.
      if (SteadyClock::now() >= deadline) return std::unexpected(ReadError{ReadFail::Timeout, kNoAnswerInTime});
      offset += static_cast<std::uint32_t>(len / 4);
    }
  }

  // A server time stamp, from a zero-length append to a property of our own window.
  std::expected<xcb_timestamp_t, ReadError> server_time(SteadyClock::time_point deadline) {
    xcb_change_property(reader.c, XCB_PROP_MODE_APPEND, reader.window, atoms[kTimeProperty], XCB_ATOM_INTEGER, 8, 0,
                        nullptr);
    xcb_flush(reader.c);
    auto ev = wait_event(wait_end(deadline), [&](xcb_generic_event_t* e) {
      if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
      auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(e);
      return pn->window == reader.window && pn->atom == atoms[kTimeProperty];
    });
    if (!ev) return std::unexpected(ev.error());
    return reinterpret_cast<xcb_property_notify_event_t*>(ev->get())->time;
  }

  std::expected<Property, ReadError> read(xcb_atom_t selection, xcb_atom_t target, SteadyClock::time_point deadline) {
    std::lock_guard lock(read_mu);
    if (xcb_connection_has_error(reader.c)) return std::unexpected(ReadError{ReadFail::Broken, "X connection lost"});
    // Past the deadline nothing more is asked of the owner.
    if (SteadyClock::now() >= deadline) return std::unexpected(ReadError{ReadFail::Timeout, kNoAnswerInTime});
    auto time = server_time(deadline);
    if (!time) return std::unexpected(time.error());
    xcb_atom_t prop = atoms[kReadProperty];
    xcb_delete_property(reader.c, reader.window, prop);
    xcb_convert_selection(reader.c, reader.window, selection, target, prop, *time);
    xcb_flush(reader.c);
    auto result = read_reply(selection, target, prop, *time, deadline);
    // An owner left waiting (a late answer, the rest of an INCR transfer given up on or refused)
    // writes into the property once it is deleted, which the next read does first, and however many
    // property names took turns, a later read would come back to one of them: later reads use a
    // window of their own, and the events about the old one still queued are dropped.
    if (!result && result.error().kind != ReadFail::Refused) {
      xcb_destroy_window(reader.c, reader.window);
      reader.create_window(XCB_EVENT_MASK_PROPERTY_CHANGE);
      drop_queued_events();
    }
    return result;
  }

  std::expected<Property, ReadError> read_reply(xcb_atom_t selection, xcb_atom_t target, xcb_atom_t prop,
                                                xcb_timestamp_t time, SteadyClock::time_point deadline) {
    auto ev = wait_event(wait_end(deadline), [&](xcb_generic_event_t* e) {
      if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
      auto* sn = reinterpret_cast<xcb_selection_notify_event_t*>(e);
      return sn->requestor == reader.window && sn->selection == selection && sn->target == target &&
             (sn->time == time || sn->time == XCB_CURRENT_TIME);
    });
    if (!ev) return std::unexpected(ev.error());
    auto* sn = reinterpret_cast<xcb_selection_notify_event_t*>(ev->get());
    if (sn->property == XCB_NONE) return std::unexpected(ReadError{ReadFail::Refused, "the owner refused the conversion"});
    // Read before it is deleted: deleting an INCR announcement is what starts the transfer.
    Property first;
    auto answer = take_property(prop, first.data, false, 0, deadline);
    if (!answer) return std::unexpected(answer.error());
    if (answer->type != atoms[kIncr]) {
      xcb_delete_property(reader.c, reader.window, prop);
      xcb_flush(reader.c);
      first.type = answer->type;
      first.format = answer->format;
      return first;
    }

    // INCR: the owner's size hint is a lower bound of what it sends, so a hint past the limit is
    // refused before any data comes, and a transfer that ends below its hint is not the whole of
    // it. Deleting the property asks for each next chunk; an empty chunk ends.
    std::uint64_t hint = 0;
    if (first.data.size() >= 4) {
      std::uint32_t word = 0;
      std::memcpy(&word, first.data.data(), 4);
      hint = word;
    }
    // Refused without deleting the announcement: the owner is never asked for its data.
    if (hint > limits.max_read_bytes) return std::unexpected(ReadError{ReadFail::TooLarge, "selection too large"});
    xcb_delete_property(reader.c, reader.window, prop);
    xcb_flush(reader.c);
    Property whole;
    for (;;) {
      auto chunk_ev = wait_event(wait_end(deadline), [&](xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(e);
        return pn->window == reader.window && pn->atom == prop && pn->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!chunk_ev) return std::unexpected(chunk_ev.error());
      // Every notice already queued came before the read below, which takes their values with this
      // one's: an owner that writes without waiting to be asked queues them faster than one read
      // each would empty the queue.
      drop_queued_events();
      auto chunk = take_property(prop, whole.data, true, hint, deadline);
      if (!chunk) return std::unexpected(chunk.error());
      // No property: its value was taken along with an earlier notice's. Only a value of no bytes ends.
      if (chunk->type == XCB_NONE) continue;
      if (chunk->bytes > 0) {
        // The data's type is that of its chunks, whatever the closing empty one says.
        if (whole.type == XCB_NONE) {
          whole.type = chunk->type;
          whole.format = chunk->format;
        }
        continue;
      }
      if (whole.data.size() < hint) return std::unexpected(ReadError{ReadFail::Broken, kEndedShort});
      if (whole.type == XCB_NONE) {
        whole.type = chunk->type;
        whole.format = chunk->format;
      }
      return whole;
    }
  }

  // The targets the owner lists. A reply that is not a list of atoms counts as a refusal.
  std::expected<std::vector<xcb_atom_t>, ReadError> read_targets(xcb_atom_t selection, SteadyClock::time_point deadline) {
    auto p = read(selection, atoms[kTargets], deadline);
    if (!p) return std::unexpected(p.error());
    if (p->format != 32) return std::unexpected(ReadError{ReadFail::Refused, "bad TARGETS reply"});
    std::vector<xcb_atom_t> list(p->data.size() / 4);
    std::memcpy(list.data(), p->data.data(), list.size() * 4);
    return list;
  }

  // Text through one target. STRING data is Latin-1; TEXT lets the owner choose the encoding, and
  // only the two we can read are taken.
  std::expected<std::string, ReadError> read_text(xcb_atom_t selection, xcb_atom_t target,
                                                 SteadyClock::time_point deadline) {
    auto p = read(selection, target, deadline);
    if (!p) return std::unexpected(p.error());
    if (p->type == XCB_ATOM_STRING) return latin1_to_utf8(p->data);
    if (target == atoms[kText] && p->type != atoms[kUtf8String])
      return std::unexpected(ReadError{ReadFail::Refused, "text in an encoding we cannot read"});
    return std::move(p->data);
  }

  // The text without asking what the owner offers: UTF-8, or Latin-1 STRING when that is refused.
  std::expected<std::string, ReadError> read_any_text(xcb_atom_t selection, SteadyClock::time_point deadline) {
    auto p = read(selection, atoms[kUtf8String], deadline);
    if (!p && p.error().kind == ReadFail::Refused) {
      p = read(selection, XCB_ATOM_STRING, deadline);
      if (p && p->type == XCB_ATOM_STRING) p->data = latin1_to_utf8(p->data);
    }
    if (!p) return std::unexpected(p.error());
    return std::move(p->data);
  }

  // ---- offering ------------------------------------------------------------------------------

  // The offer of c. With `shared` (which holds c) the text, the HTML and the image are served from
  // c's own buffers, which the offer keeps alive, instead of copies of them.
  Result<Offer> build_offer(const ClipboardContent& c,
                            const std::shared_ptr<const ClipboardContent>& shared = nullptr) {
    Offer o;
    auto buffer = [&](const std::string& s) {
      return shared ? std::shared_ptr<const std::string>(shared, &s) : std::make_shared<const std::string>(s);
    };
    auto put = [&](AtomId target, xcb_atom_t type, std::string data) {
      o.targets[atoms[target]] = Served{type, std::make_shared<const std::string>(std::move(data))};
    };
    if (c.text) {
      // One buffer for every text target, so a large text is held once. TEXT lets the owner pick
      // the encoding; STRING is Latin-1 by definition, the same bytes for an ASCII text and one
      // form shared by all its requestors for any other.
      auto text = buffer(*c.text);
      for (auto [target, type] : {std::pair{kUtf8String, kUtf8String}, {kTextPlainUtf8, kTextPlainUtf8},
                                  {kTextPlain, kTextPlain}, {kText, kUtf8String}})
        o.targets[atoms[target]] = Served{atoms[type], text};
      o.targets[XCB_ATOM_STRING] =
          Served{XCB_ATOM_STRING, text, is_ascii(*text) ? nullptr : std::make_shared<Latin1Form>(text)};
    }
    if (c.html) o.targets[atoms[kTextHtml]] = Served{atoms[kTextHtml], buffer(*c.html)};
    if (c.files) {
      put(kUriList, atoms[kUriList], encode_uri_list(*c.files));
      put(kGnomeCopiedFiles, atoms[kGnomeCopiedFiles], encode_gnome_copied_files(*c.files));
    }
    // An image is served as the PNG it came as, shared like the text.
    if (c.image) {
      if (c.image->png.empty()) return fail("no image data");
      o.targets[atoms[kImagePng]] = Served{atoms[kImagePng], buffer(c.image->png)};
    }
    return o;
  }

  // Withdraws an offer that did not get the selection, unless a newer one replaced it meanwhile.
  void withdraw(int idx, std::uint64_t gen) {
    {
      std::lock_guard lock(offer_mu);
      if (generation[idx] == gen) {
        offers[idx].reset();
        ++generation[idx];
      }
    }
    offer_cv.notify_all();
  }

  // Takes the selection for the offer as of `time`. False when we do not hold it afterwards: the
  // server ignores a claim older than the selection's last change, and another client may also have
  // taken it right after ours; the offer is withdrawn then. `gen` receives the offer's generation.
  Result<bool> claim(Offer offer, Selection selection, xcb_timestamp_t time, std::uint64_t& gen) {
    offer.time = time;
    int idx = selection == Selection::Clipboard ? 0 : 1;
    xcb_atom_t sel = selection_atom(selection);
    {
      std::lock_guard lock(offer_mu);
      if (owner_broken) return fail("X connection lost");
      offers[idx] = std::move(offer);
      gen = ++generation[idx];
      xcb_set_selection_owner(owner.c, owner.window, sel, time);
    }
    offer_cv.notify_all();  // a wait on the offer this one replaces ends
    XcbPtr<xcb_get_selection_owner_reply_t> now(
        xcb_get_selection_owner_reply(owner.c, xcb_get_selection_owner(owner.c, sel), nullptr));
    if (!now || now->owner != owner.window) {
      withdraw(idx, gen);
      if (!now) return fail("X connection lost");
      return false;
    }
    wake();
    return true;
  }

  // A claim of CLIPBOARD as of `since`, for an offer that could be built.
  Result<bool> claim_clipboard_since(Result<Offer> offer, SelectionTime since) {
    if (!offer) return std::unexpected(offer.error());
    std::uint64_t gen = 0;
    return claim(std::move(*offer), Selection::Clipboard, since.value, gen);
  }

  void wake() {
    char b = 'w';
    (void)!::write(wake_pipe[1], &b, 1);
  }

  void notify_requestor(const xcb_selection_request_event_t& req, xcb_atom_t property) {
    talvex::notify_requestor(owner.c, req, property);
  }

  // Writes one target's data to the requestor's property; large data starts an INCR transfer, whose
  // chunks are written as the requestor asks for them. False when the target is not offered.
  bool convert(const Offer& offer, xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
    if (target == atoms[kTargets]) {
      std::vector<xcb_atom_t> list = {atoms[kTargets], atoms[kTimestamp], atoms[kMultiple]};
      for (const auto& [t, _] : offer.targets) list.push_back(t);
      xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
      return true;
    }
    if (target == atoms[kTimestamp]) {
      xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &offer.time);
      return true;
    }
    auto it = offer.targets.find(target);
    if (it == offer.targets.end()) return false;
    const Served& s = it->second;
    const std::size_t size = s.size();
    if (size <= limits.chunk_bytes) {
      std::string_view data = s.bytes(0, size);
      xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, requestor, property, s.type, 8,
                          static_cast<std::uint32_t>(data.size()), data.data());
      return true;
    }
    // The requestor deleting the property asks for the next chunk, so watch its window.
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(owner.c, requestor, XCB_CW_EVENT_MASK, &mask);
    std::uint32_t hint = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
    xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, requestor, property, atoms[kIncr], 32, 1, &hint);
    std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    transfers.push_back(Transfer{requestor, property, s, 0, false, SteadyClock::now()});
    return true;
  }

  // Each pair is converted as a request of its own would be, INCR included, up to
  // limits.max_multiple_pairs pairs; the pairs past them are refused (None), so one request costs a
  // bounded time whatever it names.
  void serve_multiple(const Offer& offer, const xcb_selection_request_event_t& req, xcb_atom_t property) {
    auto cookie = xcb_get_property(owner.c, 0, req.requestor, property, atoms[kAtomPair], 0, kMaxMultipleAtoms);
    XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(owner.c, cookie, nullptr));
    if (!reply || reply->format != 32 || (reply->type == atoms[kAtomPair] && reply->bytes_after > 0)) {
      notify_requestor(req, XCB_NONE);
      return;
    }
    auto* pairs = static_cast<xcb_atom_t*>(xcb_get_property_value(reply.get()));
    std::size_t n = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
    std::vector<xcb_atom_t> out(pairs, pairs + n);
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      bool served = i / 2 < limits.max_multiple_pairs && out[i] != atoms[kMultiple] &&
                    convert(offer, req.requestor, out[i], out[i + 1]);
      if (!served) out[i + 1] = XCB_NONE;
    }
    xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, req.requestor, property, atoms[kAtomPair], 32,
                        static_cast<std::uint32_t>(out.size()), out.data());
    notify_requestor(req, property);
  }

  void on_selection_request(const xcb_selection_request_event_t& req) {
    // Obsolete requestors name no property: the target doubles as the property then.
    xcb_atom_t property = req.property == XCB_NONE ? req.target : req.property;
    std::optional<Offer> offer;
    {
      std::lock_guard lock(offer_mu);
      int idx = selection_index(req.selection);
      if (idx >= 0 && offers[idx] && (req.time == XCB_CURRENT_TIME || req.time >= offers[idx]->time))
        offer = offers[idx];
    }
    if (!offer) return notify_requestor(req, XCB_NONE);
    if (req.target == atoms[kMultiple]) return serve_multiple(*offer, req, property);
    notify_requestor(req, convert(*offer, req.requestor, req.target, property) ? property : XCB_NONE);
  }

  void on_selection_clear(const xcb_selection_clear_event_t& ev) {
    // A clear read only after a newer offer of ours took the selection back is stale: the server
    // says who owns it now. (Timestamps cannot tell: the time another client's CurrentTime gets can
    // be earlier than the one our offer was stamped with.)
    // Asked under the offer lock: a new offer takes the selection under that lock too, so this
    // question reaches the server after its SetSelectionOwner and never drops the new offer.
    std::lock_guard lock(offer_mu);
    XcbPtr<xcb_get_selection_owner_reply_t> now(
        xcb_get_selection_owner_reply(owner.c, xcb_get_selection_owner(owner.c, ev.selection), nullptr));
    if (now && now->owner == owner.window) return;
    int idx = selection_index(ev.selection);
    if (idx < 0 || !offers[idx]) return;
    offers[idx].reset();
    ++generation[idx];
    offer_cv.notify_all();
  }

  void on_property_delete(const xcb_property_notify_event_t& ev) {
    auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
      return t.requestor == ev.window && t.property == ev.atom;
    });
    if (it == transfers.end()) return;
    Transfer& t = *it;
    if (t.finished) {
      end_transfer(it);
      return;
    }
    std::string_view chunk = t.served.bytes(t.offset, limits.chunk_bytes);
    const std::size_t n = chunk.size();
    xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.served.type, 8,
                        static_cast<std::uint32_t>(n), chunk.data());
    t.offset += n;
    t.finished = n == 0;
    t.last_progress = SteadyClock::now();
    if (t.finished) end_transfer(it);
  }

  void end_transfer(std::vector<Transfer>::iterator it) {
    xcb_window_t w = it->requestor;
    transfers.erase(it);
    bool more = std::any_of(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.requestor == w; });
    if (!more) {
      std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(owner.c, w, XCB_CW_EVENT_MASK, &none);
    }
  }

  void serve() {
    int xfd = xcb_get_file_descriptor(owner.c);
    while (!stopping) {
      while (xcb_generic_event_t* raw = xcb_poll_for_event(owner.c)) {
        XcbPtr<xcb_generic_event_t> ev(raw);
        switch (ev->response_type & 0x7f) {
          case XCB_SELECTION_REQUEST:
            on_selection_request(*reinterpret_cast<xcb_selection_request_event_t*>(ev.get()));
            break;
          case XCB_SELECTION_CLEAR:
            on_selection_clear(*reinterpret_cast<xcb_selection_clear_event_t*>(ev.get()));
            break;
          case XCB_PROPERTY_NOTIFY: {
            auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
            if (pn->state == XCB_PROPERTY_DELETE) on_property_delete(*pn);
            break;
          }
          default:
            break;  // errors about requestor windows that went away, among others
        }
      }
      // A requestor that stopped fetching chunks is dropped.
      auto now = SteadyClock::now();
      for (std::size_t i = 0; i < transfers.size();) {
        if (now - transfers[i].last_progress > limits.requestor_wait)
          end_transfer(transfers.begin() + static_cast<std::ptrdiff_t>(i));
        else
          ++i;
      }
      xcb_flush(owner.c);
      if (xcb_connection_has_error(owner.c)) {
        std::lock_guard lock(offer_mu);
        owner_broken = true;
        for (int i = 0; i < 2; ++i) {
          offers[i].reset();
          ++generation[i];
        }
        offer_cv.notify_all();
        return;
      }
      int timeout = transfers.empty() ? -1 : 250;
      pollfd pfds[2] = {{xfd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
      if (::poll(pfds, 2, timeout) > 0 && (pfds[1].revents & POLLIN)) {
        char buf[64];
        (void)!::read(wake_pipe[0], buf, sizeof buf);
      }
    }
  }
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

Result<std::unique_ptr<X11Clipboard>> X11Clipboard::open(ClipboardLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  if (auto r = connect(impl->reader, XCB_EVENT_MASK_PROPERTY_CHANGE); !r) return std::unexpected(r.error());
  if (auto r = connect(impl->owner, XCB_EVENT_MASK_NO_EVENT); !r) return std::unexpected(r.error());
  xcb_intern_atom_cookie_t cookies[kAtomCount];
  for (int i = 0; i < kAtomCount; ++i)
    cookies[i] = xcb_intern_atom(impl->reader.c, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
  for (int i = 0; i < kAtomCount; ++i) {
    XcbPtr<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(impl->reader.c, cookies[i], nullptr));
    if (!r) return fail("X connection lost");
    impl->atoms[i] = r->atom;
  }
  // A property write must fit in one request: a server without BIG-REQUESTS takes 256 KiB at most,
  // and a larger request would close the connection.
  std::size_t max_request = static_cast<std::size_t>(xcb_get_maximum_request_length(impl->owner.c)) * 4;
  if (max_request > 4096) impl->limits.chunk_bytes = std::min(impl->limits.chunk_bytes, max_request - 1024);
  if (::pipe2(impl->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot create a pipe");
  Impl* raw = impl.get();
  try {
    impl->server = std::thread([raw] { raw->serve(); });
  } catch (const std::system_error&) {
    return fail("cannot start the clipboard thread");
  }
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

Result<std::string> X11Clipboard::get_text(Selection selection) {
  auto t = impl_->read_any_text(impl_->selection_atom(selection), impl_->read_deadline());
  if (!t) return fail(t.error().text);
  return std::move(*t);
}

Result<std::string> X11Clipboard::get_html() {
  auto p = impl_->read(impl_->atoms[kClipboard], impl_->atoms[kTextHtml], impl_->read_deadline());
  if (!p) return fail(p.error().text);
  return html_to_utf8(std::move(p->data));
}

Result<ClipboardImage> X11Clipboard::get_image() {
  auto p = impl_->read(impl_->atoms[kClipboard], impl_->atoms[kImagePng], impl_->read_deadline());
  if (!p) return fail(p.error().text);
  return png_clipboard_image(std::move(p->data), impl_->limits.max_read_bytes);
}

Result<std::vector<std::string>> X11Clipboard::get_file_list() {
  xcb_atom_t sel = impl_->atoms[kClipboard];
  const auto deadline = impl_->read_deadline();
  auto p = impl_->read(sel, impl_->atoms[kUriList], deadline);
  if (p) {
    if (auto paths = decode_uri_list(p->data)) return *paths;
  } else if (p.error().kind != Impl::ReadFail::Refused) {
    return fail(p.error().text);
  }
  p = impl_->read(sel, impl_->atoms[kGnomeCopiedFiles], deadline);
  if (!p) return fail(p.error().text);
  if (auto paths = decode_gnome_copied_files(p->data)) return *paths;
  return fail("no file list");
}

Result<std::vector<std::string>> X11Clipboard::targets(Selection selection) {
  auto list = impl_->read_targets(impl_->selection_atom(selection), impl_->read_deadline());
  if (!list) return fail(list.error().text);
  std::lock_guard lock(impl_->read_mu);
  std::vector<xcb_get_atom_name_cookie_t> cookies;
  for (xcb_atom_t a : *list) cookies.push_back(xcb_get_atom_name(impl_->reader.c, a));
  std::vector<std::string> names;
  for (auto c : cookies) {
    XcbPtr<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(impl_->reader.c, c, nullptr));
    if (r) names.emplace_back(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
  }
  return names;
}

namespace {

// What a save could not keep, for a reason other than the owner's refusal (its own choice): logged
// at the end of the save, one line per reason naming the kinds as the line of what was restored
// does ("talvex: clipboard not kept (text+html): ...").
class NotKept {
 public:
  explicit NotKept(std::uint64_t read_limit) : read_limit_(read_limit) {}

  // kind: an index of kKinds.
  void add(std::size_t kind, const X11Clipboard::Impl::ReadError& e) {
    if (e.kind == X11Clipboard::Impl::ReadFail::Refused) return;
    std::string why = reason(e);
    auto it = std::find_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.first == why; });
    if (it == lines_.end()) it = lines_.insert(lines_.end(), {std::move(why), 0u});
    it->second |= 1u << kind;
  }

  void log() const {
    for (const auto& [why, kinds] : lines_) {
      std::string names;
      for (std::size_t k = 0; k < std::size(kKinds); ++k) {
        if (!(kinds & (1u << k))) continue;
        if (!names.empty()) names += '+';
        names += kKinds[k];
      }
      log_line("talvex: clipboard not kept (" + names + "): " + why);
    }
  }

  // "all": the owner did not say what it has.
  static constexpr const char* kKinds[] = {"all", "text", "html", "image", "files"};
  enum Kind : std::size_t { kAll, kTextKind, kHtmlKind, kImageKind, kFilesKind };

 private:
  std::string reason(const X11Clipboard::Impl::ReadError& e) const {
    using Fail = X11Clipboard::Impl::ReadFail;
    if (e.kind == Fail::Timeout) return "not handed over in time";
    if (e.kind == Fail::TooLarge) {
      const bool mib = read_limit_ % (1u << 20) == 0;
      return "larger than " + std::to_string(mib ? read_limit_ >> 20 : read_limit_) + (mib ? " MiB" : " bytes");
    }
    return e.text;
  }

  std::uint64_t read_limit_;
  std::vector<std::pair<std::string, unsigned>> lines_;
};

}  // namespace

ClipboardContent X11Clipboard::read_offered() {
  Impl& m = *impl_;
  xcb_atom_t sel = m.atoms[kClipboard];
  // One deadline for the whole save: once it has passed, every further read fails at once.
  const auto deadline = m.read_deadline();
  ClipboardContent c;
  NotKept lost(m.limits.max_read_bytes);
  auto listed = m.read_targets(sel, deadline);
  if (!listed) {
    // An owner that refuses TARGETS does not say what it has, and a request for a kind it lacks may
    // still get its text (xclip answers every target so): only the text is taken, the kind every
    // owner has. One that does not answer in time would not answer the other reads either.
    if (listed.error().kind == Impl::ReadFail::Refused) {
      auto t = m.read_any_text(sel, deadline);
      if (t) c.text = std::move(*t);
      else lost.add(NotKept::kTextKind, t.error());
    } else {
      lost.add(NotKept::kAll, listed.error());
    }
    lost.log();
    return c;
  }
  auto lists = [&](xcb_atom_t a) { return std::find(listed->begin(), listed->end(), a) != listed->end(); };

  // A kind read through several targets is lost for the first failure that was not a refusal.
  std::optional<Impl::ReadError> failed;
  auto note = [&](const Impl::ReadError& e) {
    if (!failed && e.kind != Impl::ReadFail::Refused) failed = e;
  };
  auto settle = [&](bool kept, std::size_t kind) {
    if (!kept && failed) lost.add(kind, *failed);
    failed.reset();
  };

  // The other form of a file list is read only when the first does not hold one.
  if (lists(m.atoms[kUriList])) {
    auto p = m.read(sel, m.atoms[kUriList], deadline);
    if (p) c.files = decode_uri_list(p->data);
    else note(p.error());
  }
  if (!c.files && lists(m.atoms[kGnomeCopiedFiles])) {
    auto p = m.read(sel, m.atoms[kGnomeCopiedFiles], deadline);
    if (p) c.files = decode_gnome_copied_files(p->data);
    else note(p.error());
  }
  settle(c.files.has_value(), NotKept::kFilesKind);
  // The image is kept as the owner's PNG: only its header is read, for the size the cap counts.
  if (lists(m.atoms[kImagePng])) {
    if (auto p = m.read(sel, m.atoms[kImagePng], deadline)) {
      auto image = png_clipboard_image(std::move(p->data), m.limits.max_read_bytes);
      if (image) c.image = std::move(*image);
      else lost.add(NotKept::kImageKind, {Impl::ReadFail::Broken, image.error().full()});
    } else {
      lost.add(NotKept::kImageKind, p.error());
    }
  }
  // One text: the first of its listed targets that can be read, UTF-8 ones first. Owners refuse
  // targets they list (or fail on them), and the next may still serve the same text.
  for (xcb_atom_t target : {m.atoms[kUtf8String], m.atoms[kTextPlainUtf8], xcb_atom_t{XCB_ATOM_STRING}, m.atoms[kText],
                            m.atoms[kTextPlain]}) {
    if (!lists(target)) continue;
    auto t = m.read_text(sel, target, deadline);
    if (t) {
      c.text = std::move(*t);
      break;
    }
    note(t.error());
  }
  settle(c.text.has_value(), NotKept::kTextKind);
  if (lists(m.atoms[kTextHtml])) {
    auto p = m.read(sel, m.atoms[kTextHtml], deadline);
    if (p) c.html = html_to_utf8(std::move(p->data));
    else lost.add(NotKept::kHtmlKind, p.error());
  }
  lost.log();
  return c;
}

Result<SelectionTime> X11Clipboard::server_time() {
  std::lock_guard lock(impl_->read_mu);
  auto t = impl_->server_time(impl_->read_deadline());
  if (!t) return fail(t.error().text);
  return SelectionTime{*t};
}

namespace {

// Takes the selection for the offer as of the server's time now; with wait_until_replaced, returns
// only once the offer has been replaced.
Result<void> claim_now(X11Clipboard& self, X11Clipboard::Impl& m, Result<Offer> offer, Selection selection,
                       bool wait_until_replaced) {
  if (!offer) return std::unexpected(offer.error());
  auto time = self.server_time();
  if (!time) return std::unexpected(time.error());
  std::uint64_t gen = 0;
  auto claimed = m.claim(std::move(*offer), selection, time->value, gen);
  if (!claimed) return std::unexpected(claimed.error());
  if (!*claimed) return fail("another client keeps the selection");
  if (wait_until_replaced) {
    int idx = selection == Selection::Clipboard ? 0 : 1;
    std::unique_lock lock(m.offer_mu);
    m.offer_cv.wait(lock, [&] { return m.generation[idx] != gen; });
  }
  return {};
}

}  // namespace

Result<void> X11Clipboard::set(const ClipboardContent& content, Selection selection, bool wait_until_replaced) {
  return claim_now(*this, *impl_, impl_->build_offer(content), selection, wait_until_replaced);
}

Result<void> X11Clipboard::set(std::shared_ptr<const ClipboardContent> content, Selection selection,
                               bool wait_until_replaced) {
  return claim_now(*this, *impl_, impl_->build_offer(*content, content), selection, wait_until_replaced);
}

Result<bool> X11Clipboard::set_unless_taken_since(const ClipboardContent& content, SelectionTime since) {
  return impl_->claim_clipboard_since(impl_->build_offer(content), since);
}

Result<bool> X11Clipboard::set_unless_taken_since(std::shared_ptr<const ClipboardContent> content,
                                                  SelectionTime since) {
  return impl_->claim_clipboard_since(impl_->build_offer(*content, content), since);
}

}  // namespace talvex
