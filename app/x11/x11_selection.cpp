/*
 * Joins the two halves of clipboard access behind one object: a reader for what the selections
 * hold and a server for what we offer. open() connects both and gives them the same atoms and
 * limits. The get calls go straight to the reader, while set() needs both halves: the server
 * builds the offer, the reader supplies the X server's time, and the server claims the selection
 * as of that time.
 */
#include "app/x11/x11_selection.h"

#include "app/x11/selection_reader.h"
#include "app/x11/selection_server.h"
#include "app/x11/x11_connection.h"

namespace talvex {

struct X11Clipboard::Impl {
  Impl(x11::Connection reading, const x11::Atoms& atoms, const ClipboardLimits& limits,
       std::unique_ptr<x11::SelectionServer> serving)
      : reader(std::move(reading), atoms, limits), server(std::move(serving)) {}

  // Members are destroyed in reverse order of declaration, so this one must stay above the server.
  x11::SelectionReader reader;
  // Stops before the reader goes.
  std::unique_ptr<x11::SelectionServer> server;
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting Impl needs its full type, which the header only declares.
X11Clipboard::~X11Clipboard() = default;

Result<std::unique_ptr<X11Clipboard>> X11Clipboard::open(ClipboardLimits limits) {
  x11::Connection reading, owning;
  // INCR chunks are announced to the requestor by property changes, so the reading side asks for
  // those events.
  if (auto r = x11::connect(reading, XCB_EVENT_MASK_PROPERTY_CHANGE); !r) return std::unexpected(r.error());
  if (auto r = x11::connect(owning, XCB_EVENT_MASK_NO_EVENT); !r) return std::unexpected(r.error());
  // Atoms belong to the X server, not to a connection, so those interned over the reading one hold
  // for the owning one too.
  auto atoms = x11::intern_atoms(reading.c);
  if (!atoms) return std::unexpected(atoms.error());
  auto server = x11::SelectionServer::start(std::move(owning), *atoms, limits);
  if (!server) return std::unexpected(server.error());
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<X11Clipboard>(
      new X11Clipboard(std::make_unique<Impl>(std::move(reading), *atoms, limits, std::move(*server))));
}

Result<std::string> X11Clipboard::get_text(Selection selection) { return impl_->reader.get_text(selection); }
Result<std::string> X11Clipboard::get_html() { return impl_->reader.get_html(); }
Result<ClipboardImage> X11Clipboard::get_image() { return impl_->reader.get_image(); }
Result<std::vector<std::string>> X11Clipboard::get_file_list() { return impl_->reader.get_file_list(); }
Result<std::vector<std::string>> X11Clipboard::targets(Selection selection) { return impl_->reader.targets(selection); }
ClipboardContent X11Clipboard::read_offered() { return impl_->reader.read_offered(); }
Result<SelectionTime> X11Clipboard::server_time() { return impl_->reader.server_time(); }
OfferOwnership X11Clipboard::owns_clipboard_with(const ClipboardContent& offered) {
  return impl_->server->owns_with_offer_of(Selection::Clipboard, offered);
}
void X11Clipboard::wait_until_replaced(const ClipboardContent& offered) {
  impl_->server->wait_until_gone(Selection::Clipboard, offered);
}

namespace {

// The offer of content the caller keeps too, served from its buffers and known by it.
Result<x11::Offer> shared_offer(x11::SelectionServer& server, std::shared_ptr<const ClipboardContent> content) {
  auto offer = server.build_offer(*content, content);
  // The content is moved only now because build_offer() needed it above; a failed offer is
  // returned as it is.
  if (offer) offer->source = std::move(content);
  return offer;
}

// Takes the selection for the offer as of the server's time now; with wait_until_replaced, returns
// only once the offer has been replaced.
Result<void> claim_now(x11::SelectionReader& reader, x11::SelectionServer& server, Result<x11::Offer> offer,
                       Selection selection, bool wait_until_replaced) {
  if (!offer) return std::unexpected(offer.error());
  auto time = reader.server_time();
  if (!time) return std::unexpected(time.error());
  std::uint64_t gen = 0;
  auto claimed = server.claim(std::move(*offer), selection, time->value, gen);
  if (!claimed) return std::unexpected(claimed.error());
  // Two layers: an error means the claim itself failed, while false means it ran but did not win
  // the selection.
  if (!*claimed) return fail("another client keeps the selection");
  // gen ties the wait to this claim rather than to whatever is on offer later.
  if (wait_until_replaced) server.wait_until_replaced(selection, gen);
  return {};
}

}  // namespace

Result<void> X11Clipboard::set(const ClipboardContent& content, Selection selection, bool wait_until_replaced) {
  // The offer is built as an argument, so before claim_now() asks for the time: a slow build does
  // not age the timestamp.
  return claim_now(impl_->reader, *impl_->server, impl_->server->build_offer(content), selection,
                   wait_until_replaced);
}

Result<void> X11Clipboard::set(std::shared_ptr<const ClipboardContent> content, Selection selection,
                               bool wait_until_replaced) {
  return claim_now(impl_->reader, *impl_->server, shared_offer(*impl_->server, std::move(content)), selection,
                   wait_until_replaced);
}

Result<bool> X11Clipboard::set_unless_taken_since(const ClipboardContent& content, SelectionTime since) {
  // Uses the caller's time instead of asking for a new one, and hands over a failed build
  // unchecked.
  return impl_->server->claim_clipboard_since(impl_->server->build_offer(content), since);
}

Result<bool> X11Clipboard::set_unless_taken_since(std::shared_ptr<const ClipboardContent> content,
                                                  SelectionTime since) {
  return impl_->server->claim_clipboard_since(shared_offer(*impl_->server, std::move(content)), since);
}

}  // namespace talvex
