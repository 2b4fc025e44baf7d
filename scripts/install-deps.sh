#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: runs apt-get only when a package is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache mold pkg-config clang-19 libclang-rt-19-dev
  # fuzz coverage (llvm-profdata-19, llvm-cov-19)
  llvm-19
  # product libraries
  libboost1.81-all-dev libboost-url1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  zlib1g-dev libzstd-dev libbrotli-dev libre2-dev libhowardhinnant-date-dev libflatbuffers-dev libsimdjson-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libpng-dev libicu-dev tzdata ca-certificates
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-pandas openssl zstd gzip minisign
  tinyproxy dante-server wrk nginx-light xvfb xauth dbus dbus-x11 xclip curl nodejs gnome-keyring
  # the window's menus, refusals and stand-in page are Chinese: a CJK font draws them
  fonts-wqy-microhei
)

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's nodejs comes without npm, which the Arrow cross-read test needs:
# install Debian's npm then. A Node.js build that carries its own npm (which
# Debian's package would conflict with) is left as it is.
if ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: installing npm"
  if ((${#missing[@]} == 0)); then "${sudo_cmd[@]}" apt-get update -qq; fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm
fi
