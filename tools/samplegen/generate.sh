#!/bin/sh
# Regenerates resources/samples/*.ogg, engine/SampleTables.cpp and resources/resources.cmake.
# Installs what it needs from Debian first. Usage: tools/samplegen/generate.sh [threads]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
soundfont=/usr/share/sounds/sf2/MuseScore_General_Full.sf2
# The encoder is built from this Debian source package (see README.md): the same version
# gives the same bytes.
vorbis_source=libvorbis=1.3.7-1

packages="g++ gcc pkg-config dpkg-dev libfluidsynth-dev libogg-dev musescore-general-soundfont-lossless fonts-jetbrains-mono"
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

# The machine's own archives, as source archives, in a private apt state: the system's
# apt configuration stays as it is.
apt="$build/apt"
mkdir -p "$apt/lists/partial" "$apt/parts" "$apt/cache/archives/partial"
: >"$apt/sources.list"
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    if [ -f "$list" ]; then
        sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list" >>"$apt/sources.list"
    fi
done
for sources in /etc/apt/sources.list.d/*.sources; do
    if [ -f "$sources" ]; then
        sed 's/^Types:.*/Types: deb-src/' "$sources" >"$apt/parts/$(basename "$sources")"
    fi
done
private_apt() {
    apt-get -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/parts" \
        -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Debug::NoLocking=1 "$@"
}
private_apt -qq update
(cd "$build" && private_apt -qq source "$vorbis_source" >/dev/null)
vorbis=$(find "$build" -maxdepth 1 -type d -name 'libvorbis-*' | head -n 1)

# The library's encoder, decoder and file reader, and the settings it does not offer
# through its interface (encodertuning.c). The decoded check reads with the same code.
# The flags of Debian's own build of the library, with which the encoder gives the bytes
# the installed library gives.
vorbis_flags="-O2 -ffast-math -fsigned-char -D_REENTRANT -DUSE_MEMORY_H"
objects=""
for unit in analysis bitrate block codebook envelope floor0 floor1 info lookup lpc lsp mapping0 mdct psy \
            registry res0 sharedbook smallft synthesis vorbisenc vorbisfile window; do
    # shellcheck disable=SC2046,SC2086
    gcc $vorbis_flags -w -I"$vorbis/include" -I"$vorbis/lib" $(pkg-config --cflags ogg) \
        -c "$vorbis/lib/$unit.c" -o "$build/$unit.o"
    objects="$objects $build/$unit.o"
done
# shellcheck disable=SC2046,SC2086
gcc $vorbis_flags -Wall -I"$vorbis/include" -I"$vorbis/lib" $(pkg-config --cflags ogg) \
    -c "$here/encodertuning.c" -o "$build/encodertuning.o"

# shellcheck disable=SC2046,SC2086
g++ -std=c++20 -O2 -ffp-contract=off -I"$vorbis/include" -o "$build/samplegen" "$here/samplegen.cpp" \
    "$build/encodertuning.o" $objects $(pkg-config --cflags --libs fluidsynth ogg) -lm -pthread

mkdir -p "$root/resources/samples"
rm -f "$root"/resources/samples/*.ogg
"$build/samplegen" "$soundfont" "$root" "${1:-$(nproc)}"
