#!/usr/bin/env bash
# ctest.sh ARGS...: ctest with the lines of passing tests left out; failures with their output,
# the list of failed tests and the summary stay. The status is ctest's.
set -uo pipefail
ctest "$@" 2>&1 | grep -Ev -e '^ +Start +[0-9]+: ' \
                     -e '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' \
                     -e '^(Internal ctest changing into directory:|Test project) '
exit "${PIPESTATUS[0]}"
