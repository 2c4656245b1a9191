#!/bin/sh
# Installs the yardstick render_bench measures the engine against: the fluidsynth
# command-line synthesizer and the sound font the instrument's recordings were rendered from.
# Usage: bench/install-yardstick.sh
set -eu

packages="fluidsynth musescore-general-soundfont-lossless"
missing=""
for p in $packages; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -n "$missing" ] || exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update
# shellcheck disable=SC2086
$sudo apt-get install -y --no-install-recommends $missing
