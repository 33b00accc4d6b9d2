#include "app/x11/selection_reader.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/paste/png_image.h"
#include "core/log/applog.h"
#include "core/paste/uri_list.h"
#include "core/runtime/utf8.h"

namespace talvex::x11 {

namespace {

using SteadyClock = SelectionReader::SteadyClock;
using ReadFail = SelectionReader::ReadFail;
using ReadError = SelectionReader::ReadError;

constexpr const char* kNoAnswerInTime = "the selection owner did not answer in time";
constexpr const char* kEndedShort = "the selection owner ended its transfer below the size it announced";
constexpr const char* kConnectionLost = "X connection lost";

// A TARGETS answer of more atoms is not a list we use: the owner is read as one that does not say
// what it has. The serving side refuses MULTIPLE lists past the same bound.
constexpr std::uint64_t kMaxTargets = 32768;
// How many names of listed targets a save asks for to find an image type.
constexpr std::size_t kMaxImageTypeLookups = 256;

// One GetProperty asks for at most this many 32-bit units: its reply is held whole before it is
// copied out, so this bounds what a read holds beyond its data. It also bounds a wait no deadline
// reaches: once a reply's head has come, xcb blocks until its body has, and a server kept busy by
// other clients sends a large reply in pieces between theirs (4 MiB replies held a wait up to
// 0.7 s; this size fits a socket's buffer).
constexpr std::uint32_t kPropertyRequestUnits = 1u << 16;  // 256 KiB

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) utf8_append(out, c);
  return out;
}

// Browsers have offered text/html as UTF-16 with a byte-order mark. The conversion holds the data
// and its UTF-8 only, and counts against the read's deadline.
std::expected<std::string, ReadError> html_to_utf8(std::string data, SteadyClock::time_point deadline) {
  const bool le_bom = data.size() >= 2 && (unsigned char)data[0] == 0xff && (unsigned char)data[1] == 0xfe;
  const bool be_bom = data.size() >= 2 && (unsigned char)data[0] == 0xfe && (unsigned char)data[1] == 0xff;
  if (le_bom || be_bom) {
    auto utf8 = utf16_to_utf8(std::string_view(data).substr(2), le_bom, deadline);
    if (!utf8) return std::unexpected(ReadError{ReadFail::Timeout, kNoAnswerInTime});
    data = std::move(*utf8);
  }
  while (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

// A decoded file list: nothing when the text holds no local file, an error when the list is not kept.
std::expected<std::optional<std::vector<std::string>>, ReadError> kept_file_list(FileList decoded) {
  if (decoded) return std::move(*decoded);
  switch (decoded.error()) {
    case FileListFail::NoFiles:
      break;
    case FileListFail::TooMany:
      return std::unexpected(
          ReadError{ReadFail::Broken, "more than " + std::to_string(kMaxFileListPaths) + " files"});
    case FileListFail::Late:
      return std::unexpected(ReadError{ReadFail::Timeout, kNoAnswerInTime});
  }
  return std::nullopt;
}

// What a save could not keep, for a reason other than the owner's refusal (its own choice): logged
// at the end of the save, one line per reason naming the kinds as the line of what was restored
// does ("talvex: clipboard not kept (text+html): ...").
class NotKept {
 public:
  explicit NotKept(std::uint64_t read_limit) : read_limit_(read_limit) {}

  // kind: an index of kKinds.
  void add(std::size_t kind, const ReadError& e) {
    if (e.kind == ReadFail::Refused) return;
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
  std::string reason(const ReadError& e) const {
    if (e.kind == ReadFail::Timeout) return "not handed over in time";
    if (e.kind == ReadFail::TooLarge) {
      const bool mib = read_limit_ % (1u << 20) == 0;
      return "larger than " + std::to_string(mib ? read_limit_ >> 20 : read_limit_) + (mib ? " MiB" : " bytes");
    }
    return e.text;
  }

  std::uint64_t read_limit_;
  std::vector<std::pair<std::string, unsigned>> lines_;
};

}  // namespace

xcb_atom_t SelectionReader::AtomList::operator[](std::size_t i) const {
  xcb_atom_t atom;
  std::memcpy(&atom, bytes_.data() + 4 * i, 4);
  return atom;
}

bool SelectionReader::AtomList::contains(xcb_atom_t atom) const {
  for (std::size_t i = 0; i < size(); ++i)
    if ((*this)[i] == atom) return true;
  return false;
}

SelectionReader::SelectionReader(Connection conn, const Atoms& atoms, const ClipboardLimits& limits)
    : limits_(limits), atoms_(atoms), reader_(std::move(conn)) {}

SteadyClock::time_point SelectionReader::read_deadline() const {
  return SteadyClock::now() + limits_.whole_read_wait;
}

SteadyClock::time_point SelectionReader::wait_end(SteadyClock::time_point deadline) const {
  return std::min(SteadyClock::now() + limits_.reply_wait, deadline);
}

// Waits until `end` for the next event that `want` accepts; events it does not want are dropped
// (the reading window receives nothing else of interest).
template <class Want>
std::expected<XcbPtr<xcb_generic_event_t>, ReadError> SelectionReader::wait_event(SteadyClock::time_point end,
                                                                                 Want want) {
  for (;;) {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(reader_.c)) {
      XcbPtr<xcb_generic_event_t> ev(raw);
      if (SteadyClock::now() >= end) return std::unexpected(ReadError{ReadFail::Timeout, kNoAnswerInTime});
      if (want(ev.get())) return ev;
    }
    if (xcb_connection_has_error(reader_.c)) return std::unexpected(ReadError{ReadFail::Broken, kConnectionLost});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
    if (left <= 0) return std::unexpected(ReadError{ReadFail::Timeout, kNoAnswerInTime});
    pollfd pfd{xcb_get_file_descriptor(reader_.c), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
}

// Drops the events the connection has already taken in, without reading more.
void SelectionReader::drop_queued_events() {
  while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(reader_.c)) std::free(ev);
}

// The capacity a read's buffer grows to for `need` bytes: twice what it had, or the owner's INCR
// size hint once a quarter of that has come. A hint alone reserves nothing (an owner may announce
// any size and send little), and an honest one ends the growth at the exact size. Past half the
// read's limit it goes straight to the limit: growing copies the old buffer into the new one, and a
// buffer of more than half the limit copied would hold more than the limit for a moment.
std::size_t SelectionReader::grown_capacity(std::size_t capacity, std::uint64_t need, std::uint64_t hint,
                                            std::uint64_t limit) {
  std::uint64_t room = std::max<std::uint64_t>(need, 2 * std::uint64_t{capacity});
  if (hint >= need && need >= hint / 4) room = hint;
  if (room > limit / 2) room = limit;
  return static_cast<std::size_t>(room);
}

// Appends the property's value to `out` (`limit` counts what `out` holds already); with `remove`,
// the property is deleted along with its last part. `hint`: the INCR size hint, or 0.
std::expected<SelectionReader::Taken, ReadError> SelectionReader::take_property(xcb_atom_t prop, std::string& out,
                                                                               bool remove, std::uint64_t hint,
                                                                               std::uint64_t limit,
                                                                               SteadyClock::time_point deadline) {
  Taken taken;
  std::uint32_t offset = 0;
  for (;;) {
    auto cookie = xcb_get_property(reader_.c, remove, reader_.window, prop, XCB_GET_PROPERTY_TYPE_ANY, offset,
                                   kPropertyRequestUnits);
    auto got = await_reply<xcb_get_property_reply_t>(reader_.c, cookie, deadline);
    if (got.late) return std::unexpected(ReadError{ReadFail::Timeout, kNoAnswerInTime});
    XcbPtr<xcb_get_property_reply_t> reply = std::move(got.reply);
    if (!reply) return std::unexpected(ReadError{ReadFail::Broken, kConnectionLost});
    taken.type = reply->type;
    taken.format = reply->format;
    const auto len = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    // The server says what it holds: a value past the limit is refused before it is read.
    const std::uint64_t held = std::uint64_t{out.size()} + len + reply->bytes_after;
    if (held > limit) return std::unexpected(ReadError{ReadFail::TooLarge, "selection too large"});
    // An empty buffer takes the whole value at once; one with data grows with what comes.
    const std::uint64_t need = out.empty() ? held : out.size() + len;
    if (need > out.capacity()) {
      // reserve() would make it twice the old capacity when asked for less; a new string takes
      // exactly what it is asked for.
      std::string grown;
      grown.reserve(grown_capacity(out.capacity(), need, hint, limit));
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
std::expected<xcb_timestamp_t, ReadError> SelectionReader::server_time(SteadyClock::time_point deadline) {
  xcb_change_property(reader_.c, XCB_PROP_MODE_APPEND, reader_.window, atoms_[kTimeProperty], XCB_ATOM_INTEGER, 8, 0,
                      nullptr);
  xcb_flush(reader_.c);
  auto ev = wait_event(wait_end(deadline), [&](xcb_generic_event_t* e) {
    if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
    auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(e);
    return pn->window == reader_.window && pn->atom == atoms_[kTimeProperty];
  });
  if (!ev) return std::unexpected(ev.error());
  return reinterpret_cast<xcb_property_notify_event_t*>(ev->get())->time;
}

std::expected<SelectionReader::Property, ReadError> SelectionReader::read(xcb_atom_t selection, xcb_atom_t target,
                                                                       SteadyClock::time_point deadline) {
  return read(selection, target, deadline, limits_.max_read_bytes);
}

std::expected<SelectionReader::Property, ReadError> SelectionReader::read(xcb_atom_t selection, xcb_atom_t target,
                                                                       SteadyClock::time_point deadline,
                                                                       std::uint64_t limit) {
  std::lock_guard lock(read_mu_);
  if (xcb_connection_has_error(reader_.c)) return std::unexpected(ReadError{ReadFail::Broken, kConnectionLost});
  // Past the deadline nothing more is asked of the owner.
  if (SteadyClock::now() >= deadline) return std::unexpected(ReadError{ReadFail::Timeout, kNoAnswerInTime});
  auto time = server_time(deadline);
  if (!time) return std::unexpected(time.error());
  xcb_atom_t prop = atoms_[kReadProperty];
  xcb_delete_property(reader_.c, reader_.window, prop);
  xcb_convert_selection(reader_.c, reader_.window, selection, target, prop, *time);
  xcb_flush(reader_.c);
  auto result = read_reply(selection, target, prop, *time, limit, deadline);
  // An owner left waiting (a late answer, the rest of an INCR transfer given up on or refused)
  // writes into the property once it is deleted, which the next read does first, and however many
  // property names took turns, a later read would come back to one of them: later reads use a
  // window of their own, and the events about the old one still queued are dropped.
  if (!result && result.error().kind != ReadFail::Refused) {
    xcb_destroy_window(reader_.c, reader_.window);
    reader_.create_window(XCB_EVENT_MASK_PROPERTY_CHANGE);
    drop_queued_events();
  }
  return result;
}

std::expected<SelectionReader::Property, ReadError> SelectionReader::read_reply(xcb_atom_t selection, xcb_atom_t target,
                                                                             xcb_atom_t prop, xcb_timestamp_t time,
                                                                             std::uint64_t limit,
                                                                             SteadyClock::time_point deadline) {
  auto ev = wait_event(wait_end(deadline), [&](xcb_generic_event_t* e) {
    if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
    auto* sn = reinterpret_cast<xcb_selection_notify_event_t*>(e);
    return sn->requestor == reader_.window && sn->selection == selection && sn->target == target &&
           (sn->time == time || sn->time == XCB_CURRENT_TIME);
  });
  if (!ev) return std::unexpected(ev.error());
  auto* sn = reinterpret_cast<xcb_selection_notify_event_t*>(ev->get());
  if (sn->property == XCB_NONE) return std::unexpected(ReadError{ReadFail::Refused, "the owner refused the conversion"});
  // Read before it is deleted: deleting an INCR announcement is what starts the transfer.
  Property first;
  auto answer = take_property(prop, first.data, false, 0, limit, deadline);
  if (!answer) return std::unexpected(answer.error());
  if (answer->type != atoms_[kIncr]) {
    xcb_delete_property(reader_.c, reader_.window, prop);
    xcb_flush(reader_.c);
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
  if (hint > limit) return std::unexpected(ReadError{ReadFail::TooLarge, "selection too large"});
  xcb_delete_property(reader_.c, reader_.window, prop);
  xcb_flush(reader_.c);
  Property whole;
  for (;;) {
    auto chunk_ev = wait_event(wait_end(deadline), [&](xcb_generic_event_t* e) {
      if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
      auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(e);
      return pn->window == reader_.window && pn->atom == prop && pn->state == XCB_PROPERTY_NEW_VALUE;
    });
    if (!chunk_ev) return std::unexpected(chunk_ev.error());
    // Every notice already queued came before the read below, which takes their values with this
    // one's: an owner that writes without waiting to be asked queues them faster than one read
    // each would empty the queue.
    drop_queued_events();
    auto chunk = take_property(prop, whole.data, true, hint, limit, deadline);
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

// The targets the owner lists. A reply that is not a list of atoms, or a longer one than any owner
// needs, counts as a refusal.
std::expected<SelectionReader::AtomList, ReadError> SelectionReader::read_targets(xcb_atom_t selection,
                                                                                  SteadyClock::time_point deadline) {
  auto p = read(selection, atoms_[kTargets], deadline, kMaxTargets * 4);
  if (!p && p.error().kind == ReadFail::TooLarge)
    return std::unexpected(ReadError{ReadFail::Refused, "more than " + std::to_string(kMaxTargets) + " targets"});
  if (!p) return std::unexpected(p.error());
  if (p->format != 32) return std::unexpected(ReadError{ReadFail::Refused, "bad TARGETS reply"});
  return AtomList(std::move(p->data));
}

// Text through one target. STRING data is Latin-1; TEXT lets the owner choose the encoding, and
// only the two we can read are taken.
std::expected<std::string, ReadError> SelectionReader::read_text(xcb_atom_t selection, xcb_atom_t target,
                                                                SteadyClock::time_point deadline) {
  auto p = read(selection, target, deadline);
  if (!p) return std::unexpected(p.error());
  if (p->type == XCB_ATOM_STRING) return latin1_to_utf8(p->data);
  if (target == atoms_[kText] && p->type != atoms_[kUtf8String])
    return std::unexpected(ReadError{ReadFail::Refused, "text in an encoding we cannot read"});
  return std::move(p->data);
}

// The text without asking what the owner offers: UTF-8, or Latin-1 STRING when that is refused.
std::expected<std::string, ReadError> SelectionReader::read_any_text(xcb_atom_t selection,
                                                                    SteadyClock::time_point deadline) {
  auto p = read(selection, atoms_[kUtf8String], deadline);
  if (!p && p.error().kind == ReadFail::Refused) {
    p = read(selection, XCB_ATOM_STRING, deadline);
    if (p && p->type == XCB_ATOM_STRING) p->data = latin1_to_utf8(p->data);
  }
  if (!p) return std::unexpected(p.error());
  return std::move(p->data);
}

Result<std::string> SelectionReader::get_text(Selection selection) {
  auto t = read_any_text(atoms_.selection(selection), read_deadline());
  if (!t) return fail(t.error().text);
  return std::move(*t);
}

Result<std::string> SelectionReader::get_html() {
  const auto deadline = read_deadline();
  auto p = read(atoms_[kClipboard], atoms_[kTextHtml], deadline);
  if (!p) return fail(p.error().text);
  auto html = html_to_utf8(std::move(p->data), deadline);
  if (!html) return fail(html.error().text);
  return std::move(*html);
}

// image/png when the owner lists it, else the first listed target named as an image type. Only
// names we do not know already are asked for, and of those the first kMaxImageTypeLookups: an owner
// may list any number of targets, and image types come early in real lists.
std::optional<SelectionReader::ImageTarget> SelectionReader::image_target(const AtomList& listed,
                                                                          SteadyClock::time_point deadline) {
  if (listed.contains(atoms_[kImagePng])) return ImageTarget{atoms_[kImagePng], kPngType};
  std::vector<xcb_atom_t> unknown;
  for (std::size_t i = 0; i < listed.size() && unknown.size() < kMaxImageTypeLookups; ++i) {
    const xcb_atom_t a = listed[i];
    if (std::find(std::begin(atoms_.ids), std::end(atoms_.ids), a) == std::end(atoms_.ids) && a != XCB_ATOM_STRING)
      unknown.push_back(a);
  }
  std::lock_guard lock(read_mu_);
  auto names = atom_names(reader_.c, unknown, deadline);
  if (!names) return std::nullopt;
  for (std::size_t i = 0; i < names->size(); ++i)
    if (is_image_type((*names)[i])) return ImageTarget{unknown[i], std::move((*names)[i])};
  return std::nullopt;
}

// image/png, or when the owner refuses it, the first image type it lists.
Result<ClipboardImage> SelectionReader::get_image() {
  const xcb_atom_t sel = atoms_[kClipboard];
  const auto deadline = read_deadline();
  auto p = read(sel, atoms_[kImagePng], deadline);
  if (p) return served_clipboard_image(std::move(p->data), kPngType, limits_.max_read_bytes);
  if (p.error().kind != ReadFail::Refused) return fail(p.error().text);
  auto listed = read_targets(sel, deadline);
  if (!listed) return fail(listed.error().text);
  auto target = image_target(*listed, deadline);
  if (!target || target->atom == atoms_[kImagePng]) return fail(p.error().text);
  auto other = read(sel, target->atom, deadline);
  if (!other) return fail(other.error().text);
  return served_clipboard_image(std::move(other->data), std::move(target->type), limits_.max_read_bytes);
}

Result<std::vector<std::string>> SelectionReader::get_file_list() {
  xcb_atom_t sel = atoms_[kClipboard];
  const auto deadline = read_deadline();
  auto p = read(sel, atoms_[kUriList], deadline);
  if (p) {
    auto paths = kept_file_list(decode_uri_list(p->data, deadline));
    if (!paths) return fail(paths.error().text);
    if (*paths) return std::move(**paths);
  } else if (p.error().kind != ReadFail::Refused) {
    return fail(p.error().text);
  }
  p = read(sel, atoms_[kGnomeCopiedFiles], deadline);
  if (!p) return fail(p.error().text);
  auto paths = kept_file_list(decode_gnome_copied_files(p->data, deadline));
  if (!paths) return fail(paths.error().text);
  if (*paths) return std::move(**paths);
  return fail("no file list");
}

Result<std::vector<std::string>> SelectionReader::targets(Selection selection) {
  const auto deadline = read_deadline();
  auto list = read_targets(atoms_.selection(selection), deadline);
  if (!list) return fail(list.error().text);
  std::vector<xcb_atom_t> atoms(list->size());
  for (std::size_t i = 0; i < atoms.size(); ++i) atoms[i] = (*list)[i];
  std::lock_guard lock(read_mu_);
  auto names = atom_names(reader_.c, atoms, deadline);
  if (!names) return fail(kNoAnswerInTime);
  return std::move(*names);
}

ClipboardContent SelectionReader::read_offered() {
  xcb_atom_t sel = atoms_[kClipboard];
  // One deadline for the whole save: once it has passed, every further read fails at once.
  const auto deadline = read_deadline();
  ClipboardContent c;
  NotKept lost(limits_.max_read_bytes);
  auto listed = read_targets(sel, deadline);
  if (!listed) {
    // An owner that refuses TARGETS does not say what it has, and a request for a kind it lacks may
    // still get its text (xclip answers every target so): only the text is taken, the kind every
    // owner has. One that does not answer in time would not answer the other reads either.
    if (listed.error().kind == ReadFail::Refused) {
      auto t = read_any_text(sel, deadline);
      if (t) c.text = std::move(*t);
      else lost.add(NotKept::kTextKind, t.error());
    } else {
      lost.add(NotKept::kAll, listed.error());
    }
    lost.log();
    return c;
  }
  auto lists = [&](xcb_atom_t a) { return listed->contains(a); };

  // A kind read through several targets is lost for the first failure that was not a refusal.
  std::optional<ReadError> failed;
  auto note = [&](const ReadError& e) {
    if (!failed && e.kind != ReadFail::Refused) failed = e;
  };
  auto settle = [&](bool kept, std::size_t kind) {
    if (!kept && failed) lost.add(kind, *failed);
    failed.reset();
  };

  // The other form of a file list is read only when the first does not hold one; a list too long to
  // keep would be as long in the other form.
  auto keep_files = [&](FileList decoded) {
    auto files = kept_file_list(std::move(decoded));
    if (files) c.files = std::move(*files);
    else note(files.error());
    return files.has_value();
  };
  bool decodable = true;
  if (lists(atoms_[kUriList])) {
    auto p = read(sel, atoms_[kUriList], deadline);
    if (p) decodable = keep_files(decode_uri_list(p->data, deadline));
    else note(p.error());
  }
  if (!c.files && decodable && lists(atoms_[kGnomeCopiedFiles])) {
    auto p = read(sel, atoms_[kGnomeCopiedFiles], deadline);
    if (p) keep_files(decode_gnome_copied_files(p->data, deadline));
    else note(p.error());
  }
  settle(c.files.has_value(), NotKept::kFilesKind);
  // One image, as the owner serves it: image/png when listed, else the first image type listed. Only
  // a PNG's header is read, for the size the cap counts.
  if (auto target = image_target(*listed, deadline)) {
    if (auto p = read(sel, target->atom, deadline)) {
      auto image = served_clipboard_image(std::move(p->data), std::move(target->type), limits_.max_read_bytes);
      if (image) c.image = std::move(*image);
      else lost.add(NotKept::kImageKind, {ReadFail::Broken, image.error().full()});
    } else {
      lost.add(NotKept::kImageKind, p.error());
    }
  }
  // One text: the first of its listed targets that can be read, UTF-8 ones first. Owners refuse
  // targets they list (or fail on them), and the next may still serve the same text.
  for (xcb_atom_t target : {atoms_[kUtf8String], atoms_[kTextPlainUtf8], xcb_atom_t{XCB_ATOM_STRING}, atoms_[kText],
                            atoms_[kTextPlain]}) {
    if (!lists(target)) continue;
    auto t = read_text(sel, target, deadline);
    if (t) {
      c.text = std::move(*t);
      break;
    }
    note(t.error());
  }
  settle(c.text.has_value(), NotKept::kTextKind);
  if (lists(atoms_[kTextHtml])) {
    auto p = read(sel, atoms_[kTextHtml], deadline);
    auto html = p ? html_to_utf8(std::move(p->data), deadline) : std::unexpected(p.error());
    if (html) c.html = std::move(*html);
    else lost.add(NotKept::kHtmlKind, html.error());
  }
  lost.log();
  return c;
}

Result<SelectionTime> SelectionReader::server_time() {
  std::lock_guard lock(read_mu_);
  auto t = server_time(read_deadline());
  if (!t) return fail(t.error().text);
  return SelectionTime{*t};
}

}  // namespace talvex::x11
