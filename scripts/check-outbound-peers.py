#!/usr/bin/env python3
"""Checks that every outbound call site belongs to the outbound peers' table; `make test` runs it.

    scripts/check-outbound-peers.py [--root DIR]   check the tree (default: this checkout)
    scripts/check-outbound-peers.py --self-test    plant call sites in a scratch tree and
                                                   check that the unknown and the stale are reported

A call site is a line of a product source under src/ (tests, fixtures and fuzz
targets aside) that sends through one of the outbound clients or opens a socket
of its own:

  curl client      x.send_streaming(...), send_and_drop(...), get_and_drop(...),
                   send_reading_body_if(...),
                   <something named *client*>->send(...), a request builder's .send()
  loopback client  <something named *client*>->send(...) (the sidecar's client)
  raw              tcp_connect(...), tcp_connect_loopback(...), ::connect(...),
                   async_connect(...)

Each one must be named by the table (src/backend/core/outbound_peers.cpp) by its
file and the function it is written in; every site the table names must still
hold a call. The clients' own sources are not call sites. Problems are printed
as `file:line: function: unknown outbound call site` or
`stale table entry: file function`; the exit status is 1 when there is one.
"""

import os
import re
import sys
import tempfile

sys.dont_write_bytecode = True  # the checks run on the source tree and write nothing into it
import tree_check  # noqa: E402

TABLE = "src/backend/core/outbound_peers.cpp"

# The clients themselves: their sends are the implementation, not a peer.
CLIENT_SOURCES = {
    "src/platform/outbound_http.cpp", "src/platform/outbound_http.hpp",
    "src/platform/loopback_client.cpp", "src/platform/loopback_client.hpp",
    "src/platform/tcp_connect.cpp", "src/platform/tcp_connect.hpp",
    "src/backend/core/http_client.cpp", "src/backend/core/http_client.hpp",
}

CALLS = [
    re.compile(r"\bsend_streaming\s*\("),
    re.compile(r"\b(?:send_and_drop|get_and_drop|send_reading_body_if)\s*\("),
    re.compile(r"client\w*\)?\s*->\s*send\s*\("),
    re.compile(r"client\w*\([^;]*?\)\s*->\s*send\s*\("),
    re.compile(r"\.\s*send\s*\(\s*\)"),
    re.compile(r"\btcp_connect(?:_loopback)?\s*\("),
    re.compile(r"(?<![\w.>])::connect\s*\("),
    re.compile(r"\basync_connect\s*\("),
]

# A function definition starts at the left margin: a return type, a name and "(".
DEFINITION = re.compile(r"^(?!\s|//|/\*|\*|#|\}|namespace\b|using\b|template\b|struct\b|class\b|enum\b|"
                        r"static_assert\b|return\b|extern\b)[^;=()]*?([A-Za-z_~][\w:~]*)\s*\(")
SITE = re.compile(r'\{\s*"(src/[^"]+)"\s*,\s*"([^"]+)"\s*\}')


def is_test_file(rel):
    name = os.path.basename(rel)
    return "_test" in name or name.endswith("_fuzz.cpp") or "_fixture" in name


def strip_comment(line):
    at = line.find("//")
    return line if at < 0 else line[:at]


def call_sites(root):
    """(file, function, line number) of every call site under src/."""
    found = []
    for folder, dirs, files in os.walk(os.path.join(root, "src")):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp")):
                continue
            rel = os.path.relpath(os.path.join(folder, name), root)
            if is_test_file(rel) or rel in CLIENT_SOURCES:
                continue
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                lines = f.read().split("\n")
            function = None
            for number, line in enumerate(lines, 1):
                m = DEFINITION.match(line)
                if m:
                    function = m.group(1).split("::")[-1]
                code = strip_comment(line)
                if any(p.search(code) for p in CALLS):
                    found.append((rel, function or "?", number))
    return found


def table_sites(root):
    with open(os.path.join(root, TABLE), encoding="utf-8") as f:
        return set(SITE.findall(f.read()))


def check(root):
    """Returns the problems of the tree at `root`."""
    sites = call_sites(root)
    known = table_sites(root)
    bad = [f"{rel}:{number}: {function}: unknown outbound call site (add it to a peer of {TABLE})"
           for rel, function, number in sites if (rel, function) not in known]
    present = {(rel, function) for rel, function, _ in sites}
    bad += [f"stale table entry: {rel} {function} (no outbound call there any more)"
            for rel, function in sorted(known - present)]
    return bad, len(sites), len(known)



def self_test():
    """A scratch tree with a table of three sites: one of them gone, one call
    site that no entry names, and calls that are not call sites."""
    files = {
        TABLE: 'constexpr CallSite kA[] = {{"src/backend/a/fetch.cpp", "fetch_quotes"}};\n'
               'constexpr CallSite kB[] = {\n    {"src/backend/a/fetch.cpp", "post_ticket"},\n'
               '    {"src/backend/b/gone.cpp", "removed_call"},\n};\n',
        "src/backend/a/fetch.cpp":
            "Task<Result<int>> fetch_quotes(AppState& state) {\n"
            "  co_await run_outbound([&] { sent = client->send_streaming(request, sink); });\n"
            "}\n"
            "Result<int> post_ticket(RequestBuilder post) {\n"
            "  auto answer = post.send();\n"
            "}\n"
            "void new_peer_call(std::shared_ptr<net::HttpClient> client) {\n"
            "  // client->send(request) in a comment is no call\n"
            "  done->send(std::move(outcome));  // a channel\n"
            "  auto reply = shared_http_client(*holder)->send(request);\n"
            "}\n",
        "src/backend/b/raw.cpp":
            "namespace {\n"
            "int open_socket(int port) {\n"
            "  return ::connect(fd, addr, len);\n"
            "}\n"
            "}  // namespace\n",
        "src/backend/b/raw_test.cpp": "TEST(Raw, Connects) { ::connect(fd, addr, len); }\n",
        "src/backend/c/status.cpp":
            "Result<int> check_status(const net::HttpClient& client) {\n"
            "  auto head = net::send_reading_body_if(client, request, wanted);\n"
            "}\n",
        "src/platform/outbound_http.cpp": "Result<void> HttpClient::send_streaming(const HttpRequest& r) {}\n",
    }
    expected = sorted([
        f"src/backend/a/fetch.cpp:10: new_peer_call: unknown outbound call site (add it to a peer of {TABLE})",
        f"src/backend/b/raw.cpp:3: open_socket: unknown outbound call site (add it to a peer of {TABLE})",
        f"src/backend/c/status.cpp:2: check_status: unknown outbound call site (add it to a peer of {TABLE})",
        "stale table entry: src/backend/b/gone.cpp removed_call (no outbound call there any more)",
    ])
    with tempfile.TemporaryDirectory(prefix="orv-peer-check-") as root:
        for rel, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                f.write(text)
        bad, _, _ = check(root)
    if not tree_check.same_findings(expected, bad):
        return 1
    print(f"self-test: the unknown call sites and the stale entry reported ({len(expected)}), the known ones not")
    return 0


def report(root):
    """Checks the tree at `root`, prints what it found; the exit status."""
    bad, sites, known = check(root)
    for line in bad:
        print(line)
    if bad:
        print(f"outbound peers: {len(bad)} problem(s); see scripts/check-outbound-peers.py")
        return 1
    print(f"outbound peers: each of the {sites} call site(s) belongs to the table ({known} site(s) named)")
    return 0


if __name__ == "__main__":
    sys.exit(tree_check.run(sys.argv, __doc__, self_test, report))
