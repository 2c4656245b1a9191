#!/usr/bin/env bash
# Fetches, verifies and unpacks a Debian "trixie" source package at the version pinned in
# scripts/debian-sources.lock, without touching the system's apt configuration. The archive
# address is taken from this machine's own apt sources.
#
#   fetch-debian-source.sh PACKAGE DEST_DIR [--without-dsc]
#       fetch the pinned version, check every downloaded file's sha256 against the lock and
#       unpack it into DEST_DIR; --without-dsc unpacks by hand even when a .dsc is served
#       (the path taken when the archive serves none), to compare the two.
#   fetch-debian-source.sh --check PACKAGE DIR
#       check that an unpacked tree is exactly the pinned one (its contents' checksum).
#   fetch-debian-source.sh --patch PACKAGE DIR
#       bring a tree to the pinned tree with our own patches applied (scripts/PACKAGE-patches,
#       after Debian's series): a tree already patched is recognised by its checksum and left as
#       it is; otherwise it must be exactly the pinned tree, which is patched in a copy and put in
#       its place once the patched copy's checksum is the one the lock pins.
set -euo pipefail
lock="$(cd "$(dirname "$0")" && pwd)/debian-sources.lock"

fail() { echo "fetch-debian-source: $pkg: $*" >&2; exit 1; }

# pinned_field N: field N of the package's "source" line (2 = version, 3 = tree).
pinned_field() { awk -v p="$pkg" -v n="$1" '$1=="source" && $2==p {print $(n+1); exit}' "$lock"; }
# pinned_sha256 FILE: the checksum the lock gives a file, empty if none.
pinned_sha256() { awk -v f="$1" '$1=="sha256" && $3==f {print $2; exit}' "$lock"; }
# pinned_files: every file the lock lists for the package.
pinned_files() { awk -v p="$pkg" '$1=="sha256" && index($3, p "_")==1 {print $3}' "$lock"; }

# tree_sha256 DIR: one checksum over the contents of every file of an unpacked tree (dpkg-source's
# own bookkeeping in .pc left out), so that a tree unpacked by hand compares with dpkg-source's.
tree_sha256() {
  (cd "$1" && find . -type f ! -path './.pc/*' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
}

# check_tree DIR: stops unless DIR holds exactly the pinned tree.
check_tree() {
  local dir="$1" want got found
  want=$(awk -v p="$pkg" '$1=="tree-sha256" && $2==p {print $3; exit}' "$lock")
  [ -n "$want" ] || fail "no tree-sha256 pinned in $lock"
  got=$(tree_sha256 "$dir")
  [ "$got" = "$want" ] && return 0
  found=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$dir/debian/changelog" 2>/dev/null || true)
  fail "$dir is not the pinned $pkg $(pinned_field 2)${found:+ (its changelog names $found)}:" \
       "its contents have the checksum $got, $lock pins $want." \
       "Remove $dir to fetch the pinned version, or update the lock on purpose."
}

# patch_tree DIR: see --patch above.
patch_tree() {
  local dir="$1" want got name file sum staged
  local patches_dir; patches_dir="$(dirname "$lock")/$pkg-patches"
  want=$(awk -v p="$pkg" '$1=="patched-tree-sha256" && $2==p {print $3; exit}' "$lock")
  if [ -z "$want" ]; then
    check_tree "$dir"
    return 0
  fi
  # Every patch in the folder is accounted for by the lock, with its checksum.
  for file in "$patches_dir"/*.patch; do
    [ -e "$file" ] || continue
    sum=$(awk -v p="$pkg" -v f="$(basename "$file")" '$1=="patch" && $2==p && $3==f {print $4; exit}' "$lock")
    [ -n "$sum" ] || fail "$file is not listed in $lock"
    [ "$(sha256sum "$file" | cut -d' ' -f1)" = "$sum" ] || fail "$file does not have the checksum $lock pins"
  done
  got=$(tree_sha256 "$dir")
  [ "$got" = "$want" ] && return 0
  check_tree "$dir"
  staged="$dir.patching"
  rm -rf "$staged"
  cp -a "$dir" "$staged"
  while read -r name; do
    [ -f "$patches_dir/$name" ] || fail "$patches_dir/$name, listed in $lock, is missing"
    patch -d "$staged" -p1 -F 0 -N -E -t -s --no-backup-if-mismatch -r - <"$patches_dir/$name" >"$staged.log" 2>&1 || {
      cat "$staged.log" >&2
      rm -rf "$staged" "$staged.log"
      fail "our patch $name does not apply"
    }
  done < <(awk -v p="$pkg" '$1=="patch" && $2==p {print $3}' "$lock")
  rm -f "$staged.log"
  got=$(tree_sha256 "$staged")
  if [ "$got" != "$want" ]; then
    rm -rf "$staged"
    fail "with our patches applied the tree has the checksum $got, $lock pins $want"
  fi
  rm -rf "$dir.unpatched"
  mv "$dir" "$dir.unpatched"
  mv "$staged" "$dir"
  rm -rf "$dir.unpatched"
  echo "$pkg: our patches applied to $dir"
}

if [ "${1:-}" = "--check" ]; then
  pkg="$2"
  check_tree "$3"
  exit 0
fi
if [ "${1:-}" = "--patch" ]; then
  pkg="$2"
  patch_tree "$3"
  exit 0
fi

pkg="$1"; dest="$2"; mode="${3:-}"
version=$(pinned_field 2); tree=$(pinned_field 3)
[ -n "$version" ] || fail "no version pinned in $lock"
case "$tree" in debian|upstream) ;; *) fail "unknown tree '$tree' in $lock" ;; esac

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
[ -n "$uri" ] || fail "no Debian archive found in apt sources"

mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri trixie main" > "$work/sources.list"
opts=(-o "Dir::Etc::sourcelist=$work/sources.list" -o "Dir::Etc::sourceparts=-"
      -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
      -o "APT::Get::List-Cleanup=0")
apt-get "${opts[@]}" update -qq >/dev/null
cd "$work/src"
# Some files may not be served (a 404 for the .dsc is common); what arrived is checked below.
apt-get "${opts[@]}" source --download-only "$pkg=$version" >/dev/null 2>"$work/err" || true

shopt -s nullglob
downloaded=(*)
if [ ${#downloaded[@]} -eq 0 ]; then
  cat "$work/err" >&2
  fail "the archive serves no file of version $version (pinned in $lock)." \
       "If a newer upload replaced it, review it and update the lock on purpose."
fi
for f in "${downloaded[@]}"; do
  want=$(pinned_sha256 "$f")
  [ -n "$want" ] || fail "downloaded $f, which $lock does not pin"
  got=$(sha256sum "$f" | cut -d' ' -f1)
  [ "$got" = "$want" ] || fail "checksum mismatch for $f: got $got, $lock pins $want"
done
required=()
for f in $(pinned_files); do
  case "$f" in
    *.orig.tar.*|*.orig-*.tar.*) required+=("$f") ;;
    *.debian.tar.*) [ "$tree" = debian ] && required+=("$f") ;;
  esac
done
for f in "${required[@]}"; do
  [ -f "$f" ] && continue
  cat "$work/err" >&2
  fail "the archive did not serve $f, which the pinned tree needs"
done

unpack_upstream() {
  local out="$1" t comp
  mkdir -p "$out"
  for t in ./*.orig.tar.*; do tar -xf "$t" -C "$out" --strip-components=1; done
  for t in ./*.orig-*.tar.*; do
    comp=$(basename "$t" | sed -E 's/.*\.orig-([^.]+)\.tar\..*/\1/')
    mkdir -p "$out/$comp"
    tar -xf "$t" -C "$out/$comp" --strip-components=1
  done
}

# What dpkg-source does for a "3.0 (quilt)" package: the Debian tarball over the upstream
# tree, then every patch of debian/patches/series in order, with no fuzz.
apply_debian() {
  local out="$1" line name level
  tar -xf ./*.debian.tar.* -C "$out"
  [ "$(cat "$out/debian/source/format" 2>/dev/null)" = "3.0 (quilt)" ] ||
    fail "the Debian tarball is not in the \"3.0 (quilt)\" format; cannot apply its patches"
  [ -f "$out/debian/patches/series" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    line="${line%%#*}"
    read -r name level _ <<<"$line" || true
    [ -n "$name" ] || continue
    level="${level:--p1}"
    patch -d "$out" "$level" -F 0 -N -E -t -s --no-backup-if-mismatch -r - \
      < "$out/debian/patches/$name" >"$work/patch.log" 2>&1 || {
      cat "$work/patch.log" >&2
      fail "Debian patch $name does not apply"
    }
  done < "$out/debian/patches/series"
}

dsc=(./*.dsc)
if [ "$tree" = upstream ]; then
  unpack_upstream "$work/out"
  echo "$pkg $version: built from the upstream tarballs alone, without Debian's patches (pinned in $lock)" >&2
elif [ ${#dsc[@]} -gt 0 ] && [ "$mode" != --without-dsc ]; then
  dpkg-source -x "${dsc[0]}" "$work/out" >"$work/dpkg-source.log" 2>&1 || {
    cat "$work/dpkg-source.log" >&2
    fail "dpkg-source could not unpack ${dsc[0]}"
  }
else
  unpack_upstream "$work/out"
  apply_debian "$work/out"
fi
# The SDK expects its public part in a folder named "public.sdk".
if [ -d "$work/out/public-sdk" ] && [ ! -e "$work/out/public.sdk" ]; then
  mv "$work/out/public-sdk" "$work/out/public.sdk"
fi
check_tree "$work/out"
mkdir -p "$(dirname "$dest")"
rm -rf "$dest"
mv "$work/out" "$dest"
echo "$pkg $version unpacked into $dest"
