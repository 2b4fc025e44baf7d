/*
 * Maps each account route to a function in the account namespace and does little work of its own.
 * Routes that take input go through account_body_route, which reads the body and hands owned
 * strings to a plain function pointer; profile reads, logout, suspension and chart link reads
 * bypass it and leave the body alone. That pointer type is why the fixed-path forwards are
 * templates over constants and the other body handlers are lambdas without captures. Every handler
 * works on the AppState reached through its own captured copy of the handle.
 */
#include "backend/routes/account.hpp"

#include <string>
#include <utility>

#include "backend/account/account_lifecycle.hpp"
#include "backend/account/account_publications.hpp"
#include "backend/account/account_relay.hpp"
#include "backend/account/account_sign_in.hpp"
#include "platform/http_extract.hpp"

namespace orv {
namespace {

using AccountBodyHandler = Task<http::Response> (*)(AppState&, std::string method, std::string param,
                                                    std::string body);

// Reads the whole body under the route's framework limit, then calls `fn`
// with the method, the `:id` parameter (or "") and the bytes.
http::Handler account_body_route(const AppStateHandle& state, AccountBodyHandler fn) {
  // This lambda is a coroutine, so after a suspension it still reaches `state` and `fn` through
  // the closure object. The stored handler must therefore outlive any request that is still
  // running.
  return [state, fn](http::Request& request) -> Task<http::Response> {
    auto body = co_await http::read_body_bytes(request);
    // A failed read already carries a complete response, so it goes straight back to the page and
    // `fn` never runs.
    if (!body) co_return std::move(body.error());
    // Named arguments: g++ 12 mishandles temporaries in co_await expressions.
    const std::string* found = request.param("id");
    // The method and id are copied out of the request, because `fn` takes its strings by value and
    // may suspend; the body is moved instead, which avoids a second copy of a large upload.
    std::string method = request.method;
    std::string id = found != nullptr ? *found : std::string();
    std::string bytes = std::move(*body);
    co_return co_await fn(*state, std::move(method), std::move(id), std::move(bytes));
  };
}

// The public forwards: the body goes out as it came.
template <const char* kPath>
Task<http::Response> account_public_forward(AppState& state, std::string, std::string, std::string body) {
  // No co_await is needed here, so the inner task is returned directly. The method and id
  // parameters are ignored but must stay to match AccountBodyHandler.
  return account::public_account_route(state, kPath, std::move(body));
}

// The authorised forwards with a JSON body.
template <const char* kMethod, const char* kPath>
Task<http::Response> account_authorised_forward(AppState& state, std::string, std::string, std::string body) {
  // Parsing comes before the relay, so a body such as `{bad` is answered with the parser's own
  // error response and the account service sees no request.
  auto value = account::parse_account_json_body(body);
  if (!value) co_return std::move(value.error());
  std::string method = kMethod, path = kPath;
  // The relay takes an optional body: a value here, std::nullopt for the profile read below, which
  // has nothing to send.
  std::optional<nlohmann::json> forwarded = std::move(*value);
  co_return co_await account::relay_account_service_response(state, std::move(method), std::move(path),
                                                             std::move(forwarded));
}

// These are named arrays because a string literal cannot be a template argument, while the address
// of an object with static storage can.
constexpr char kSendCode[] = "/account/send-code";
constexpr char kResetPassword[] = "/account/reset-password";
constexpr char kDeleteCancel[] = "/account/delete/cancel";
constexpr char kChangePassword[] = "/account/change-password";
constexpr char kProfile[] = "/account/profile";
constexpr char kPost[] = "POST";
constexpr char kPatch[] = "PATCH";

}  // namespace

void mount_account(http::Router& router, const AppStateHandle& state) {
  router.route("/api/user/send-code", {"POST"}, account_body_route(state, &account_public_forward<kSendCode>));
  router.route("/api/user/register", {"POST"},
               account_body_route(state, [](AppState& s, std::string, std::string, std::string body) {
                 // Register and login differ in the remote path alone. They do not use the public
                 // forward because their replies carry tokens, which have to be stored here and
                 // kept from the page.
                 return account::sign_in_with_account_service(s, "/account/register", std::move(body));
               }));
  router.route("/api/user/login", {"POST"},
               account_body_route(state, [](AppState& s, std::string, std::string, std::string body) {
                 return account::sign_in_with_account_service(s, "/account/login", std::move(body));
               }));
  router.route("/api/user/reset-password", {"POST"},
               account_body_route(state, &account_public_forward<kResetPassword>));
  router.route("/api/user/delete/cancel", {"POST"}, account_body_route(state, &account_public_forward<kDeleteCancel>));
  router.route("/api/user/change-password", {"POST"},
               account_body_route(state, &account_authorised_forward<kPost, kChangePassword>));
  router.route("/api/user/profile", {"GET"}, [state](http::Request&) -> Task<http::Response> {
    std::string method = "GET", path = kProfile;
    co_return co_await account::relay_account_service_response(*state, std::move(method), std::move(path), std::nullopt);
  });
  router.route("/api/user/profile", {"PATCH"}, account_body_route(state, &account_authorised_forward<kPatch, kProfile>));
  router.route("/api/user/logout", {"POST"}, [state](http::Request&) -> Task<http::Response> {
    co_return co_await account::logout_account(*state);
  });
  router.route("/api/user/session/suspend", {"POST"}, [state](http::Request&) -> Task<http::Response> {
    // Suspension yields its response at once with nothing to await; co_return is what turns the
    // lambda into the Task the router expects.
    co_return account::suspend_account_session(*state);
  });

  router.route("/api/user/chart-links/:id", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    const std::string* found = request.param("id");
    std::string id = found != nullptr ? *found : std::string();
    co_return co_await account::chart_link_read(*state, std::move(id));
  });
  router.route("/api/user/chart-links/:id", {"POST"},
               account_body_route(state, [](AppState& s, std::string, std::string id, std::string body) {
                 // The last argument is the suffix after the id: empty to save the link,
                 // "/sharing" in the route below.
                 return account::chart_link_request(s, std::move(id), std::move(body), "");
               }));
  router.route("/api/user/chart-links/:id/sharing", {"POST"},
               account_body_route(state, [](AppState& s, std::string, std::string id, std::string body) {
                 return account::chart_link_request(s, std::move(id), std::move(body), "/sharing");
               }));

  // GET shares the body wrapper with POST, so the publication handler receives a GET's body too
  // and can refuse an oversized one. The method is passed on because one handler serves both.
  router.route("/api/user/pine-publications", {"GET", "POST"},
               account_body_route(state, [](AppState& s, std::string method, std::string, std::string body) {
                 return account::pine_publication_request(s, "", std::move(method), std::move(body));
               }));
  router.route("/api/user/pine-publications/customers", {"POST"},
               account_body_route(state, [](AppState& s, std::string method, std::string, std::string body) {
                 return account::pine_publication_request(s, "customers", std::move(method), std::move(body));
               }));
  router.route("/api/user/pine-publications/catalog", {"GET"},
               account_body_route(state, [](AppState& s, std::string method, std::string, std::string body) {
                 return account::pine_publication_request(s, "catalog", std::move(method), std::move(body));
               }));
  router.route("/api/user/pine-publications/:id/grants", {"GET", "POST"},
               account_body_route(state, [](AppState& s, std::string method, std::string id, std::string body) {
                 // The id is joined to the suffix unchecked, so `id` with "/grants" becomes
                 // "<id>/grants". Rejecting a malformed id, such as one with a decoded slash, is
                 // left to pine_publication_request.
                 return account::pine_publication_request(s, id + "/grants", std::move(method), std::move(body));
               }));
  router.route("/api/user/pine-publications/:id/compile", {"POST"},
               account_body_route(state, [](AppState& s, std::string method, std::string id, std::string body) {
                 return account::pine_publication_request(s, id + "/compile", std::move(method), std::move(body));
               }));
}

}  // namespace orv
