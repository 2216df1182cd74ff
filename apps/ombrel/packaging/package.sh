#!/bin/sh
# package.sh INSTALL_TREE PUBLIC_KEY ARCHIVE
#
# Packs an install tree (cmake --install ... --component ombrel) as the
# update archive: a .tar.gz holding the tree under one folder "Ombrel", its
# marker listing PUBLIC_KEY (base64 of the 32-byte Ed25519 public key) as
# the one key that may sign later update lists. The tree itself is not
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
# Owners are not the user's business: the app extracts with its own.
tar -C "$work" -c -z -f "$work/out.tar.gz" --owner=0 --group=0 --numeric-owner --sort=name Ombrel
mv -f -- "$work/out.tar.gz" "$archive"
