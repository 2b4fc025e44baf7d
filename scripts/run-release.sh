#!/usr/bin/env bash
# `make run`'s last step: names the build it starts, the data folder and how to
# stop it in one line, then becomes the program (with a window when there is a
# display, else the service alone).
#
#   scripts/run-release.sh <build tree>
set -euo pipefail
tree=$1
program=$tree/orvanta

# The data folder as the program chooses it (runtime_env's app_data_dir).
data=${ORVANTA_APP_DATA_DIR:-}
if [ -z "$data" ]; then
  case "${XDG_DATA_HOME:-}" in
    /*) data=$XDG_DATA_HOME/Orvanta ;;
    *) data=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}/.local/share/Orvanta ;;
  esac
fi

if [ -n "${DISPLAY:-}" ]; then
  echo "make run: starting the Release build $program with its window; data folder $data; Ctrl-C stops it"
  exec "$program"
fi
echo "make run: starting the Release build $program --headless (no DISPLAY); data folder $data; Ctrl-C stops it"
exec "$program" --headless
