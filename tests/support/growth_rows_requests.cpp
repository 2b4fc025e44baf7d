// The growth table's rows of request bodies: the routes' body readers and the
// records they decode, the generic readers the routes share, the page's
// one-level script messages and the single-instance hand-over of a later
// launch.
#include <algorithm>
#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/account/account_relay.hpp"
#include "backend/cloud_sync/sync_json_probe.hpp"
#include "backend/futures/futures_handoff_requests.hpp"
#include "backend/diagnostics/client_log.hpp"
#include "backend/diagnostics/package_requests.hpp"
#include "backend/indicators/pine_proxy.hpp"
#include "backend/market_transport/transport_bodies.hpp"
#include "backend/routes/history_shadow.hpp"
#include "backend/user_data/alerts_store.hpp"
#include "backend/user_data/layouts_store.hpp"
#include "backend/user_data/notes_store.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "backend/user_data/watchlist_store.hpp"
#include "backend/workspace/chart_layout.hpp"
#include "backend/workspace/workspace_records.hpp"
#include "platform/json_compact.hpp"
#include "platform/json_document.hpp"
#include "platform/json_members.hpp"
#include "platform/json_pretty.hpp"
#include "platform/json_text.hpp"
#include "platform/single_instance.hpp"
#include "support/growth_inputs.hpp"
#include "support/growth_table.hpp"

namespace orv::test {

namespace {

using nlohmann::json;

// The replies' rows have a function of the same name. Both sit in unnamed namespaces, so they do
// not clash when linked, but putting the two sources into one translation unit would define it
// twice.
GrowthOutcome outcome(bool accepted) { return accepted ? GrowthOutcome::kAccepted : GrowthOutcome::kRefused; }

}  // namespace

// Appends its rows after whatever the vector already holds: generic readers first, then route
// bodies, store bodies and the hand-over. The readers report success in different ways, by a flag,
// an optional, an empty text or a non-null value, and each run turns its reader's own way into an
// outcome. When a reader's return type changes, check that its condition still means success.
void add_request_rows(std::vector<GrowthRow>& rows) {
  // The generic readers every JSON body passes.
  rows.push_back({"JSON body, generic", "parse_json_text", "src/platform/json_text.cpp", 8000, mixed_json,
                  [](GrowthContext&, const std::string& in) {
                    json out;
                    return outcome(parse_json_text(in, out).ok);
                  }});
  // Gets the same text as the generic row before it at equal n, so a difference between the two
  // comes from the reader and not from the input.
  rows.push_back({"JSON body, unique members", "parse_json_unique_members", "src/platform/json_text.cpp", 8000,
                  mixed_json, [](GrowthContext&, const std::string& in) {
                    json out;
                    return outcome(parse_json_unique_members(in, out).ok);
                  }});
  rows.push_back({"JSON document, capped depth", "parse_json_document", "src/platform/json_document.cpp", 8000,
                  mixed_json, [](GrowthContext&, const std::string& in) {
                    json out;
                    // An empty return is the good case here, so the test is not inverted. The
                    // layout and user store rows below read their results the same way.
                    return outcome(parse_json_document(in, out).empty());
                  }});
  rows.push_back({"page script message, one level", "json_object_members", "src/platform/json_members.cpp", 8000,
                  mixed_json, [](GrowthContext&, const std::string& in) {
                    return outcome(json_object_members(in).has_value());
                  }});
  rows.push_back({"JSON text compacted", "compact_json_text", "src/platform/json_compact.cpp", 8000, mixed_json,
                  [](GrowthContext&, const std::string& in) {
                    std::string out;
                    return outcome(compact_json_text(in, out));
                  }});
  rows.push_back({"JSON text pretty-printed", "write_pretty_json_text", "src/platform/json_pretty.cpp", 8000,
                  mixed_json, [](GrowthContext&, const std::string& in) {
                    // The writer hands its output over in pieces. They are only counted, never
                    // joined, so the run holds no second copy of the whole text. Returning true
                    // each time takes every piece.
                    std::size_t bytes = 0;
                    return outcome(write_pretty_json_text(in, [&](std::string_view piece) {
                      bytes += piece.size();
                      return true;
                    }));
                  }, "json_blank"});
  rows.push_back({"lone surrogates rewritten", "json_replace_lone_surrogates", "src/platform/json_members.cpp",
                  200000,
                  [](std::size_t n) {
                    std::string s = "\"";
                    // Every third item is a complete surrogate pair, the others a lone high half
                    // followed by x, which keeps the next escape from directly following it. With
                    // n of 3 the text has one pair, two lone halves and 28 bytes, quotes included.
                    // The doubled backslashes put the escapes into the text as written characters,
                    // not as decoded ones.
                    for (std::size_t i = 0; i < n; ++i) s += i % 3 ? "\\ud800x" : "\\ud83d\\ude00";
                    return s + "\"";
                  },
                  [](GrowthContext&, const std::string& in) {
                    // The function works in place, so it gets a copy and the row's text keeps its
                    // lone halves for a further run.
                    std::string text = in;
                    // Having found nothing to rewrite counts as refused. That is the case for n of
                    // 0 and 1, whose texts hold no lone half; from n of 2 on there is one.
                    return outcome(json_replace_lone_surrogates(text) > 0);
                  }});

  // Route body readers.
  rows.push_back({"chart layout body", "read_layout_body", "src/backend/workspace/chart_layout.cpp", 8000,
                  mixed_json, [](GrowthContext&, const std::string& in) {
                    // Receives the parsed layout and is then dropped; only the returned text
                    // decides the outcome.
                    json out;
                    return outcome(workspace::read_layout_body(std::string(in), out).empty());
                  }});
  rows.push_back({"user store body", "parse_json_object_body", "src/backend/user_data/user_state_store.cpp", 8000,
                  mixed_json, [](GrowthContext&, const std::string& in) {
                    json out;
                    return outcome(user_data::parse_json_object_body(in, out).empty());
                  }});
  rows.push_back({"workspace tab save, large state", "parse_save_state",
                  "src/backend/workspace/workspace_records.cpp", 20000,
                  [](std::size_t n) {
                    // All growth sits inside state. The members around it stay short and valid, so
                    // the size of the state is the one thing that varies.
                    return "{\"revision\":4,\"owner_generation\":1,\"window_owner\":\"main\",\"title\":\"A\",\"state\":" +
                           mixed_json(n) + "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(workspace::parse_save_state(std::string(in)).has_value());
                  }});
  rows.push_back({"cloud workspace bundle, many workspaces", "parse_cloud_workspace_profile",
                  "src/backend/workspace/workspace_records.cpp", 5000,
                  [](std::size_t n) {
                    // The active id names the first workspace of the list, which exists from n of
                    // 1 on. If the ids below are renamed, this one has to follow.
                    return "{\"schema_version\":1,\"active_id\":\"ws_0\",\"workspaces\":" +
                           json_list(n,
                                     [](std::size_t i) {
                                       // Each workspace has an id of its own and a state made from
                                       // its index, so the text grows by whole workspaces and not
                                       // by one large one.
                                       return "{\"id\":\"ws_" + std::to_string(i) + "\",\"title\":\"T\",\"state\":" +
                                              tab_state(i) + "}";
                                     }) +
                           "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(workspace::parse_cloud_workspace_profile(std::string(in)).has_value());
                  }});
  rows.push_back({"history shadow baseline body", "parse_shadow_baseline_body", "src/backend/routes/history_shadow.cpp",
                  8000, mixed_json, [](GrowthContext&, const std::string& in) {
                    return outcome(parse_shadow_baseline_body(in).has_value());
                  }});
  rows.push_back({"account relay body", "parse_account_json_body", "src/backend/account/account_relay.cpp", 8000,
                  mixed_json, [](GrowthContext&, const std::string& in) {
                    return outcome(account::parse_account_json_body(in).has_value());
                  }});
  rows.push_back({"transport probe body, long fields", "read_probe_request",
                  "src/backend/market_transport/transport_bodies.cpp", 200000,
                  [](std::size_t n) {
                    // Only instrument_id is long. The other fields are fixed, so the row shows how
                    // the reader copes with one long string.
                    return "{\"service\":\"router\",\"route\":\"history\",\"instrument_id\":" + long_json_string(n) +
                           ",\"nonce\":\"n1\",\"request_id\":\"r1\"}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(market_transport::read_probe_request(in).has_value());
                  }, "transport_body_record"});
  rows.push_back({"diagnostics upload body, long fields", "read_diagnostics_upload_request",
                  "src/backend/diagnostics/package_requests.cpp", 200000,
                  [](std::size_t n) {
                    // The session id carries the length, while the reason stays one fixed word.
                    // Growing the reason instead would test a different thing, as it would then be
                    // a new word at each size.
                    return "{\"reason\":\"manual_user_report\",\"session_id\":" + long_json_string(n) +
                           ",\"auto_upload\":false,\"app_instance_id\":\"a\"}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(diagnostics::read_diagnostics_upload_request(in).has_value());
                  }, "package_request_object"});
  rows.push_back({"feedback upload body, long message", "read_feedback_upload_request",
                  "src/backend/diagnostics/package_requests.cpp", 200000,
                  [](std::size_t n) { return "{\"message\":" + long_json_string(n) + ",\"email\":\"a@b.c\"}"; },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(diagnostics::read_feedback_upload_request(in).has_value());
                  }});
  rows.push_back({"page error report, many members", "normalize_client_error",
                  "src/backend/diagnostics/client_log.cpp", 20000,
                  [](std::size_t n) {
                    // Grows in two ways at once: a stack of length n and a set of extra members
                    // built for an eighth of it. At n of 20000 the extra part is mixed_json(2500).
                    return "{\"message\":\"boom\",\"stack\":" + long_json_string(n) + ",\"extra\":" + mixed_json(n / 8) +
                           "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    json body;
                    if (!parse_json_text(in, body).ok) return GrowthOutcome::kRefused;
                    // The parsed body is moved in, as it is not needed again. A null result is the
                    // refusal.
                    return outcome(!diagnostics::normalize_client_error(std::move(body)).is_null());
                  }});
  rows.push_back({"Pine compile body, long source", "read_pine_request", "src/backend/indicators/pine_proxy.cpp",
                  200000, [](std::size_t n) { return "{\"source\":" + long_json_string(n) + ",\"name\":\"s\"}"; },
                  [](GrowthContext&, const std::string& in) {
                    // The body is passed on its own as the second argument; the request supplies
                    // just the method, the target and the content type. It is built anew in each
                    // run, so nothing carries over from one to the next.
                    http::Request request;
                    request.method = "POST";
                    request.target = "/";
                    request.headers.add("content-type", "application/json");
                    return outcome(
                        indicators::read_pine_request<indicators::PineCompileRequest>(request, in).has_value());
                  }});

  // Store bodies and the normalisers they pass.
  rows.push_back({"watchlist lists, many lists of many symbols", "normalize_watchlist_lists",
                  "src/backend/user_data/watchlist_store.cpp", 100000,
                  [](std::size_t n) {
                    // The lists and the symbols in each both number side(n), so the symbols in all
                    // come to the square of side(n). Work that compares lists with one another
                    // shows up here as well as work on a single long list.
                    return "{\"lists\":" + json_list(side(n), [n](std::size_t i) {
                             return "{\"id\":\"l" + std::to_string(i) + "\",\"name\":\"L" + std::to_string(i) +
                                    "\",\"symbols\":" +
                                    json_list(side(n), [i](std::size_t k) { return "\"" + stock_symbol(i * 7 + k) + "\""; }) +
                                    "}";
                           }) +
                           "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    json body;
                    if (!parse_json_text(in, body).ok) return GrowthOutcome::kRefused;
                    return outcome(user_data::normalize_watchlist_lists(body).has_value());
                  }});
  rows.push_back({"layouts store, many layouts", "normalize_layouts_store", "src/backend/user_data/layouts_store.cpp",
                  5000,
                  [](std::size_t n) {
                    return "{\"version\":1,\"layouts\":" + json_list(n, [](std::size_t i) {
                             // Ids repeat on purpose of the formula: for i from 0 to 8 they are 0,
                             // 0, 0, 1, 1, 2, 2, 3, 3. So nearly every id comes twice and new ones
                             // keep appearing as n grows. The time is i, which makes the later of
                             // two equal ids the newer one.
                             return "{\"id\":\"l" + std::to_string(i % (1 + i / 2)) + "\",\"name\":\"L\",\"state\":" +
                                    tab_state(i) + ",\"updated_at\":" + std::to_string(i) + "}";
                           }) +
                           "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    json doc;
                    if (!parse_json_text(in, doc).ok) return GrowthOutcome::kRefused;
                    // The result is always tested for being an object, not for what it kept, so
                    // layouts lost in normalising do not change the outcome.
                    return outcome(user_data::normalize_layouts_store(doc).is_object());
                  }});
  rows.push_back({"notes store, many notes with tags", "normalize_notes_store",
                  "src/backend/user_data/notes_store.cpp", 5000,
                  [](std::size_t n) {
                    return "{\"version\":1,\"notes\":" + json_list(n, [](std::size_t i) {
                             // Uses the id formula of the layouts row, so ids again come in pairs
                             // with the later one newer. The tags hold a twin that differs only by
                             // blanks, "a" and " a ", and one tag that is new to each note.
                             return "{\"id\":\"n" + std::to_string(i % (1 + i / 2)) + "\",\"title\":\"T\",\"symbol\":\"" +
                                    stock_symbol(i) + "\",\"tags\":[\"a\",\" a \",\"b\",\"c" + std::to_string(i) +
                                    "\"],\"updated_at\":" + std::to_string(i) + "}";
                           }) +
                           "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    json doc;
                    if (!parse_json_text(in, doc).ok) return GrowthOutcome::kRefused;
                    return outcome(user_data::normalize_notes_store(std::move(doc)).is_object());
                  }});
  rows.push_back({"workspace tab action body, long title", "parse_workspace_mutation",
                  "src/backend/workspace/workspace_records.cpp", 200000,
                  [](std::size_t n) {
                    // The action and the owner fields stay fixed and just the title grows, so the
                    // same kind of action is parsed at every size.
                    return "{\"action\":\"create\",\"title\":" + long_json_string(n) +
                           ",\"owner_generation\":2,\"window_owner\":\"main\"}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(workspace::parse_workspace_mutation(std::string(in)).has_value());
                  }});
  rows.push_back({"transport cancel body, long owner", "read_cancel_request",
                  "src/backend/market_transport/transport_bodies.cpp", 200000,
                  [](std::size_t n) { return "{\"owner\":" + long_json_string(n) + ",\"epoch\":3}"; },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(market_transport::read_cancel_request(in).has_value());
                  }});
  rows.push_back({"stream ticket body, long fields", "read_stream_ticket_request",
                  "src/backend/market_transport/transport_bodies.cpp", 200000,
                  [](std::size_t n) {
                    return "{\"market\":\"us\",\"route_id\":" + long_json_string(n) + ",\"reason\":\"open\"}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(market_transport::read_stream_ticket_request(in).has_value());
                  }, "transport_body_members"});
  rows.push_back({"transport connectivity body, many members", "read_connectivity_request",
                  "src/backend/market_transport/transport_bodies.cpp", 8000,
                  [](std::size_t n) {
                    // The growing part hangs under extra, beside the two short members, and comes
                    // last.
                    return "{\"service\":\"router\",\"nonce\":\"n1\",\"extra\":" + mixed_json(n) + "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(market_transport::read_connectivity_request(in).has_value());
                  }});
  rows.push_back({"sync body probed for members", "probe_json_members", "src/backend/cloud_sync/sync_json_probe.cpp",
                  8000,
                  [](std::size_t n) { return "{\"value\":" + mixed_json(n) + ",\"updated_at\":5,\"meta\":{\"rev\":\"r\"}}"; },
                  [](GrowthContext&, const std::string& in) {
                    // Three paths of different depth: one at the top, one a level down, and one
                    // that leads into the growing value. The last depends on the member names
                    // mixed_json writes.
                    static constexpr std::string_view kPaths[] = {"/updated_at", "/meta/rev", "/value/k1/a"};
                    std::vector<cloud_sync::JsonProbeValue> out;
                    // The values found land in out and are not compared; the outcome rests on the
                    // returned flag alone.
                    return outcome(cloud_sync::probe_json_members(in, kPaths, out, kJsonDocumentMaxDepth));
                  }});
  rows.push_back({"futures route body, many days", "parse_futures_body",
                  "src/backend/futures/futures_handoff_requests.cpp", 20000,
                  [](std::size_t n) {
                    return "{\"canonical\":\"future:XSGE:AU2512\",\"resolution\":\"1\",\"days\":" +
                           json_list(n, [](std::size_t i) {
                             // The day runs from 10 to 27, so it always has two digits and is a
                             // real day of November. From the nineteenth entry on, days repeat:
                             // entry 18 is the 10th again.
                             return "{\"body\":{\"day\":\"2025-11-" + std::to_string(10 + i % 18) +
                                    "\",\"bars\":[[1,2,3,4,5]]},\"content_sha256\":\"ab\"}";
                           }) +
                           "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    // Passes the futures code's own depth limit, so the row follows along if that
                    // constant changes.
                    return outcome(futures::parse_futures_body(in, futures::kHandoffRequestMaxDepth).has_value());
                  }});

  // A later launch's hand-over, read by the running instance off its socket.
  rows.push_back({"single-instance hand-over, long arguments", "SingleInstance::serve",
                  "src/platform/single_instance.cpp", 60000,
                  [](std::size_t n) {
                    // One argument of n characters and then a hundred short ones, so the hand-over
                    // has 101 arguments at every size and only the first grows. Line feeds part
                    // them, so no argument may contain one.
                    std::string args(n, 'a');
                    for (int i = 0; i < 100; ++i) args += "\n--arg-" + std::to_string(i);
                    return args;
                  },
                  [](GrowthContext& context, const std::string& in) {
                    HandOver mine;
                    // Undoes the joining above. The bound includes in.size() so that an empty last
                    // piece is kept too. For "aa" and "--arg-0", 10 bytes with the line feed, the
                    // pieces start at 0 and 3, and at then becomes 11 and ends the loop.
                    for (std::size_t at = 0; at <= in.size();) {
                      // When no line feed is left, find returns npos and min turns it into the end
                      // of the text. Without that, at = end + 1 would wrap to 0 and the loop would
                      // start over.
                      const std::size_t end = std::min(in.find('\n', at), in.size());
                      mine.args.push_back(in.substr(at, end - at));
                      at = end + 1;
                    }
                    mine.cwd = context.root().string();
                    const auto socket = context.root() / "si.sock";
                    // Has to come before the second acquire: the first to take the socket is the
                    // running instance, and only a later one has something to hand over. Its own
                    // hand-over is empty, so it cannot be mistaken for the one under test.
                    auto primary = SingleInstance::acquire(socket, HandOver{});
                    if (!primary) return GrowthOutcome::kRefused;
                    // Written in the callback and read at the end of the run. It is atomic so that
                    // the two may happen on different threads.
                    std::atomic<bool> taken{false};
                    // Serving must have started before the second launch, or nobody would be there
                    // to take its hand-over.
                    if (!(*primary)->serve([&](Result<HandOver> h) {
                          // Tests for a value first, because an error result must not be
                          // dereferenced. The comparison covers the whole hand-over, so one cut
                          // short or split at the wrong place leaves the flag false.
                          taken = h.has_value() && *h == mine;
                          return true;
                        }))
                      return GrowthOutcome::kRefused;
                    auto second = SingleInstance::acquire(socket, mine);
                    // Needs both sides: the later launch got its answer, and the running instance
                    // read exactly what was sent. The flag is read without waiting, so this counts
                    // on the callback having run by the time acquire returns.
                    return outcome(second.has_value() && taken.load());
                  }});
}

}  // namespace orv::test
