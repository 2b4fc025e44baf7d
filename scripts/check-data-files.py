#!/usr/bin/env python3
"""Checks that the product's file work goes through the file layer; `make test` runs it.

    scripts/check-data-files.py [--root DIR]   check the tree (default: this checkout)
    scripts/check-data-files.py --self-test    plant an unlisted open and an unlisted file
                                               name in a scratch tree and check that each
                                               is reported

Two rules, for the product's sources under src/ (tests, test fixtures and fuzz
targets excluded, as in check-includes.py):

  open   every open, ifstream, ofstream, fopen, ::open/::openat, rename, unlink,
         mkdir and std::filesystem read or write (copy, rename, remove,
         create_directory, file_size, directory_iterator, ...) sits in one of the
         layer's own files (LAYER) or is listed in ALLOWED_OPENS with its reason and
         its count in that file
  name   every file name the code joins on a folder (`/ "name.json"`) or hands to
         the log writers, and every name constant (`k...File = "name.log"`), is the
         last segment of an entry of the data folder's table
         (src/backend/core/data_folder.cpp), or is listed in ALLOWED_NAMES with the
         reason it is not a file of the data folder

Each finding is printed as `file:line: rule: text`; the exit status is 1 when
there is one, or when an entry of ALLOWED_OPENS or ALLOWED_NAMES no longer
matches (a count that changed is a finding too).
"""

import os
import re
import sys
import tempfile

sys.dont_write_bytecode = True  # the checks run on the source tree and write nothing into it
import tree_check  # noqa: E402

# The layer itself: the checked read, the durable and private writes, the
# private append and the log rotation, the move-aside, the names (remove,
# rename, link, list, stat, the streamed temporary and the lock), and the table.
LAYER = {
    "src/platform/private_files.cpp",
    "src/platform/private_names.cpp",
    "src/backend/core/durable_file.cpp",
    "src/backend/core/state_file_writer.cpp",
    "src/backend/core/background_logging.cpp",
    "src/backend/core/data_folder.cpp",
}

# Opens outside the layer that stay: (file, operation) -> (count, reason).
_PROC = "reads a file of /proc (or /etc), never of the data folder"
_OUTSIDE = "works in a folder outside the data and log folders"
_REPORT = ("the diagnostics report's view of the folders it names (data, resources, runtime): their size and "
           "time as the user sees them, through links, never their content")
ALLOWED_OPENS = {
    # /proc, /etc and the system's own files
    ("src/backend/diagnostics/diagnostics_package.cpp", "std::ifstream"): (2, _PROC),
    ("src/backend/diagnostics/diagnostics_package.cpp", "fs::directory_iterator"): (3,
        "walks /proc for the process tree, and lists the folders of the diagnostics report (names and sizes)"),
    ("src/backend/diagnostics/diagnostics_package.cpp", "fs::file_size"): (1, _REPORT),
    ("src/backend/diagnostics/diagnostics_package.cpp", "fs::last_write_time"): (1, _REPORT),
    ("src/backend/diagnostics/memory_telemetry.cpp", "std::ifstream"): (1, _PROC),
    ("src/backend/diagnostics/network_probe.cpp", "std::ifstream"): (1, _PROC),
    ("src/desktop/environment_snapshot.cpp", "std::ifstream"): (1, _PROC),
    ("src/desktop/sidecar_watchdog.cpp", "std::ifstream"): (1, _PROC),
    ("src/host_diagnostics/host_diagnostics.cpp", "::open"): (1, _PROC),
    ("src/platform/tcp_listeners.cpp", "std::ifstream"): (1, _PROC),
    ("src/platform/tcp_listeners.cpp", "::opendir"): (1, _PROC),
    ("src/platform/tcp_listeners.cpp", "fs::directory_iterator"): (1, _PROC),
    ("src/platform/process_launch.cpp", "::open"): (2,
        "a child's standard streams: /dev/null, or the output file its caller names (created 0600, "
        "no link followed)"),
    # Outside the data and log folders
    ("src/platform/outbound_http.cpp", "fopen"): (1, "reads the extra CA bundle a setting names"),
    ("src/platform/single_instance.cpp", "::mkdir"): (1, "the instance socket's folder in $XDG_RUNTIME_DIR"),
    ("src/platform/single_instance.cpp", "::open"): (1, "the instance lock beside the socket in $XDG_RUNTIME_DIR"),
    ("src/platform/single_instance.cpp", "::rename"): (1, "moves the new socket onto its name in $XDG_RUNTIME_DIR"),
    ("src/platform/single_instance.cpp", "::unlink"): (4, "removes its own socket names in $XDG_RUNTIME_DIR"),
    ("src/platform/gtk/gtk_window_shell.cpp", "std::filesystem::remove_all"): (1,
        "removes the web view's old disk cache in the user's cache folder (its table entry: WebKitCache/)"),
    ("src/desktop/download_command.cpp", "::open"): (1, "saves a download into the user's Downloads folder"),
    ("src/desktop/download_command.cpp", "fs::create_directories"): (1, "makes the user's Downloads folder"),
    ("src/desktop/download_command.cpp", "::unlink"): (1, "removes a download it could not write in full"),
    ("src/update_platform/update_install.cpp", "::mkdir"): (1, _OUTSIDE + " (the update's private temporary folder)"),
    ("src/update_platform/update_install.cpp", "fs::directory_iterator"): (2,
        "checks what an install prefix holds, outside the data folder"),
    ("src/update_platform/update_install.cpp", "fs::permissions"): (1, "makes the update's install script executable"),
    # The resources, read only (the packager's links are followed; each file is then read through the
    # checked read)
    ("src/backend/backtest/journal_store.cpp", "::opendir"): (1,
        "walks the legacy journal folder of the resources for the one-time copy"),
    ("src/desktop/sidecar_launch.cpp", "fs::directory_iterator"): (1,
        "lists the resources' seed folder (outside the data folder)"),
}

# File names that are not files of the data folder: name -> reason.
_RESOURCE = "a file of the resources folder (read only, installed by the package)"
ALLOWED_NAMES = {
    "tdx_board_index_catalog.json": _RESOURCE,
    "tdx_exhq_index_catalog.json": _RESOURCE,
    "futures-client-v2-keyring.json": _RESOURCE,
    "ORVANTA_EMBEDDED_RUNTIME.json": _RESOURCE + " (the embedded Python's manifest)",
    "build-provenance.json": _RESOURCE,
    "orvanta.tar.gz": "the downloaded update package, in the update's own temporary folder",
}

OPEN_RE = re.compile(
    r"\bstd::(?:i|o)?fstream\b"
    r"|\bfopen\s*\("
    r"|(?<![\w>)])::(?:open|openat|creat|rename|renameat2?|unlink|unlinkat|mkdir|mkdirat|rmdir|link|linkat|symlink|"
    r"truncate|ftruncate|opendir|fdopendir)\s*\("
    r"|\bstd::(?:rename|remove)\s*\("
    r"|\b(?:std::filesystem|fs)::(?:rename|remove|remove_all|copy|copy_file|copy_symlink|create_directory|"
    r"create_directories|create_symlink|create_directory_symlink|create_hard_link|resize_file|file_size|"
    r"directory_iterator|recursive_directory_iterator|permissions|last_write_time)\b"
)

FILE_EXT = r"(?:json|jsonl|log|lock|arrow|gz|txt|tmp|sock)"
# A name joined on a folder, or a name constant, or a name handed to a log writer.
NAME_RES = [
    re.compile(r'/\s*"([A-Za-z0-9_.-]+\.' + FILE_EXT + r'(?:\.\d+)?)"'),
    re.compile(r'\bk[A-Za-z0-9]*(?:File|Log|FileName)\s*=\s*"([A-Za-z0-9_.-]+\.' + FILE_EXT + r')"'),
    re.compile(r'(?:submit_runtime_log(?:_line)?|append_runtime_log_record|runtime_log_append|'
               r'user_state_file_path|launcher_log_append_in)\s*\([^;]*?"([A-Za-z0-9_.-]+\.' + FILE_EXT + r')"'),
]

# The table's patterns: string literals that open an entry ({"pattern", Root::...)
# and the names given to the entry macros.
TABLE_ENTRY_RE = re.compile(r'\{\s*"([^"]+)"\s*,\s*Root::')
TABLE_MACRO_RE = re.compile(r'\bORV_(SHARED_LOG|SMALL_LOG|USER_STATE)\(\s*"([^"]+)"')


def is_test_file(rel):
    base = os.path.basename(rel)
    return "_test" in base or base.endswith("_fuzz.cpp") or "test_fixture" in base or "test_display" in base


def source_files(root):
    src = os.path.join(root, "src")
    for dirpath, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".cpp", ".hpp")):
                continue
            rel = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
            if not is_test_file(rel):
                yield rel


def strip_comments(text):
    """Blanks // and /* */ comments, keeping line numbers and string literals."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def table_names(root):
    """The last segment of every pattern of the table, as regular expressions."""
    path = os.path.join(root, "src/backend/core/data_folder.cpp")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    patterns = TABLE_ENTRY_RE.findall(text)
    for kind, name in TABLE_MACRO_RE.findall(text):
        if kind == "USER_STATE":
            patterns += ["user_state/" + name + ".json", "user_state/" + name + ".corrupt-*.json"]
        else:
            patterns += [name, name + ".*"]
    out = []
    for p in patterns:
        last = p.rstrip("/").rsplit("/", 1)[-1]
        # A pattern that is no more than a wildcard and an extension ("*.json")
        # covers names the code computes; it lists no name written out.
        if re.fullmatch(r"\*(\.[a-z]+)*", last):
            continue
        out.append(re.compile("^" + "[A-Za-z0-9._-]+".join(re.escape(s) for s in last.split("*")) + "$"))
    return out


def check(root, allowed_opens, allowed_names):
    findings = []
    opens = {}   # (file, op) -> [lines]
    names_used = set()
    known = table_names(root)
    for rel in source_files(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = strip_comments(f.read())
        for lineno, line in enumerate(text.split("\n"), 1):
            if rel not in LAYER:
                for m in OPEN_RE.finditer(line):
                    op = re.sub(r"\s*\($", "", m.group(0))
                    opens.setdefault((rel, op), []).append(lineno)
            for name_re in NAME_RES:
                for m in name_re.finditer(line):
                    name = m.group(1)
                    names_used.add(name)
                    if name in allowed_names or any(k.match(name) for k in known):
                        continue
                    findings.append(f"{rel}:{lineno}: name: \"{name}\" is in no entry of the data folder's table")
    for (rel, op), lines in sorted(opens.items()):
        allowed = allowed_opens.get((rel, op))
        if allowed is None:
            for lineno in lines:
                findings.append(f"{rel}:{lineno}: open: {op} outside the file layer")
        elif allowed[0] != len(lines):
            findings.append(f"{rel}:{lines[0]}: open: {op} is listed {allowed[0]} times, found {len(lines)} "
                            f"(lines {', '.join(map(str, lines))})")
    for key in sorted(set(allowed_opens) - set(opens)):
        findings.append(f"{key[0]}: open: listed {key[1]} no longer found (stale entry)")
    for name in sorted(set(allowed_names) - names_used):
        findings.append(f"(ALLOWED_NAMES): name: listed \"{name}\" no longer found (stale entry)")
    return findings



def self_test():
    with tempfile.TemporaryDirectory(prefix="check-data-files-") as root:
        def write(rel, text):
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

        write("src/backend/core/data_folder.cpp",
              'constexpr DataFileEntry kTable[] = {\n'
              '    {"user_state/notes.json", Root::data, "user_data"},\n'
              '    {"runtime/block_rotation/rotation-*.json", Root::data, "sectors"},\n'
              '    ORV_SHARED_LOG("client_events.log", "diagnostics", "w"),\n'
              '};\n')
        write("src/backend/store/store.cpp",
              'void f(const fs::path& data_dir) {\n'
              '  auto a = data_dir / "user_state" / "notes.json";  // listed\n'
              '  auto b = data_dir / "runtime" / "block_rotation" / "rotation-2026.json";  // by a pattern\n'
              '  submit_runtime_log(w, dir, "client_events.log", r);  // listed\n'
              '  auto c = data_dir / "scratch_unlisted.json";\n'
              '  std::ifstream in(a);\n'
              '  // std::ofstream in a comment is no open\n'
              '  fs::remove(b, ec);\n'
              '}\n')
        write("src/backend/store/store_test.cpp", 'std::ifstream in("x"); auto p = d / "test_only.json";\n')
        write("src/platform/private_files.cpp", 'int fd = ::open(p, O_RDONLY);\n')
        allowed_opens = {
            ("src/backend/store/store.cpp", "fs::remove"): (1, "listed with its reason"),
            ("src/backend/store/gone.cpp", "std::ifstream"): (1, "a stale entry"),
        }
        allowed_names = {"stale_name.json": "a stale entry"}
        findings = check(root, allowed_opens, allowed_names)
        expected = [
            "src/backend/store/store.cpp:5: name: \"scratch_unlisted.json\"",
            "src/backend/store/store.cpp:6: open: std::ifstream outside the file layer",
            "src/backend/store/gone.cpp: open: listed std::ifstream no longer found",
            "\"stale_name.json\" no longer found",
        ]
        missing = [e for e in expected if not any(e in f for f in findings)]
        extra = [f for f in findings if not any(e in f for e in expected)]
        # A changed count is reported too.
        allowed_opens[("src/backend/store/store.cpp", "fs::remove")] = (2, "listed twice")
        recount = [f for f in check(root, allowed_opens, allowed_names) if "listed 2 times, found 1" in f]
        if missing or extra or not recount:
            for e in missing:
                print(f"self-test: not reported: {e}")
            for f in extra:
                print(f"self-test: reported wrongly: {f}")
            if not recount:
                print("self-test: a changed count was not reported")
            return 1
    print("check-data-files self-test: every planted open and name was reported")
    return 0


def report(root):
    """Checks the tree at `root`, prints what it found; the exit status."""
    findings = check(root, ALLOWED_OPENS, ALLOWED_NAMES)
    for f in findings:
        print(f)
    if findings:
        print(f"check-data-files: {len(findings)} finding(s); route the file work through the file layer "
              f"(platform/private_files, backend/core/durable_file, state_file_writer) and add the file to "
              f"the table in src/backend/core/data_folder.cpp, or list it here with its reason")
        return 1
    print("check-data-files: every open goes through the file layer and every file name is in the table")
    return 0


if __name__ == "__main__":
    sys.exit(tree_check.run(sys.argv, __doc__, self_test, report))
