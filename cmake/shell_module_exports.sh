#!/bin/sh
# Writes the dynamic list of the symbols the program exports for the window
# shell module: every name the module refers to or carries itself that one of
# the program's own libraries defines. The module then binds to the program's
# copy of each, as it would if the program exported everything; the program's
# other symbols stay out of its dynamic symbol table, which every symbol lookup
# of the module's libraries searches first.
#
# The module is loaded with its functions bound at their first call, so a
# symbol that neither its libraries nor the program supply would show only
# then: this stops the build instead, naming each such symbol (the sanitizer
# runtimes, linked into the program by the compiler, supply their own).
#
#   shell_module_exports.sh <nm> <list to write> <module> <static library>...
set -eu
nm=$1 out=$2 module=$3
shift 3
tmp=$out.tmp
"$nm" -D -P "$module" | awk '{ sub(/@.*/, "", $1); print $1 }' | sort -u >"$tmp.module"
"$nm" -P -g --defined-only "$@" | awk 'NF >= 2 && $2 != "U" && $2 != "w" && $2 != "v" { print $1 }' | sort -u >"$tmp.program"
{
  echo "{"
  comm -12 "$tmp.module" "$tmp.program" | sed 's/$/;/'
  echo "};"
} >"$tmp"
LC_ALL=C ldd -r "$module" 2>&1 | sed -n 's/^undefined symbol: \([^ 	]*\).*/\1/p' | sed 's/@.*//' |
  grep -Ev '^__(asan|ubsan|lsan|sanitizer)_' | sort -u >"$tmp.unresolved" || true
missing=$(comm -23 "$tmp.unresolved" "$tmp.program")
rm -f "$tmp.module" "$tmp.program" "$tmp.unresolved"
if [ -n "$missing" ]; then
  echo "the window shell module $module needs symbols that neither its libraries nor the program define:" >&2
  echo "$missing" >&2
  rm -f "$tmp"
  exit 1
fi
mv "$tmp" "$out"
