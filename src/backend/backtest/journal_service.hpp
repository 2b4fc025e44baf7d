// The journal routes' work: each function runs one blocking job of the
// journal, turns its outcome into the reply (with x-orvanta-backtest-engine),
// and answers a failed native read from the Python sidecar with the request's
// own path and query. Writes never forward.
#pragma once

#include <string>

#include "backend/core/state.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"

namespace orv::backtest {

// GET /backtest/signals (query `batch_id`), GET /backtest/signals/:id.
Task<http::Response> list_signals_handler(AppStateHandle state, http::Request& req);
Task<http::Response> get_signal_handler(AppStateHandle state, http::Request& req, std::string id);
// POST /backtest/signals, PUT and DELETE /backtest/signals/:id.
Task<http::Response> create_signal_handler(AppStateHandle state, std::string body);
Task<http::Response> update_signal_handler(AppStateHandle state, std::string id, std::string body);
Task<http::Response> delete_signal_handler(AppStateHandle state, std::string id);

// POST /backtest/signals/:id/trades, PUT .../trades/:trade_id, POST .../flush.
Task<http::Response> create_trade_handler(AppStateHandle state, std::string id, std::string body);
Task<http::Response> update_trade_handler(AppStateHandle state, std::string id, std::string trade_id,
                                          std::string body);
Task<http::Response> flush_signal_handler(AppStateHandle state, std::string id, std::string body);

// GET /backtest/stats and /backtest/export (query `batch_id`).
Task<http::Response> stats_handler(AppStateHandle state, http::Request& req);
Task<http::Response> export_handler(AppStateHandle state, http::Request& req);
// GET /backtest/export_xlsx and /export_zip: the sidecar, path and query as received.
Task<http::Response> export_file_bridge(AppStateHandle state, http::Request& req);
// GET /backtest/volume_ratio and /weekly_volume_ratio: the whole body read
// (the framework's rejection, without the engine header, when it cannot be),
// then the router fallback.
Task<http::Response> metric_bridge(AppStateHandle state, http::Request& req);
// DELETE /backtest/clear_unassigned.
Task<http::Response> clear_unassigned_handler(AppStateHandle state);

// GET and POST /backtest/batches, DELETE /backtest/batches/:id.
Task<http::Response> list_batches_handler(AppStateHandle state, http::Request& req);
Task<http::Response> create_batch_handler(AppStateHandle state, std::string body);
Task<http::Response> delete_batch_handler(AppStateHandle state, std::string id);

// POST /backtest/attachments, GET /backtest/attachments/:name.
Task<http::Response> upload_attachment_handler(AppStateHandle state, std::string body);
Task<http::Response> get_attachment_handler(AppStateHandle state, std::string name);

// GET, POST and PUT /backtest/review_templates.
Task<http::Response> get_review_templates_handler(AppStateHandle state, http::Request& req);
Task<http::Response> post_review_template_handler(AppStateHandle state, std::string body);
Task<http::Response> put_review_template_handler(AppStateHandle state, std::string body);

// GET and PUT /backtest/review_schema.
Task<http::Response> get_review_schema_handler(AppStateHandle state, http::Request& req);
Task<http::Response> put_review_schema_handler(AppStateHandle state, std::string body);

}  // namespace orv::backtest
