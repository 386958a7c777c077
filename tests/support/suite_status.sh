#!/usr/bin/env bash
# Runs a whole GoogleTest suite that is one ctest entry and ends with its status, except that a
# suite which passed with skipped cases ends with 77, which the entry's SKIP_RETURN_CODE shows as a
# skip. A failure stays a failure (ctest's SKIP_REGULAR_EXPRESSION would show it as a skip).
#   suite_status.sh COMMAND [ARG]...
set -uo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
if [[ $status -eq 0 ]] && grep -q '^\[  SKIPPED \]' "$out"; then
  echo "suite_status.sh: the suite skipped cases: shown as skipped" >&2
  exit 77
fi
exit "$status"
