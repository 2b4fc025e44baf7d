// Diagnostic name resolution for connectivity probes.
//
// Probe clients resolve host names through the system resolver directly, so
// that a name that does not resolve is told apart from a refused or timed-out
// connection: a failed lookup carries the resolver's own return code. At most
// two lookups run at a time in the process; a third is refused at once rather
// than queueing behind a hung resolver.
#pragma once

#include <netdb.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/outbound_http.hpp"

namespace orv {

// Error code of a failed system lookup; the message holds "DnsFailure { code: N }".
inline constexpr const char* kDnsFailureCode = "system_dns_failure";

// The resolver's return code carried by a `system_dns_failure` error, if any.
std::optional<int> dns_failure_code(const Error& error);

// True when the resolver code means "no such name": EAI_NONAME, or
// EAI_NODATA (the name has no address).
bool dns_code_is_no_such_name(int code);

// The system lookup, replaceable in tests: same contract as getaddrinfo.
using AddrInfoFn = std::function<int(const char* host, const addrinfo* hints, addrinfo** out)>;

// Resolves `host` (numeric addresses, port 0; IPv6 ones with their flow
// information and scope id) with stream-socket hints of any family, in the
// order the resolver returned them. Fails with
// `dns_diagnostic_busy` when two lookups already run, `invalid_host` for a name
// with a NUL byte, and `system_dns_failure` with the resolver's code otherwise.
// Blocks the calling thread: callers run it, inside their send, as a blocking
// task they give up on at their own deadline (run_blocking_for); the permit is
// held until the system call returns, also after a give-up.
Result<std::vector<net::ResolvedAddress>> dns_diagnostic(const std::string& host, const AddrInfoFn& lookup = {});

// The resolver to install into a probe client's builder.
net::HostResolver diagnostic_resolver();

}  // namespace orv
