#include "app/x11/selection_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "app/x11/selection_notify.h"
#include "core/paste/uri_list.h"
#include "core/runtime/utf8.h"

namespace talvex::x11 {

namespace {

// Eight bytes at a time: a text may be hundreds of MB.
bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A MULTIPLE request's list is read whole or refused, and its answer written in one request: 32,768
// atoms (128 KiB) fit a server without BIG-REQUESTS.
constexpr std::uint32_t kMaxMultipleAtoms = 1u << 15;

}  // namespace

// The Latin-1 form of a UTF-8 text, as STRING serves it: one byte per character, "?" for a character
// beyond Latin-1 and for each invalid sequence. One form per offer, shared by every transfer of it.
// Its size is the decoder's count of characters, known without converting, so answering a request
// copies nothing; the bytes are converted only as far as some requestor has fetched them, so
// requestors that never fetch cost nothing, and kept while the offer or a transfer lasts: at most
// one more copy of the text, however many requestors. An ASCII text is its own Latin-1 form: that is
// found out at the first request too, not when the offer is made, since a look at every byte of a
// large text would hold up taking the clipboard. Made with the offer, then used by the serving thread
// only.
class Latin1Form {
 public:
  explicit Latin1Form(std::shared_ptr<const std::string> utf8) : utf8_(std::move(utf8)) {}

  std::size_t size() {
    if (!size_) size_ = ascii() ? utf8_->size() : utf8_char_count(*utf8_);
    return *size_;
  }

  // Up to n bytes from `offset`.
  std::string_view bytes(std::size_t offset, std::size_t n) {
    if (ascii()) return std::string_view(*utf8_).substr(std::min(offset, utf8_->size()), n);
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

  bool ascii() {
    if (!ascii_) ascii_ = is_ascii(*utf8_);
    return *ascii_;
  }

  std::shared_ptr<const std::string> utf8_;
  std::optional<bool> ascii_;
  std::optional<std::size_t> size_;
  std::string done_;      // the form as far as it is converted
  std::size_t read_ = 0;  // bytes of the text converted
};

std::size_t Served::size() const { return latin1 ? latin1->size() : data->size(); }

std::string_view Served::bytes(std::size_t offset, std::size_t n) const {
  return latin1 ? latin1->bytes(offset, n) : std::string_view(*data).substr(offset, n);
}

SelectionServer::SelectionServer(Connection conn, const Atoms& atoms, const ClipboardLimits& limits)
    : limits_(limits), atoms_(atoms), owner_(std::move(conn)) {}

Result<std::unique_ptr<SelectionServer>> SelectionServer::start(Connection conn, const Atoms& atoms,
                                                                ClipboardLimits limits) {
  // A property write must fit in one request: a server without BIG-REQUESTS takes 256 KiB at most,
  // and a larger request would close the connection.
  std::size_t max_request = static_cast<std::size_t>(xcb_get_maximum_request_length(conn.c)) * 4;
  if (max_request > 4096) limits.chunk_bytes = std::min(limits.chunk_bytes, max_request - 1024);
  std::unique_ptr<SelectionServer> server(new SelectionServer(std::move(conn), atoms, limits));
  if (::pipe2(server->wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot create a pipe");
  SelectionServer* raw = server.get();
  try {
    server->thread_ = std::thread([raw] { raw->serve(); });
  } catch (const std::system_error&) {
    return fail("cannot start the clipboard thread");
  }
  return server;
}

SelectionServer::~SelectionServer() {
  if (thread_.joinable()) {
    stopping_ = true;
    char b = 'x';
    (void)!::write(wake_pipe_[1], &b, 1);
    thread_.join();
  }
  for (int fd : wake_pipe_)
    if (fd >= 0) ::close(fd);
}

Result<Offer> SelectionServer::build_offer(const ClipboardContent& c,
                                           const std::shared_ptr<const ClipboardContent>& shared) const {
  Offer o;
  auto buffer = [&](const std::string& s) {
    return shared ? std::shared_ptr<const std::string>(shared, &s) : std::make_shared<const std::string>(s);
  };
  auto put = [&](AtomId target, xcb_atom_t type, std::string data) {
    o.targets[atoms_[target]] = Served{type, std::make_shared<const std::string>(std::move(data))};
  };
  if (c.text) {
    // One buffer for every text target, so a large text is held once. TEXT lets the owner pick
    // the encoding; STRING is Latin-1 by definition, the same bytes for an ASCII text and one
    // form shared by all its requestors for any other.
    auto text = buffer(*c.text);
    for (auto [target, type] : {std::pair{kUtf8String, kUtf8String}, {kTextPlainUtf8, kTextPlainUtf8},
                                {kTextPlain, kTextPlain}, {kText, kUtf8String}})
      o.targets[atoms_[target]] = Served{atoms_[type], text};
    o.targets[XCB_ATOM_STRING] = Served{XCB_ATOM_STRING, text, std::make_shared<Latin1Form>(text)};
  }
  if (c.html) o.targets[atoms_[kTextHtml]] = Served{atoms_[kTextHtml], buffer(*c.html)};
  if (c.files) {
    put(kUriList, atoms_[kUriList], encode_uri_list(*c.files));
    put(kGnomeCopiedFiles, atoms_[kGnomeCopiedFiles], encode_gnome_copied_files(*c.files));
  }
  // An image is served as the file it came as, under its type, shared like the text.
  if (c.image) {
    if (c.image->bytes.empty()) return fail("no image data");
    if (!is_image_type(c.image->type)) return fail("not an image type: " + c.image->type);
    xcb_atom_t type = atoms_[kImagePng];
    if (c.image->type != kPngType) {
      // Asked on the serving connection: short looks, as for the ownership question.
      type = intern_atom(owner_.c, c.image->type, SteadyClock::now() + limits_.reply_wait, kSharedConnectionSlice);
      wake();
    }
    if (type == XCB_NONE) return fail("the X server did not answer in time");
    o.targets[type] = Served{type, buffer(c.image->bytes)};
  }
  return o;
}

// Withdraws an offer that did not get the selection, unless a newer one replaced it meanwhile.
void SelectionServer::withdraw(int idx, std::uint64_t gen) {
  {
    std::lock_guard lock(offer_mu_);
    if (generation_[idx] == gen) {
      offers_[idx].reset();
      ++generation_[idx];
    }
  }
  offer_cv_.notify_all();
}

Result<bool> SelectionServer::claim(Offer offer, Selection selection, xcb_timestamp_t time, std::uint64_t& gen) {
  offer.time = time;
  int idx = selection == Selection::Clipboard ? 0 : 1;
  xcb_atom_t sel = atoms_.selection(selection);
  {
    std::lock_guard lock(offer_mu_);
    if (owner_broken_) return fail("X connection lost");
    if (offers_[idx]) replaced_gen_[idx] = generation_[idx];
    offers_[idx] = std::move(offer);
    gen = ++generation_[idx];
    xcb_set_selection_owner(owner_.c, owner_.window, sel, time);
  }
  offer_cv_.notify_all();  // a wait on the offer this one replaces ends
  XcbPtr<xcb_get_selection_owner_reply_t> now(
      xcb_get_selection_owner_reply(owner_.c, xcb_get_selection_owner(owner_.c, sel), nullptr));
  if (!now || now->owner != owner_.window) {
    withdraw(idx, gen);
    if (!now) return fail("X connection lost");
    return false;
  }
  wake();
  return true;
}

Result<bool> SelectionServer::claim_clipboard_since(Result<Offer> offer, SelectionTime since) {
  if (!offer) return std::unexpected(offer.error());
  std::uint64_t gen = 0;
  return claim(std::move(*offer), Selection::Clipboard, since.value, gen);
}

void SelectionServer::wait_until_replaced(Selection selection, std::uint64_t gen) {
  int idx = selection == Selection::Clipboard ? 0 : 1;
  std::unique_lock lock(offer_mu_);
  offer_cv_.wait(lock, [&] { return generation_[idx] != gen; });
}

OfferOwnership SelectionServer::owns_with_offer_of(Selection selection, const ClipboardContent& source) {
  int idx = selection == Selection::Clipboard ? 0 : 1;
  std::uint64_t gen = 0;
  OfferOwnership answer;
  {
    std::lock_guard lock(offer_mu_);
    if (owner_broken_ || !offers_[idx] || offers_[idx]->source.get() != &source) return answer;
    gen = generation_[idx];
    answer.since = SelectionTime{offers_[idx]->time};
  }
  // Asked on the serving connection, whose thread may take the reply off the socket before this one
  // looks: short slices see it in xcb's queue.
  auto got = await_reply<xcb_get_selection_owner_reply_t>(
      owner_.c, xcb_get_selection_owner(owner_.c, atoms_.selection(selection)), SteadyClock::now() + limits_.reply_wait,
      kSharedConnectionSlice);
  // And this look may have taken another client's request into xcb's queue while the serving thread
  // sleeps on the socket: that requestor would wait until something else woke it.
  wake();
  std::lock_guard lock(offer_mu_);
  // A SelectionClear or a newer offer of ours while the server answered.
  if (generation_[idx] != gen) return OfferOwnership{};
  if (!got.reply) {
    answer.state = Ownership::Unknown;
    answer.why = got.late ? "the X server did not answer in time" : "X connection lost";
    return answer;
  }
  answer.state = got.reply->owner == owner_.window ? Ownership::Ours : Ownership::Taken;
  return answer;
}

void SelectionServer::wait_until_gone(Selection selection, const ClipboardContent& source) {
  int idx = selection == Selection::Clipboard ? 0 : 1;
  std::unique_lock lock(offer_mu_);
  if (!offers_[idx] || offers_[idx]->source.get() != &source) return;
  const std::uint64_t gen = generation_[idx];
  offer_cv_.wait(lock, [&] { return generation_[idx] != gen; });
}

void SelectionServer::wake() const {
  char b = 'w';
  (void)!::write(wake_pipe_[1], &b, 1);
}

void SelectionServer::notify_requestor(const xcb_selection_request_event_t& req, xcb_atom_t property) {
  talvex::notify_requestor(owner_.c, req, property);
}

// Writes one target's data to the requestor's property; large data starts an INCR transfer, whose
// chunks are written as the requestor asks for them. False when the target is not offered.
bool SelectionServer::convert(const Offer& offer, OfferId id, xcb_window_t requestor, xcb_atom_t target,
                              xcb_atom_t property) {
  if (target == atoms_[kTargets]) {
    std::vector<xcb_atom_t> list = {atoms_[kTargets], atoms_[kTimestamp], atoms_[kMultiple]};
    for (const auto& [t, _] : offer.targets) list.push_back(t);
    xcb_change_property(owner_.c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(list.size()), list.data());
    return true;
  }
  if (target == atoms_[kTimestamp]) {
    xcb_change_property(owner_.c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &offer.time);
    return true;
  }
  auto it = offer.targets.find(target);
  if (it == offer.targets.end()) return false;
  const Served& s = it->second;
  const std::size_t size = s.size();
  if (size <= limits_.chunk_bytes) {
    std::string_view data = s.bytes(0, size);
    xcb_change_property(owner_.c, XCB_PROP_MODE_REPLACE, requestor, property, s.type, 8,
                        static_cast<std::uint32_t>(data.size()), data.data());
    return true;
  }
  // The requestor deleting the property asks for the next chunk, so watch its window.
  std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(owner_.c, requestor, XCB_CW_EVENT_MASK, &mask);
  std::uint32_t hint = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
  xcb_change_property(owner_.c, XCB_PROP_MODE_REPLACE, requestor, property, atoms_[kIncr], 32, 1, &hint);
  std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
  transfers_.push_back(Transfer{requestor, property, s, id, 0, false, SteadyClock::now(), std::nullopt});
  return true;
}

// Each pair is converted as a request of its own would be, INCR included, up to
// limits.max_multiple_pairs pairs; the pairs past them are refused (None), so one request costs a
// bounded time whatever it names.
// The list is typed ATOM_PAIR, or ATOM by some requestors; the answer keeps the type the requestor
// gave, which is the type it reads back.
void SelectionServer::serve_multiple(const Offer& offer, OfferId id, const xcb_selection_request_event_t& req,
                                     xcb_atom_t property) {
  auto cookie =
      xcb_get_property(owner_.c, 0, req.requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxMultipleAtoms);
  XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(owner_.c, cookie, nullptr));
  const bool pair_list =
      reply && reply->format == 32 && (reply->type == atoms_[kAtomPair] || reply->type == XCB_ATOM_ATOM);
  if (!pair_list || reply->bytes_after > 0) {
    notify_requestor(req, XCB_NONE);
    return;
  }
  auto* pairs = static_cast<xcb_atom_t*>(xcb_get_property_value(reply.get()));
  std::size_t n = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
  std::vector<xcb_atom_t> out(pairs, pairs + n);
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    bool served = i / 2 < limits_.max_multiple_pairs && out[i] != atoms_[kMultiple] &&
                  convert(offer, id, req.requestor, out[i], out[i + 1]);
    if (!served) out[i + 1] = XCB_NONE;
  }
  xcb_change_property(owner_.c, XCB_PROP_MODE_REPLACE, req.requestor, property, reply->type, 32,
                      static_cast<std::uint32_t>(out.size()), out.data());
  notify_requestor(req, property);
}

void SelectionServer::on_selection_request(const xcb_selection_request_event_t& req) {
  // Obsolete requestors name no property: the target doubles as the property then.
  xcb_atom_t property = req.property == XCB_NONE ? req.target : req.property;
  std::optional<Offer> offer;
  OfferId id{atoms_.selection_index(req.selection), 0};
  {
    std::lock_guard lock(offer_mu_);
    int idx = id.selection;
    if (idx >= 0 && offers_[idx] && (req.time == XCB_CURRENT_TIME || req.time >= offers_[idx]->time)) {
      offer = offers_[idx];
      id.gen = generation_[idx];
    }
  }
  if (!offer) return notify_requestor(req, XCB_NONE);
  if (req.target == atoms_[kMultiple]) return serve_multiple(*offer, id, req, property);
  notify_requestor(req, convert(*offer, id, req.requestor, req.target, property) ? property : XCB_NONE);
}

void SelectionServer::on_selection_clear(const xcb_selection_clear_event_t& ev) {
  // A clear read only after a newer offer of ours took the selection back is stale: the server
  // says who owns it now. (Timestamps cannot tell: the time another client's CurrentTime gets can
  // be earlier than the one our offer was stamped with.)
  // Asked under the offer lock: a new offer takes the selection under that lock too, so this
  // question reaches the server after its SetSelectionOwner and never drops the new offer.
  std::lock_guard lock(offer_mu_);
  XcbPtr<xcb_get_selection_owner_reply_t> now(
      xcb_get_selection_owner_reply(owner_.c, xcb_get_selection_owner(owner_.c, ev.selection), nullptr));
  if (now && now->owner == owner_.window) return;
  int idx = atoms_.selection_index(ev.selection);
  if (idx < 0 || !offers_[idx]) return;
  replaced_gen_[idx] = generation_[idx];
  offers_[idx].reset();
  ++generation_[idx];
  offer_cv_.notify_all();
}

void SelectionServer::on_property_delete(const xcb_property_notify_event_t& ev) {
  auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
    return t.requestor == ev.window && t.property == ev.atom;
  });
  if (it == transfers_.end()) return;
  Transfer& t = *it;
  if (t.finished) {
    end_transfer(it);
    return;
  }
  std::string_view chunk = t.served.bytes(t.offset, limits_.chunk_bytes);
  const std::size_t n = chunk.size();
  xcb_change_property(owner_.c, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.served.type, 8,
                      static_cast<std::uint32_t>(n), chunk.data());
  t.offset += n;
  t.finished = n == 0;
  t.last_progress = SteadyClock::now();
  if (t.finished) end_transfer(it);
}

void SelectionServer::end_transfer(std::vector<Transfer>::iterator it) {
  xcb_window_t w = it->requestor;
  transfers_.erase(it);
  bool more = std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) { return t.requestor == w; });
  if (!more) {
    std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(owner_.c, w, XCB_CW_EVENT_MASK, &none);
  }
}

// Ends the transfers that would keep data alive past the serving rules (see the header).
void SelectionServer::drop_transfers() {
  std::uint64_t current[2], newest_replaced[2];
  {
    std::lock_guard lock(offer_mu_);
    std::copy(std::begin(generation_), std::end(generation_), current);
    std::copy(std::begin(replaced_gen_), std::end(replaced_gen_), newest_replaced);
  }
  auto replaced = [&](const Transfer& t) { return t.offer.gen != current[t.offer.selection]; };
  const auto now = SteadyClock::now();
  for (std::size_t i = 0; i < transfers_.size();) {
    Transfer& t = transfers_[i];
    bool drop = now - t.last_progress > limits_.requestor_wait;  // stopped fetching
    if (replaced(t)) {
      if (!t.replaced_since) t.replaced_since = now;
      drop = drop || t.offer.gen != newest_replaced[t.offer.selection] ||
             now - *t.replaced_since > limits_.requestor_wait;
    }
    if (drop)
      end_transfer(transfers_.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
}

void SelectionServer::serve() {
  int xfd = xcb_get_file_descriptor(owner_.c);
  while (!stopping_) {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(owner_.c)) {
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
    drop_transfers();
    xcb_flush(owner_.c);
    if (xcb_connection_has_error(owner_.c)) {
      std::lock_guard lock(offer_mu_);
      owner_broken_ = true;
      for (int i = 0; i < 2; ++i) {
        offers_[i].reset();
        ++generation_[i];
      }
      offer_cv_.notify_all();
      return;
    }
    int timeout = transfers_.empty() ? -1 : 250;
    pollfd pfds[2] = {{xfd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(pfds, 2, timeout) > 0 && (pfds[1].revents & POLLIN)) {
      char buf[64];
      (void)!::read(wake_pipe_[0], buf, sizeof buf);
    }
  }
}

}  // namespace talvex::x11
