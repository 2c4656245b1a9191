#!/usr/bin/env bash
# Runs Steinberg's validator in extended mode on a bundle folder. It exits 0 even when it ran
# no test, so the result line is checked too.
set -uo pipefail
validator="$1"; bundle="$2"
out=$("$validator" -e "$bundle" 2>&1); rc=$?
printf '%s\n' "$out" | grep -E '^\[(Failed|Error)\]|ERROR' | head -n 40
line=$(printf '%s\n' "$out" | grep -E 'Result: [0-9]+ tests passed, [0-9]+ tests failed' | tail -n1)
echo "${line:-no result line}"
[ $rc -eq 0 ] || exit 1
printf '%s\n' "$line" | grep -qE 'Result: [1-9][0-9]* tests passed, 0 tests failed'
