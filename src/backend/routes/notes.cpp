/*
 * Passes note requests on to the notes store, which produces the replies. Bodies go over as raw
 * bytes, so this layer neither checks nor parses their JSON; a body that cannot be read is
 * answered here and the store is not called.
 */
#include "backend/routes/notes.hpp"

#include <string>
#include <utility>

#include "backend/user_data/notes_store.hpp"
#include "platform/http_extract.hpp"

namespace orv {

void mount_notes(http::Router& router, const AppStateHandle& state) {
  router.route("/user/notes", {"GET", "POST"}, [state](http::Request& req) -> Task<http::Response> {
    // Only the list read asks whether the request is a sync read; the store gets the answer as a
    // flag.
    if (req.method != "POST") co_return co_await user_data::notes_list(state, user_data::is_sync_read(req));
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await user_data::notes_create(state, std::move(*body));
  });
  router.route("/user/notes/sync", {"POST"}, [state](http::Request& req) -> Task<http::Response> {
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await user_data::notes_sync(state, std::move(*body));
  });
  router.route("/user/notes/:note_id", {"PUT", "DELETE"}, [state](http::Request& req) -> Task<http::Response> {
    std::string id = *req.param("note_id");
    // Deleting needs just the id, so it returns before the body is read.
    if (req.method == "DELETE") co_return co_await user_data::notes_delete(state, std::move(id));
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await user_data::notes_update(state, std::move(id), std::move(*body));
  });
}

}  // namespace orv
