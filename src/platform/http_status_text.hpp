// The status line text of a reply from an outside peer, as failure messages
// and logs write it.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>

namespace orv::http {

// "<n> <reason phrase>" with HTTP's standard phrase ("404 Not Found"), or
// "<n> <unknown status code>" for a code HTTP gives none (299, 599).
inline std::string status_with_reason(int status) {
  namespace beast = boost::beast::http;
  std::string_view reason = "<unknown status code>";
  switch (status) {
    // Codes HTTP defines that the wire library's table lacks.
    case 103: reason = "Early Hints"; break;
    case 425: reason = "Too Early"; break;
    // Phrases of single servers (nginx's 444 and 499, 599), not of HTTP.
    case 444: case 499: case 599: break;
    default:
      if (status >= 100 && status <= 999) {
        const beast::status known = beast::int_to_status(static_cast<unsigned>(status));
        if (known != beast::status::unknown) reason = beast::obsolete_reason(known);
      }
  }
  return std::to_string(status) + " " + std::string(reason);
}

}  // namespace orv::http
