#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and builds the plug-in:
#   installs every package the project needs, fetches JUCE 8 and the VST3 SDK sources,
#   builds the Release VST3 bundle and installs it into ~/.vst3.
# With --deps-only it stops after the packages and sources (the test command uses that).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev patch ca-certificates
  libfreetype-dev libfontconfig1-dev libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev
  libasound2-dev libpng-dev libjpeg-dev zlib1g-dev libvorbis-dev libogg-dev
  libgtest-dev googletest libbenchmark-dev clang-format
  g++-aarch64-linux-gnu qemu-user
  fonts-jetbrains-mono fonts-dejavu-core
  xvfb x11-utils xdotool x11-apps imagemagick
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# JUCE 8 and the VST3 SDK come from Debian trixie's source packages, at the versions and
# checksums pinned in scripts/debian-sources.lock; a tree already here must hold those versions.
# JUCE then gets our own fixes (scripts/juce-patches, pinned in the lock too); a tree that already
# has them is recognised and left alone.
if [ ! -f third_party/juce/CMakeLists.txt ]; then
  bash scripts/fetch-debian-source.sh juce "$root/third_party/juce"
fi
bash scripts/fetch-debian-source.sh --patch juce "$root/third_party/juce"
juce_version=$(sed -n 's/^juce (\([0-9][^)+-]*\).*/\1/p' third_party/juce/debian/changelog | head -n1)
case "$juce_version" in
  8.*) ;;
  *) echo "JUCE 8 is required, found '$juce_version'" >&2; exit 1 ;;
esac
if [ ! -d third_party/vst3sdk/public.sdk ]; then
  bash scripts/fetch-debian-source.sh vst3sdk "$root/third_party/vst3sdk"
fi
bash scripts/fetch-debian-source.sh --check vst3sdk third_party/vst3sdk

[ "${1:-}" = "--deps-only" ] && exit 0

jobs=$(nproc)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release --target QK159_VST3 -j "$jobs"

bundle="build/release/QK159_artefacts/Release/VST3/QK159.vst3"
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/QK159.vst3"
cp -r "$bundle" "$HOME/.vst3/"
echo "Installed $HOME/.vst3/QK159.vst3"
