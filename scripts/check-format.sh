#!/usr/bin/env bash
# Checks that every tracked C++ source follows .clang-format. It only reads; to fix a file:
#   clang-format -i FILE
# engine/SampleTables.cpp is written by tools/samplegen and stays as the generator writes it.
set -uo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is missing: run scripts/setup.sh" >&2; exit 1; }
git ls-files -z '*.cpp' '*.h' ':!:engine/SampleTables.cpp' | xargs -0 clang-format --style=file --dry-run -Werror
