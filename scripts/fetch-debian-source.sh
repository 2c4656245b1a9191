#!/usr/bin/env bash
# Fetches and unpacks a Debian "trixie" source package without touching the
# system's apt configuration. The archive address is taken from this machine's
# own apt sources. Usage: fetch-debian-source.sh PACKAGE DEST_DIR
set -euo pipefail
pkg="$1"; dest="$2"
work="$(mktemp -d)"
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

uri=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  if grep -qE '^Suites:.*\bbookworm\b' "$f"; then
    uri=$(awk '/^URIs:/{print $2; exit}' "$f")
    [ -n "$uri" ] && break
  fi
done
if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
  uri=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if($i ~ /^[a-z]+:\/\//){print $i; exit}}' /etc/apt/sources.list)
fi
[ -n "$uri" ] || { echo "no Debian archive found in apt sources" >&2; exit 1; }

mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri trixie main" > "$work/sources.list"
opts=(-o "Dir::Etc::sourcelist=$work/sources.list" -o "Dir::Etc::sourceparts=-"
      -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
      -o "APT::Get::List-Cleanup=0")
apt-get "${opts[@]}" update -qq >/dev/null
cd "$work/src"
apt-get "${opts[@]}" source --download-only "$pkg" >/dev/null 2>"$work/err" || true
dsc=$(ls ./*.dsc 2>/dev/null | head -n1 || true)
mkdir -p "$dest"
if [ -n "$dsc" ] && dpkg-source -x "$dsc" "$work/out" >/dev/null 2>&1; then
  :
else
  # The .dsc is sometimes not served while the tarballs are: unpack them by hand.
  ls ./*.orig*.tar.* >/dev/null 2>&1 || { cat "$work/err" >&2; exit 1; }
  mkdir -p "$work/out"
  for t in ./*.orig.tar.*; do tar -xf "$t" -C "$work/out" --strip-components=1; done
  for t in ./*.orig-*.tar.*; do
    [ -f "$t" ] || continue
    comp=$(basename "$t" | sed -E 's/.*\.orig-([^.]+)\.tar\..*/\1/')
    mkdir -p "$work/out/$comp"
    tar -xf "$t" -C "$work/out/$comp" --strip-components=1
  done
fi
# The SDK expects its public part in a folder named "public.sdk".
if [ -d "$work/out/public-sdk" ] && [ ! -e "$work/out/public.sdk" ]; then
  mv "$work/out/public-sdk" "$work/out/public.sdk"
fi
rm -rf "$dest"
mv "$work/out" "$dest"
echo "$pkg unpacked into $dest"
