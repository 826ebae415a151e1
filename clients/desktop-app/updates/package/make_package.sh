#!/usr/bin/env bash
# Makes the Linux update package from an installed program tree (what `cmake --install` lays out):
# writes the tree's manifest (every entry, folders with a trailing "/", the manifest itself
# included), then a gzip-compressed tar of the tree, with entries in name order, owner root and a
# fixed time, so the same tree always gives the same bytes.
#   make_package.sh TREE OUT.tar.gz
set -euo pipefail
tree=${1:?usage: make_package.sh TREE OUT.tar.gz}
out=${2:?usage: make_package.sh TREE OUT.tar.gz}

[ -x "$tree/bin/velmara-desktop" ] || { echo "make_package.sh: $tree/bin/velmara-desktop is missing" >&2; exit 1; }
manifest=share/velmara/package-manifest
mkdir -p "$tree/share/velmara"
: >"$tree/$manifest"
chmod -R u+rwX,go+rX,go-w "$tree"
mkdir -p "$(dirname "$out")"
{
  echo "velmara-package-manifest 1"
  (cd "$tree" && find . -mindepth 1 \( -type d -printf '%P/\n' \) -o -printf '%P\n') | LC_ALL=C sort
} >"$out.manifest"
mv "$out.manifest" "$tree/$manifest"

tar --create --directory="$tree" --sort=name --owner=0 --group=0 --numeric-owner \
  --mtime='@0' --format=pax --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime . \
  | gzip -n -9 >"$out.partial"
mv "$out.partial" "$out"
echo "update package: $out ($(stat -c %s "$out") bytes)"
