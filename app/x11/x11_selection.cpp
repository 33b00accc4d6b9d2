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

// Decoded a block at a time, so a large text never exists as 32-bit characters.
std::string utf8_to_latin1(std::string_view s) {
  constexpr std::size_t kBlock = 64u << 10;
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // Cut before a byte that can start a character: no sequence, valid or not, spans two blocks.
    std::size_t n = std::min(kBlock, s.size());
    while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) ++n;
    for (char32_t c : utf8_decode(s.substr(0, n))) out += c <= 0xff ? static_cast<char>(c) : '?';
    s.remove_prefix(n);
  }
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

// One target's data as we serve it. Targets of one text share its buffer.
struct Served {
  xcb_atom_t type;
  std::shared_ptr<const std::string> data;
  bool to_latin1 = false;  // UTF-8 data served as Latin-1, converted for each transfer only
};

struct Offer {
  std::map<xcb_atom_t, Served> targets;
  xcb_timestamp_t time = XCB_CURRENT_TIME;
};

// An INCR transfer to a requestor that fetches our data in chunks.
struct Transfer {
  xcb_window_t requestor;
  xcb_atom_t property;
  xcb_atom_t type;
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
  bool finished = false;  // the closing zero-length chunk was written
  SteadyClock::time_point last_progress;
};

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
  // reply_wait, and never after the deadline.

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

  SteadyClock::time_point read_deadline() const { return SteadyClock::now() + limits.whole_read_wait; }
  SteadyClock::time_point wait_end(SteadyClock::time_point deadline) const {
    return std::min(SteadyClock::now() + limits.reply_wait, deadline);
  }

  // Waits for the next event that `want` accepts; events it does not want are dropped (the reading
  // window receives nothing else of interest).
  template <class Want>
  std::expected<XcbPtr<xcb_generic_event_t>, ReadError> wait_event(SteadyClock::time_point deadline, Want want) {
    for (;;) {
      while (xcb_generic_event_t* raw = xcb_poll_for_event(reader.c)) {
        XcbPtr<xcb_generic_event_t> ev(raw);
        if (want(ev.get())) return ev;
      }
      if (xcb_connection_has_error(reader.c)) return std::unexpected(ReadError{ReadFail::Broken, "X connection lost"});
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return std::unexpected(ReadError{ReadFail::Timeout, kNoAnswerInTime});
      pollfd pfd{xcb_get_file_descriptor(reader.c), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
  }

  // Appends the property's value to p.data (the limit counts what p holds already) and deletes it.
  std::expected<void, ReadError> take_property(xcb_atom_t prop, Property& p) {
    std::uint32_t offset = 0;
    for (;;) {
      auto cookie = xcb_get_property(reader.c, 1, reader.window, prop, XCB_GET_PROPERTY_TYPE_ANY, offset, 1u << 24);
      XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(reader.c, cookie, nullptr));
      if (!reply) return std::unexpected(ReadError{ReadFail::Broken, "X connection lost"});
      p.type = reply->type;
      p.format = reply->format;
      int len = xcb_get_property_value_length(reply.get());
      if (p.data.size() + static_cast<std::size_t>(len) > limits.max_read_bytes)
        return std::unexpected(ReadError{ReadFail::TooLarge, "selection too large"});
      p.data.append(static_cast<const char*>(xcb_get_property_value(reply.get())), static_cast<std::size_t>(len));
      if (reply->bytes_after == 0) return {};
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
    // An owner left waiting (a late answer, the rest of an INCR transfer given up on) writes into the
    // property once it is deleted, which the next read does first, and however many property names
    // took turns, a later read would come back to one of them: later reads use a window of their
    // own, and events about the old one are ignored.
    if (!result && result.error().kind != ReadFail::Refused) {
      xcb_destroy_window(reader.c, reader.window);
      reader.create_window(XCB_EVENT_MASK_PROPERTY_CHANGE);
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
    Property first;
    if (auto r = take_property(prop, first); !r) return std::unexpected(r.error());
    if (first.type != atoms[kIncr]) return first;

    // INCR: deleting the property (done by take_property) asks for each next chunk; an empty chunk
    // ends. The owner's size hint (a lower bound) sizes the buffer once, within the read limit.
    Property whole;
    if (first.data.size() >= 4) {
      std::uint32_t hint = 0;
      std::memcpy(&hint, first.data.data(), 4);
      whole.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(hint, limits.max_read_bytes)));
    }
    for (;;) {
      auto chunk_ev = wait_event(wait_end(deadline), [&](xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(e);
        return pn->window == reader.window && pn->atom == prop && pn->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!chunk_ev) return std::unexpected(chunk_ev.error());
      const xcb_atom_t type = whole.type;
      const std::uint8_t format = whole.format;
      const std::size_t before = whole.data.size();
      if (auto r = take_property(prop, whole); !r) return std::unexpected(r.error());
      if (whole.data.size() == before) {
        // The data's type is that of its chunks, whatever the closing empty one says.
        whole.type = type;
        whole.format = format;
        return whole;
      }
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
      // the encoding; STRING is Latin-1 by definition, the same bytes for an ASCII text and
      // converted per transfer for any other.
      auto text = buffer(*c.text);
      for (auto [target, type] : {std::pair{kUtf8String, kUtf8String}, {kTextPlainUtf8, kTextPlainUtf8},
                                  {kTextPlain, kTextPlain}, {kText, kUtf8String}})
        o.targets[atoms[target]] = Served{atoms[type], text};
      o.targets[XCB_ATOM_STRING] = Served{XCB_ATOM_STRING, text, !is_ascii(*text)};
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

  // Writes one target's data to the requestor's property; large data starts an INCR transfer.
  // False when the target is not offered.
  bool convert(const Offer& offer, xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property, bool allow_incr) {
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
    auto data = s.to_latin1 ? std::make_shared<const std::string>(utf8_to_latin1(*s.data)) : s.data;
    if (data->size() <= limits.chunk_bytes) {
      xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, requestor, property, s.type, 8,
                          static_cast<std::uint32_t>(data->size()), data->data());
      return true;
    }
    if (!allow_incr) return false;
    // The requestor deleting the property asks for the next chunk, so watch its window.
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(owner.c, requestor, XCB_CW_EVENT_MASK, &mask);
    std::uint32_t size = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
    xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, requestor, property, atoms[kIncr], 32, 1, &size);
    std::erase_if(transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    transfers.push_back(Transfer{requestor, property, s.type, std::move(data), 0, false, SteadyClock::now()});
    return true;
  }

  void serve_multiple(const Offer& offer, const xcb_selection_request_event_t& req, xcb_atom_t property) {
    auto cookie = xcb_get_property(owner.c, 0, req.requestor, property, atoms[kAtomPair], 0, 1u << 16);
    XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(owner.c, cookie, nullptr));
    if (!reply || reply->format != 32) {
      notify_requestor(req, XCB_NONE);
      return;
    }
    auto* pairs = static_cast<xcb_atom_t*>(xcb_get_property_value(reply.get()));
    int n = xcb_get_property_value_length(reply.get()) / 4;
    std::vector<xcb_atom_t> out(pairs, pairs + n);
    for (int i = 0; i + 1 < n; i += 2) {
      if (out[i] == atoms[kMultiple] || !convert(offer, req.requestor, out[i], out[i + 1], false)) out[i + 1] = XCB_NONE;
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
    notify_requestor(req, convert(*offer, req.requestor, req.target, property, true) ? property : XCB_NONE);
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
    std::size_t n = std::min(limits.chunk_bytes, t.data->size() - t.offset);
    xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8,
                        static_cast<std::uint32_t>(n), t.data->data() + t.offset);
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
      for (auto it = transfers.begin(); it != transfers.end();) {
        if (now - it->last_progress > limits.requestor_wait) {
          end_transfer(it);
          it = transfers.begin();
        } else {
          ++it;
        }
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

ClipboardContent X11Clipboard::read_offered() {
  Impl& m = *impl_;
  xcb_atom_t sel = m.atoms[kClipboard];
  // One deadline for the whole save: once it has passed, every further read fails at once.
  const auto deadline = m.read_deadline();
  ClipboardContent c;
  auto listed = m.read_targets(sel, deadline);
  if (!listed) {
    // An owner that refuses TARGETS does not say what it has, and a request for a kind it lacks may
    // still get its text (xclip answers every target so): only the text is taken, the kind every
    // owner has. One that does not answer in time would not answer the other reads either.
    if (listed.error().kind == Impl::ReadFail::Refused) {
      if (auto t = m.read_any_text(sel, deadline)) c.text = std::move(*t);
    }
    return c;
  }
  auto lists = [&](xcb_atom_t a) { return std::find(listed->begin(), listed->end(), a) != listed->end(); };

  // The other form of a file list is read only when the first does not hold one.
  if (lists(m.atoms[kUriList])) {
    if (auto p = m.read(sel, m.atoms[kUriList], deadline)) c.files = decode_uri_list(p->data);
  }
  if (!c.files && lists(m.atoms[kGnomeCopiedFiles])) {
    if (auto p = m.read(sel, m.atoms[kGnomeCopiedFiles], deadline)) c.files = decode_gnome_copied_files(p->data);
  }
  // The image is kept as the owner's PNG: only its header is read, for the size the cap counts.
  if (lists(m.atoms[kImagePng])) {
    if (auto p = m.read(sel, m.atoms[kImagePng], deadline)) {
      if (auto image = png_clipboard_image(std::move(p->data), m.limits.max_read_bytes)) c.image = std::move(*image);
    }
  }
  // One text: the first of its listed targets that can be read, UTF-8 ones first. Owners refuse
  // targets they list (or fail on them), and the next may still serve the same text.
  for (xcb_atom_t target : {m.atoms[kUtf8String], m.atoms[kTextPlainUtf8], xcb_atom_t{XCB_ATOM_STRING}, m.atoms[kText],
                            m.atoms[kTextPlain]}) {
    if (!lists(target)) continue;
    if (auto t = m.read_text(sel, target, deadline)) {
      c.text = std::move(*t);
      break;
    }
  }
  if (lists(m.atoms[kTextHtml])) {
    if (auto p = m.read(sel, m.atoms[kTextHtml], deadline)) c.html = html_to_utf8(std::move(p->data));
  }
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
