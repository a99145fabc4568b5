#!/usr/bin/env bash
# lint.sh BUILD_DIR: the house format (clang-format, .clang-format) over every C++ source, and
# the naming rules (clang-tidy, .clang-tidy) over engine/ and adapter/ with BUILD_DIR's compile
# commands. Prints what is off and fails; prints one line when all is well.
set -euo pipefail
build="${1:?usage: scripts/lint.sh BUILD_DIR}"
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
clang-format --dry-run -Werror "${sources[@]}"

mapfile -t units < <(git ls-files 'engine/*.cpp' 'adapter/*.cpp')
# Asio finds clang's coroutine support only with libc++ unless told; libstdc++'s serves.
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! printf '%s\n' "${units[@]}" |
    xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet --extra-arg=-DASIO_HAS_CO_AWAIT=1 \
      >"$log" 2>/dev/null; then
  grep -E 'warning:|error:' -A3 "$log" || cat "$log"
  echo "lint: clang-tidy found problems" >&2
  exit 1
fi
echo "lint: format and naming clean (${#sources[@]} sources, ${#units[@]} units tidied)"
