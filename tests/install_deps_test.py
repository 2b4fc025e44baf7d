#!/usr/bin/env python3
"""The package install (scripts/install-deps.sh) against stand-ins for apt-get,
dpkg-query and systemctl: it installs only what the named command needs, says so
in one line, starts no service while it installs (policy-rc.d) and leaves none
enabled that the install enabled, while what was enabled before stays.

    tests/install_deps_test.py    (exit status 0 when every case holds)
"""
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "scripts" / "install-deps.sh"

# Every package counts as installed except those in $STUB/missing.
DPKG_QUERY = r"""#!/bin/sh
for last; do :; done
if grep -qx "$last" "$STUB/missing"; then exit 1; fi
printf 'install ok installed'
"""
# Records each call and whether a policy-rc.d refused starts at that moment; an
# install "enables" the units a real one would (a system service, a user socket),
# prints a screenful, and fails when $STUB/apt-fails exists.
APT_GET = r"""#!/bin/sh
if [ -x "$INSTALL_DEPS_POLICY_RC_D" ]; then "$INSTALL_DEPS_POLICY_RC_D" nginx start; policy=$?; else policy=none; fi
echo "$DEBIAN_FRONTEND $policy $*" >> "$STUB/apt-calls"
i=0; while [ $i -lt 200 ]; do echo "Unpacking package $i ..."; i=$((i + 1)); done
[ "$1" = install ] && [ -e "$STUB/apt-fails" ] && { echo "E: Unable to locate package"; exit 100; }
if [ "$1" = install ]; then
  echo nginx.service >> "$STUB/system-enabled"
  echo gnome-keyring-daemon.socket >> "$STUB/user-enabled"
fi
exit 0
"""
SYSTEMCTL = r"""#!/bin/sh
file="$STUB/system-enabled"
if [ "$1" = --global ]; then file="$STUB/user-enabled"; shift; fi
case "$1" in
  list-unit-files) sed 's/$/ enabled enabled/' "$file" ;;
  disable) for unit; do :; done; grep -vx "$unit" "$file" > "$file.new"; mv "$file.new" "$file" ;;
  *) echo "$*" >> "$STUB/systemctl-other" ;;
esac
"""
SUDO = '#!/bin/sh\nexec "$@"\n'
# The only programs on the script's PATH besides the stand-ins, so that the
# machine's own npm, apt or systemctl is never reached.
TOOLS = ["sh", "bash", "env", "id", "grep", "sort", "printf", "awk", "sed", "comm", "mktemp", "tee", "chmod", "mv",
         "rm", "tail", "ls", "cat", "head", "mkdir"]


def write_program(folder, name, text):
    path = folder / name
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


def run_case(case, work):
    stub = work / "stub"
    bin_dir = work / "bin"
    stub.mkdir()
    bin_dir.mkdir()
    for tool in TOOLS:
        (bin_dir / tool).symlink_to(shutil.which(tool))
    for name, text in (("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET), ("systemctl", SYSTEMCTL), ("sudo", SUDO)):
        write_program(bin_dir, name, text)
    if case.get("npm_present", True):
        write_program(bin_dir, "npm", "#!/bin/sh\n")
    (stub / "missing").write_text("".join(p + "\n" for p in case["missing"]))
    (stub / "system-enabled").write_text("ssh.service\n")
    (stub / "user-enabled").write_text("")
    if case.get("apt_fails"):
        (stub / "apt-fails").write_text("")
    policy = work / "policy-rc.d"
    if case.get("policy_before"):
        policy.write_text(case["policy_before"])
        policy.chmod(0o755)
    env = {
        "PATH": str(bin_dir),
        "STUB": str(stub),
        "TMPDIR": str(work),
        "INSTALL_DEPS_POLICY_RC_D": str(policy),
        "HOME": str(work),
    }
    done = subprocess.run(["bash", str(SCRIPT), *case["commands"]], env=env, capture_output=True, text=True,
                          timeout=60)
    calls = (stub / "apt-calls").read_text().splitlines() if (stub / "apt-calls").exists() else []
    return {
        "status": done.returncode,
        "stdout": done.stdout,
        "stderr": done.stderr,
        "calls": calls,
        "installed": next(([a for a in c.split()[3:] if not a.startswith("-")] for c in calls
                            if c.split()[2] == "install"), None),
        "system_enabled": (stub / "system-enabled").read_text().split(),
        "user_enabled": (stub / "user-enabled").read_text().split(),
        "policy_after": policy.read_text() if policy.exists() else None,
    }


CASES = [
    {"name": "nothing missing: no apt, no output", "commands": ["run"], "missing": [],
     "status": 0, "lines": 0, "installed": None},
    {"name": "make run: the missing product library alone, not the test tools",
     "commands": ["run"], "missing": ["libre2-dev", "tinyproxy", "nginx-light", "locales", "libgtest-dev"],
     "status": 0, "lines": 1, "installed": ["libre2-dev"]},
    {"name": "make test: the test tools, locales, and npm for a Node.js without it",
     "commands": ["test"], "missing": ["libre2-dev", "tinyproxy", "locales", "nginx-light"], "npm_present": False,
     "status": 0, "lines": 1, "installed": ["libre2-dev", "locales", "tinyproxy", "npm"]},
    {"name": "make bench: its reference tools, not the test tools", "commands": ["bench"],
     "missing": ["tinyproxy", "nginx-light", "wrk"], "status": 0, "lines": 1, "installed": ["nginx-light", "wrk"]},
    {"name": "a policy-rc.d found is put back", "commands": ["test"], "missing": ["tinyproxy"],
     "policy_before": "#!/bin/sh\nexit 0\n", "status": 0, "lines": 1, "installed": ["tinyproxy"]},
    {"name": "a policy-rc.d found that refuses starts is left alone", "commands": ["test"], "missing": ["tinyproxy"],
     "policy_before": "#!/bin/sh\n# the machine's own\nexit 101\n", "status": 0, "lines": 1, "installed": ["tinyproxy"]},
    {"name": "apt fails: the log's end is shown", "commands": ["test"], "missing": ["tinyproxy"], "apt_fails": True,
     "status": 1, "lines": 1, "installed": ["tinyproxy"]},
]


def check(case, got):
    problems = []
    if got["status"] != case["status"]:
        problems.append(f"exit status {got['status']}, expected {case['status']}: {got['stderr']}")
    lines = got["stdout"].splitlines()
    if len(lines) != case["lines"]:
        problems.append(f"{len(lines)} lines of output, expected {case['lines']}: {lines[:5]}")
    if got["installed"] != case["installed"]:
        problems.append(f"installed {got['installed']}, expected {case['installed']}")
    if case["installed"] is not None:
        for call in got["calls"]:
            frontend, policy = call.split()[:2]
            if frontend != "noninteractive":
                problems.append(f"apt-get ran without DEBIAN_FRONTEND=noninteractive: {call}")
            if policy != "101":
                problems.append(f"apt-get ran while service starts were allowed (policy-rc.d: {policy}): {call}")
        if case["lines"] and "apt" not in lines[0]:
            problems.append(f"the line does not name apt's log: {lines[0]}")
    if got["policy_after"] != case.get("policy_before"):
        problems.append(f"policy-rc.d after the install: {got['policy_after']!r}, expected "
                        f"{case.get('policy_before')!r}")
    if case["status"] == 0:
        if got["system_enabled"] != ["ssh.service"]:
            problems.append(f"system units enabled after the install: {got['system_enabled']}")
        if got["user_enabled"]:
            problems.append(f"user units enabled after the install: {got['user_enabled']}")
    elif "Unable to locate package" not in got["stderr"]:
        problems.append(f"apt's failure is not shown: {got['stderr']}")
    return problems


def main():
    failed = 0
    for case in CASES:
        with tempfile.TemporaryDirectory(prefix="orv-test-") as work:
            problems = check(case, run_case(case, pathlib.Path(work)))
        for p in problems:
            print(f"FAIL {case['name']}: {p}")
        failed += bool(problems)
    print(f"{len(CASES) - failed} of {len(CASES)} cases hold")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
