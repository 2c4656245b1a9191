#!/bin/sh
# Regenerates resources/samples/*.ogg, engine/SampleTables.cpp and resources/resources.cmake.
# Installs what it needs from Debian first. Usage: tools/samplegen/generate.sh [threads]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
soundfont=/usr/share/sounds/sf2/MuseScore_General_Full.sf2

packages="g++ pkg-config libfluidsynth-dev libogg-dev libvorbis-dev musescore-general-soundfont-lossless fonts-jetbrains-mono"
missing=""
for p in $packages; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update
    # shellcheck disable=SC2086
    $sudo apt-get install -y --no-install-recommends $missing
fi

build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -ffp-contract=off -o "$build/samplegen" "$here/samplegen.cpp" \
    $(pkg-config --cflags --libs fluidsynth vorbisenc vorbisfile vorbis ogg) -pthread

mkdir -p "$root/resources/samples"
rm -f "$root"/resources/samples/*.ogg
"$build/samplegen" "$soundfont" "$root" "${1:-$(nproc)}"
