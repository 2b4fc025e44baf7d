#!/usr/bin/env bash
# Installs the npm package apache-arrow (a pinned version) into a folder of the build
# tree, for the tests and benchmarks that cross-check the Arrow IPC reader against
# an independent implementation, with fzstd as its zstd codec for the benchmark.
# Never installs into the source tree.
# Usage: setup-test-node.sh <folder>   (exit 0: ready; non-zero: not available)
set -euo pipefail
dest=${1:?usage: setup-test-node.sh <folder>}
version=21.2.0
fzstd_version=0.1.1
package_json="$dest/node_modules/apache-arrow/package.json"
fzstd_json="$dest/node_modules/fzstd/package.json"

installed() {
  [ -f "$package_json" ] && grep -q "\"version\": \"$version\"" "$package_json" &&
    [ -f "$fzstd_json" ] && grep -q "\"version\": \"$fzstd_version\"" "$fzstd_json"
}

installed && exit 0
command -v node >/dev/null 2>&1 || { echo "setup-test-node: node is not installed" >&2; exit 2; }
command -v npm >/dev/null 2>&1 || { echo "setup-test-node: npm is not installed" >&2; exit 2; }

mkdir -p "$dest"
# Test programs may start this at the same time; one installs, the others wait.
exec 9>"$dest/.install.lock"
flock 9
installed && exit 0
[ -f "$dest/package.json" ] || echo '{ "private": true }' >"$dest/package.json"
# npm's cache and logs stay in the build tree too, and it writes no update check
# into the home folder.
export npm_config_cache="$dest/.npm-cache" npm_config_update_notifier=false
timeout 300 npm install --prefix "$dest" --no-audit --no-fund --loglevel=error \
  --fetch-retries=1 --fetch-timeout=30000 "apache-arrow@$version" "fzstd@$fzstd_version" >&2
installed || { echo "setup-test-node: apache-arrow $version or fzstd $fzstd_version did not install" >&2; exit 3; }
