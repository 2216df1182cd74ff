#!/bin/sh
# package.sh INSTALL_TREE PUBLIC_KEY ARCHIVE
#
# Packs an install tree (cmake --install ... --component ombrel) as the
# update archive: a .tar.gz holding the tree under one folder "Ombrel", its
# marker listing PUBLIC_KEY (base64 of the 32-byte Ed25519 public key) as
# the one key that may sign later update lists, and its
# share/ombrel/ombrel-install.entries listing every entry of the packed tree
# (a folder's with a trailing "/"): the app replaces an install folder only
# while it holds these entries and nothing else. The tree itself is not
# changed. OMBREL_RELEASE names the ombrel-release program (default: the one
# beside this script in a build, else along PATH).
set -eu
if [ "$#" -ne 3 ]; then
    echo "usage: package.sh INSTALL_TREE PUBLIC_KEY ARCHIVE" >&2
    exit 2
fi
tree=$1
key=$2
archive=$3
release=${OMBREL_RELEASE:-ombrel-release}
if [ ! -f "$tree/share/ombrel/ombrel-install.json" ] || [ ! -x "$tree/bin/ombrel" ]; then
    echo "package.sh: $tree is no install tree" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
cp -a -- "$tree" "$work/Ombrel"
"$release" mark "$work/Ombrel/share/ombrel/ombrel-install.json" "$key"
# The list names itself, so it is there before the tree is listed.
list="$work/Ombrel/share/ombrel/ombrel-install.entries"
: > "$list"
newline='
'
if [ -n "$(find "$work/Ombrel" -mindepth 1 -name "*$newline*" -print)" ]; then
    echo "package.sh: a name in $tree holds a line break" >&2
    exit 1
fi
find "$work/Ombrel" -mindepth 1 \( -type d -printf '%P/\n' \) -o -printf '%P\n' | LC_ALL=C sort > "$work/entries"
mv -f -- "$work/entries" "$list"
# Owners are not the user's business: the app extracts with its own.
tar -C "$work" -c -z -f "$work/out.tar.gz" --owner=0 --group=0 --numeric-owner --sort=name Ombrel
mv -f -- "$work/out.tar.gz" "$archive"
