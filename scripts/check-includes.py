#!/usr/bin/env python3
"""Checks the include rules of the source tree; `make test` runs it.

    scripts/check-includes.py [--root DIR]   check the tree (default: this checkout)
    scripts/check-includes.py --self-test    plant one forbidden include per rule in a
                                             scratch tree and check that each is reported

The rules hold for the product's sources. Tests, test fixtures and fuzz targets
(`*_test*`, `*_fuzz.cpp`, and everything under tests/, bench/ and fuzz/) may reach
the layers above what they test: a route test starts the whole route table.

  route-header   only the route edges (src/backend/routes/) and the route table
                 (src/backend/server.*) include a route header
  service-top    nothing in a folder of src/backend/ includes backend/server.hpp
                 or backend/mod.hpp (the top of the service includes them, not the
                 reverse); the desktop start-up reaches the service through mod.hpp
  core           src/backend/core/ includes no subsystem folder of src/backend/
  headless       src/backend/ includes neither the desktop shell nor the GTK shell
  platform       src/platform/ includes nothing of the product (no other folder of src/)
  engine         client-market-executor/ includes nothing from src/
  loop           no two folders (the subsystems of src/backend/, the other folders of
                 src/) include each other

Each violation is printed as `file:line: rule: #include "x"`; the exit status is 1
when there is one, or when an entry of ALLOWED or ALLOWED_LOOPS no longer matches.
"""

import os
import re
import sys
import tempfile

sys.dont_write_bytecode = True  # the checks run on the source tree and write nothing into it
import tree_check  # noqa: E402

# Includes that break a rule and stay, each with the reason (file, include).
ALLOWED = {
    ("src/backend/core/state.cpp", "backend/market_transport/stream_ticket_cache.hpp"):
        "make_app_state builds every slot of the application state, the overseas "
        "transport's two ticket caches among them; handing their construction to the "
        "transport would change how the state is made and filled for every caller",
}

# Pairs of folders that include each other and stay so, each with the reason
# (the two folders in name order).
ALLOWED_LOOPS = {
    ("backend/account", "backend/cloud_sync"):
        "the session writer (account_session.cpp) updates the sync gate whenever the signed-in "
        "account changes; the sync relay, outbox and conflicts run on the account's session",
    ("backend/history", "backend/market_data"):
        "the market data cache and the quote rows write their numbers with the history payload's "
        "number writer (append_json_double), which market and sectors use too; the turnover "
        "reads float shares from the market data cache",
    ("backend/market", "backend/market_data"):
        "the block catalogue lists the user's watch pools as blocks (block_catalog.cpp reads "
        "market/watch_pool_store); market's quote, symbol and watch-pool modules read the "
        "cache's files and the quote snapshot",
    ("backend/market_data", "backend/market_packages"):
        "the universe and index authority find their files through the market data cache's "
        "folders; the cache's readers normalise symbols with the market packages' rules and "
        "the limit shards use the package cache",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".inc")
TREES = ("src", "client-market-executor")


def is_test_file(rel):
    name = os.path.basename(rel)
    return "_test" in name or name.endswith("_fuzz.cpp")


def src_target(root, rel, text):
    """The included file as a path below src/ ("backend/x.hpp"), or None when
    it is no file of src/ (a system header, or one of the engine's own)."""
    beside = os.path.normpath(os.path.join(os.path.dirname(rel), text))
    if beside.startswith("src/") and os.path.isfile(os.path.join(root, beside)):
        return beside[len("src/"):]
    top = text.split("/", 1)[0]
    if "/" in text and os.path.isdir(os.path.join(root, "src", top)):
        return text
    return None


def violations_of(rel, target):
    """The rules that `rel` including src/`target` breaks."""
    found = []
    target_top = target.split("/", 1)[0]
    in_backend_folder = re.match(r"src/backend/[^/]+/", rel) is not None
    if target.startswith("backend/routes/") and not (
            rel.startswith("src/backend/routes/") or re.match(r"src/backend/server\.(cpp|hpp)$", rel)):
        found.append("route-header")
    if target in ("backend/server.hpp", "backend/mod.hpp") and in_backend_folder:
        found.append("service-top")
    if rel.startswith("src/backend/core/"):
        m = re.match(r"backend/([^/]+)/", target)
        if m and m.group(1) != "core":
            found.append("core")
    if rel.startswith("src/backend/") and (target_top == "desktop" or target.startswith("platform/gtk/")):
        found.append("headless")
    if rel.startswith("src/platform/") and target_top != "platform":
        found.append("platform")
    if rel.startswith("client-market-executor/"):
        found.append("engine")
    return found


def folder_of(rel):
    """The folder a product file belongs to for the loop rule, or None."""
    m = re.match(r"src/backend/([^/]+)/", rel)
    if m:
        return None if m.group(1) in ("core", "routes") else "backend/" + m.group(1)
    m = re.match(r"src/([^/]+)/", rel)
    if m and m.group(1) not in ("backend", "platform"):
        return m.group(1)
    return None


def loops_of(edges):
    """Violations of the loop rule: for each pair of folders that include each
    other, and is not allowed, every include of the pair."""
    bad, used = [], set()
    for a, b in sorted(edges):
        if a < b and (b, a) in edges:
            if (a, b) in ALLOWED_LOOPS:
                used.add((a, b))
                continue
            for where in edges[(a, b)] + edges[(b, a)]:
                bad.append(f"{where}: loop: {a} and {b} include each other")
    return bad, used


def check(root):
    """Returns the violations of the tree at `root`, the allowed includes met
    and the allowed folder loops met."""
    bad, used, edges = [], set(), {}
    for tree in TREES:
        for folder, dirs, files in os.walk(os.path.join(root, tree)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                rel = os.path.relpath(os.path.join(folder, name), root)
                if is_test_file(rel):
                    continue
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = src_target(root, rel, m.group(1))
                        if target is None:
                            continue
                        mine, theirs = folder_of(rel), folder_of("src/" + target)
                        if mine and theirs and mine != theirs:
                            edges.setdefault((mine, theirs), []).append(f'{rel}:{number}: #include "{m.group(1)}"')
                        for rule in violations_of(rel, target):
                            if (rel, target) in ALLOWED:
                                used.add((rel, target))
                            else:
                                bad.append(f'{rel}:{number}: {rule}: #include "{m.group(1)}"')
    loop_bad, loops_used = loops_of(edges)
    return bad + loop_bad, used, loops_used



def self_test():
    """Plants one forbidden include per rule (and a few allowed ones) in a
    scratch tree; each forbidden one must be reported with its file and line."""
    planted = {
        "src/backend/history/engine.hpp": ('#include "backend/routes/history.hpp"', "route-header"),
        "src/backend/routes/info.cpp": ('#include "backend/server.hpp"', "service-top"),
        "src/backend/market/quotes.cpp": ('#include "backend/mod.hpp"', "service-top"),
        "src/backend/core/state.hpp": ('#include "backend/market/quotes.hpp"', "core"),
        "src/backend/core/proxy.cpp": ('#include "../market/quotes.hpp"', "core"),
        "src/backend/market/view.cpp": ('#include "desktop/startup.hpp"', "headless"),
        "src/backend/market/shell.cpp": ('#include "platform/gtk/gtk_window_shell.hpp"', "headless"),
        "src/platform/files.cpp": ('#include "backend/core/state.hpp"', "platform"),
        "client-market-executor/src/rules.cpp": ('#include "platform/files.hpp"', "engine"),
    }
    # Two subsystems that include each other: both includes are reported.
    loop = {
        "src/backend/history/window.cpp": '#include "backend/market/quotes.hpp"',
        "src/backend/market/quotes.hpp": '#include "backend/history/engine.hpp"',
    }
    fine = {
        "src/backend/server.cpp": '#include "backend/routes/history.hpp"',
        "src/backend/routes/history.cpp": '#include "backend/history/engine.hpp"',
        "src/backend/mod.cpp": '#include "backend/server.hpp"',
        "src/desktop/startup.cpp": '#include "backend/mod.hpp"',
        "src/backend/history/gateway.cpp": '#include "backend/core/state.hpp"',
        "src/backend/core/qos.cpp": '#include "platform/files.hpp"',
        "src/backend/market/quotes_test.cpp": '#include "backend/server.hpp"',
        "src/platform/gtk/window_test.cpp": '#include "desktop/startup.hpp"',
        "client-market-executor/src/json.cpp": '#include "json_reader.hpp"',
    }
    headers = ["backend/routes/history.hpp", "backend/server.hpp", "backend/mod.hpp", "backend/market/quotes.hpp",
               "desktop/startup.hpp", "platform/gtk/gtk_window_shell.hpp", "backend/core/state.hpp",
               "platform/files.hpp", "backend/history/engine.hpp"]
    with tempfile.TemporaryDirectory(prefix="orv-include-check-") as root:
        def write(rel, text):
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "a", encoding="utf-8") as f:
                f.write(text + "\n")
        for h in headers:
            write("src/" + h, "#pragma once")
        for rel, text in fine.items():
            write(rel, "// allowed\n" + text)
        for rel, (text, _) in planted.items():
            write(rel, "// planted\n" + text)
        for rel, text in loop.items():
            write(rel, "// planted\n" + text)
        bad, _, _ = check(root)
    line = lambda rel: 3 if rel[4:] in headers else 2
    expected = sorted([f'{rel}:{line(rel)}: {rule}: {text}' for rel, (text, rule) in planted.items()] +
                      [f'{rel}:{line(rel)}: {text}: loop: backend/history and backend/market include each other'
                       for rel, text in loop.items()])
    if not tree_check.same_findings(expected, bad):
        return 1
    print(f"self-test: each of the {len(planted) + len(loop)} planted includes reported, "
          f"the {len(fine)} allowed ones not")
    return 0


def report(root):
    """Checks the tree at `root`, prints what it found; the exit status."""
    bad, used, loops_used = check(root)
    stale = [f'allowed include no longer found: {rel} -> "{target}"' for rel, target in ALLOWED
             if (rel, target) not in used]
    stale += [f'allowed loop no longer found: {a} and {b}' for a, b in ALLOWED_LOOPS if (a, b) not in loops_used]
    for line in bad + stale:
        print(line)
    if bad or stale:
        print(f"include rules: {len(bad)} forbidden include(s), {len(stale)} stale allow-list entr(y/ies); "
              "see the rules at the top of scripts/check-includes.py")
        return 1
    print(f"include rules: no forbidden include ({len(ALLOWED)} include(s) and {len(ALLOWED_LOOPS)} folder loop(s) "
          "allowed, each with its reason)")
    return 0


if __name__ == "__main__":
    sys.exit(tree_check.run(sys.argv, __doc__, self_test, report))
