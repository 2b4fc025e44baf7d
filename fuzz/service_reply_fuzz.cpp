// Fuzz target of the replies of outside services and of the sidecar: account,
// package, data-server, router, descriptor, exchange, update and time replies,
// the sidecar's handshake and answers, and the loopback client's reply reader
// (a reply served from a loopback socket). The first byte picks the reader.
// Properties: the one-pass readers agree with their strict twins (router
// answer summary, compact history expansion).
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "backend/account/account_keychain.hpp"
#include "backend/account/account_network.hpp"
#include "backend/diagnostics/package_upload.hpp"
#include "backend/diagnostics/server_time.hpp"
#include "backend/history/history_data_server.hpp"
#include "backend/history/history_package_manifest.hpp"
#include "backend/indicators/intraday_fetch.hpp"
#include "backend/market_packages/market_manifest.hpp"
#include "backend/market_transport/client_derivation_plan_reader.hpp"
#include "backend/market_transport/compact_history.hpp"
#include "backend/market_transport/market_router_udf_history.hpp"
#include "backend/market_transport/stream_ticket_cache.hpp"
#include "backend/remote_history/descriptor_decode.hpp"
#include "backend/remote_history/descriptor_plan.hpp"
#include "backend/remote_history/manifest_readers.hpp"
#include "backend/sectors/member_heat.hpp"
#include "backend/tdx_universe/etf_history_gate.hpp"
#include "backend/tdx_universe/exchange_etf_lists.hpp"
#include "desktop/sidecar_launch.hpp"
#include "platform/json_text.hpp"
#include "platform/loopback_client.hpp"
#include "support/fuzz_input.hpp"
#include "update_platform/update_manifest.hpp"
#include "update_platform/update_signature.hpp"

namespace {

using nlohmann::json;
using orv::fuzz::require;
namespace asio = boost::asio;

bool generic(std::string_view text, json& out) { return orv::parse_json_text(text, out).ok; }

void check_json_replies(std::uint8_t which, std::string_view text) {
  json reply;
  if (!generic(text, reply)) return;
  switch (which % 6) {
    case 0: (void)orv::account::account_token_reply(reply, 1700000000); break;
    case 1: (void)orv::tdx::read_szse_etf_page(reply); break;
    case 2: (void)orv::tdx::read_sse_etf_page(reply); break;
    case 3: (void)orv::tdx::read_etf_availability(reply, reply.is_object() ? reply.size() : 0); break;
    case 4: (void)orv::indicators::read_native_history_bars(reply); break;
    case 5:
      if (reply.is_array())
        for (const auto& e : reply) (void)orv::tdx::read_sse_etf_row(e);
      break;
  }
}

void check_text_replies(std::uint8_t which, std::string_view text) {
  switch (which % 8) {
    case 0: (void)orv::account::parse_retry_after(text); break;
    case 1: (void)orv::market::parse_market_manifest(text); break;
    case 2: (void)orv::market::parse_market_grant_response(text); break;
    case 3: (void)orv::history::read_data_server_manifest(text); break;
    case 4: (void)orv::history::read_cos_sign_response(text); break;
    case 5: (void)orv::market_transport::read_ticket_document(text); break;
    case 6: (void)orv::diagnostics::parse_server_time(text); break;
    case 7: (void)orv::sectors::heat_bars_of_reply(text, text.size() % 2 == 0); break;
  }
}

void check_token_replies(std::uint8_t which, std::string_view text) {
  auto doc = cme::JsonDocument::parse(text, cme::JsonSource::kDocument);
  if (!doc) return;
  cme::JsonRef root = doc->root();
  switch (which % 4) {
    case 0: (void)orv::market_transport::read_client_derivation_plan(root); break;
    case 1: (void)orv::remote::read_descriptor_plan(root); break;
    case 2: (void)orv::remote::read_manifest_payload(root); break;
    case 3: (void)orv::remote::read_signature_envelope(root); break;
  }
}

bool same_summary(const orv::history::HistoryAnswerSummary& a, const orv::history::HistoryAnswerSummary& b) {
  return a.rows == b.rows && a.first == b.first && a.last == b.last && a.s == b.s && a.no_data == b.no_data &&
         a.next_time == b.next_time;
}

void check_history_answer(std::string_view text) {
  auto answer = orv::market_transport::read_history_answer(text);
  auto doc = cme::JsonDocument::parse(text, cme::JsonSource::kDocument);
  require(answer.has_value() == doc.has_value());
  if (auto plain = orv::market_transport::summarize_plain_history_answer(text)) {
    require(doc.has_value());
    require(same_summary(*plain, orv::market_transport::summarize_history_answer_tokens(doc->root())));
  }
}

void check_compact(std::string_view text) {
  namespace mt = orv::market_transport;
  auto fast = mt::expand_compact_history(std::string(text));
  auto strict = mt::expand_compact_history_strict(std::string(text));
  require(fast.has_value() == strict.has_value());
  if (!fast) {
    require(fast.error().code == strict.error().code);
    return;
  }
  const auto& a = fast->summary;
  const auto& b = strict->summary;
  require(fast->expanded == strict->expanded);
  require(a.rows == b.rows && a.first == b.first && a.last == b.last && a.s == b.s && a.no_data == b.no_data &&
          a.next_time == b.next_time);
  json fa, sa;
  require(generic(fast->body, fa) && generic(strict->body, sa));
  require(fa == sa);
}

void check_descriptor_object(orv::fuzz::FuzzInput& in) {
  orv::remote::ObjectDescriptor d;
  d.kind = (in.byte() & 1) ? "hot_pack" : "ordinary";
  d.rows = in.byte();
  const std::uint8_t period = in.byte();
  if (period & 1) d.requested_period = (period & 2) ? "1d" : "1m";
  if (period & 4) d.requested_period_rows = in.byte();
  if (period & 8) d.expected_latest = static_cast<std::int64_t>(in.byte()) * 60;
  auto body = in.rest_bytes();
  if (d.kind == "hot_pack")
    (void)orv::remote::decode_hot_pack_object(body, d);
  else
    (void)orv::remote::decode_ordinary_object(body, d.rows);
}

void check_update(orv::fuzz::FuzzInput& in) {
  switch (in.byte() % 4) {
    case 0: (void)orv::update::parse_update_manifest(in.rest()); break;
    case 1: {
      std::string_view a = in.field();
      std::string_view b = in.rest();
      // Newer is a strict order: never both ways.
      require(!(orv::update::version_is_newer(a, b) && orv::update::version_is_newer(b, a)));
      break;
    }
    case 2: (void)orv::update::decode_base64_text(in.rest()); break;
    case 3: {
      // Fields apart by NUL: a signature file holds line breaks.
      std::string_view key = in.field('\0');
      std::string_view signature = in.field('\0');
      (void)orv::update::update_signature_verify(in.rest(), signature, key);
      break;
    }
  }
}

void check_sidecar(orv::fuzz::FuzzInput& in) {
  const std::uint8_t which = in.byte();
  std::string_view nonce = in.field();
  const std::uint32_t pid = 4242;
  if (which & 1)
    (void)orv::handshake_parse(in.rest(), nonce, pid);
  else
    (void)orv::identity_answer_ok(in.rest(), nonce, pid);
}

// Serves `reply` as the bytes of one reply on a loopback socket and reads it
// with the loopback client.
void check_loopback_reply(std::string_view reply) {
  static asio::io_context ctx;
  static asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
  static orv::net::LoopbackClient* client = new orv::net::LoopbackClient();
  const std::string bytes(reply);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await acceptor.async_accept(asio::use_awaitable);
        asio::streambuf head;
        boost::system::error_code ec;
        co_await asio::async_read_until(sock, head, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
        co_await asio::async_write(sock, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
        sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        orv::net::LoopbackRequest req;
        req.port = acceptor.local_endpoint().port();
        req.target = "/reply";
        req.head_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        req.deadline = req.head_deadline;
        (void)co_await client->send(std::move(req));
      },
      asio::detached);
  ctx.run();
  ctx.restart();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv::fuzz::FuzzInput in(data, size);
  switch (in.byte() % 10) {
    case 0: check_json_replies(in.byte(), in.rest()); break;
    case 1: check_text_replies(in.byte(), in.rest()); break;
    case 2: check_token_replies(in.byte(), in.rest()); break;
    case 3: check_history_answer(in.rest()); break;
    case 4: check_compact(in.rest()); break;
    case 5: check_descriptor_object(in); break;
    case 6: check_update(in); break;
    case 7: check_sidecar(in); break;
    case 8: check_loopback_reply(in.rest()); break;
    case 9: {
      const int status = 100 + in.byte() * 2;
      (void)orv::diagnostics::classify_upload_reply(status, in.rest());
      break;
    }
  }
  return 0;
}
