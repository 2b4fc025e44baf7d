#!/usr/bin/env bash
# Installs the Debian packages that the named commands need, and nothing more:
#
#   scripts/install-deps.sh run|test|bench|fuzz...
#
#   run    the Release build and what the program uses when it runs (the
#          programs it starts: python3 for the stand-in sidecar, curl, xdg-open,
#          pkexec; the CJK font of the window)
#   test   the same, plus the sanitizer runtime and the tools the tests start
#   bench  the same as run, plus Google Benchmark and the reference tools
#   fuzz   the same as run, plus libFuzzer's runtime and llvm-19's coverage tools
#
# Idempotent: runs apt-get only when a package is missing. The install prints one
# line; apt's own output goes to a log file that the line names (and whose end is
# shown when apt fails). No service that a package brings is started or left
# enabled: a policy-rc.d that refuses every start is in place during the install,
# and every system or user unit that the install enabled is disabled after it.
set -euo pipefail

build=(
  build-essential cmake ninja-build ccache mold pkg-config clang-19
  libboost1.81-all-dev libboost-url1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  zlib1g-dev libzstd-dev libbrotli-dev libre2-dev libhowardhinnant-date-dev libflatbuffers-dev libsimdjson-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libpng-dev libicu-dev tzdata ca-certificates
  # programs the product runs by name: the stand-in sidecar, the diagnostics'
  # sidecar probe, the opener of links and files, the update install's elevation
  python3 curl xdg-utils pkexec
  # the window's menus, refusals and stand-in page are Chinese: a CJK font draws them
  fonts-wqy-microhei
)
test_tools=(
  # AddressSanitizer and UBSan
  libclang-rt-19-dev
  libgtest-dev libgmock-dev openssl zstd gzip minisign tinyproxy dante-server
  xvfb xauth dbus dbus-x11 xclip nodejs gnome-keyring
  # localedef's sources, for the tests under a comma-decimal locale
  locales
)
bench_tools=(libbenchmark-dev python3-pandas zstd gzip wrk nginx-light xvfb xauth dbus nodejs)
fuzz_tools=(libclang-rt-19-dev llvm-19)

(($#)) || { echo "usage: $0 run|test|bench|fuzz..." >&2; exit 2; }
wanted=("${build[@]}")
needs_npm=false
for command in "$@"; do
  case "$command" in
    run) ;;
    test) wanted+=("${test_tools[@]}"); needs_npm=true ;;
    bench) wanted+=("${bench_tools[@]}"); needs_npm=true ;;
    fuzz) wanted+=("${fuzz_tools[@]}") ;;
    *) echo "install-deps: unknown command $command (run, test, bench or fuzz)" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Debian's nodejs comes without npm, which the Arrow cross-read test and its
# benchmark need: Debian's npm then. A Node.js build that carries its own npm
# (which Debian's package would conflict with) is left as it is.
if $needs_npm && ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
((${#missing[@]})) || exit 0

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

# Units enabled to start at boot (system) or at every login (user), one per line.
enabled_units() {
  command -v systemctl >/dev/null 2>&1 || return 0
  systemctl list-unit-files --state=enabled --no-legend --no-pager 2>/dev/null | awk '{print "system", $1}'
  systemctl --global list-unit-files --state=enabled --no-legend --no-pager 2>/dev/null | awk '{print "user", $1}'
}
# Init scripts started at boot, for a machine without systemd.
sysv_started() { ls /etc/rc[2-5].d 2>/dev/null | sed -n 's/^S[0-9]*//p' | sort -u; }

# The test of this script (tests/install_deps_test.py) names another place.
policy=${INSTALL_DEPS_POLICY_RC_D:-/usr/sbin/policy-rc.d}
saved_policy=
restore_policy() {
  if [ -n "$saved_policy" ]; then
    "${sudo_cmd[@]}" mv -f "$saved_policy" "$policy"
  else
    "${sudo_cmd[@]}" rm -f "$policy"
  fi
}
# A policy that refuses every start already (as in many containers) stays as it is.
refuses_starts() { [ -x "$policy" ] && { "$policy" orvanta start >/dev/null 2>&1; [ $? = 101 ]; }; }
if ! refuses_starts; then
  if [ -e "$policy" ]; then
    saved_policy=$policy.orvanta-saved
    "${sudo_cmd[@]}" mv -f "$policy" "$saved_policy"
  fi
  trap restore_policy EXIT
  printf '#!/bin/sh\n# scripts/install-deps.sh: no service starts during its install\nexit 101\n' |
    "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
fi

log=$(mktemp "${TMPDIR:-/tmp}/orvanta-install-deps.XXXXXX")
echo "install-deps: installing ${#missing[@]} packages for make $* (apt's output: $log)"
units_before=$(enabled_units | sort)
sysv_before=$(sysv_started)
apt_get() { "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@" >>"$log" 2>&1; }
if ! apt_get update -q || ! apt_get install -y -q --no-install-recommends "${missing[@]}"; then
  echo "install-deps: apt-get failed; the end of $log:" >&2
  tail -n 25 "$log" >&2
  exit 1
fi

# What the install enabled is disabled again, and stopped where it runs.
while read -r scope unit; do
  [ -n "$unit" ] || continue
  if [ "$scope" = user ]; then
    "${sudo_cmd[@]}" systemctl --global disable --quiet "$unit" >>"$log" 2>&1 || true
  else
    "${sudo_cmd[@]}" systemctl disable --quiet "$unit" >>"$log" 2>&1 || true
    if [ -d /run/systemd/system ]; then "${sudo_cmd[@]}" systemctl stop "$unit" >>"$log" 2>&1 || true; fi
  fi
  echo "install-deps: disabled $scope unit $unit, which the install enabled" >>"$log"
done < <(comm -13 <(echo "$units_before") <(enabled_units | sort))
if ! command -v systemctl >/dev/null 2>&1; then
  for name in $(comm -13 <(echo "$sysv_before") <(sysv_started)); do
    "${sudo_cmd[@]}" update-rc.d "$name" disable >>"$log" 2>&1 || true
    echo "install-deps: disabled init script $name, which the install enabled" >>"$log"
  done
fi
