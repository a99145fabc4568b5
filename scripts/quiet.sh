#!/usr/bin/env bash
# quiet.sh LOG COMMAND...: runs the command with its output in LOG, and shows LOG only when the
# command fails, so a build that works prints nothing.
set -uo pipefail
log="$1"
shift
mkdir -p "$(dirname "$log")"
if ! "$@" >"$log" 2>&1; then
  cat "$log"
  echo "failed: $* (output kept in $log)" >&2
  exit 1
fi
