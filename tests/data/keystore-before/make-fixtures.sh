#!/usr/bin/env bash
# File storages as the build before the temporary-file mark left them, written by that build's
# sckey (tools/sckey of commit 82f141f9, a Release build) and killed with strace where a kill
# is wanted. Keys are under the storage password "old-pw".
#
#   storage/                   four keys (a name with a dot, Cyrillic and Japanese names), a
#                              certificate, and what killed writers and a user left:
#                              .k1.key.Qw3Er5   an older save of the stored k1, killed before its
#                                               rename (the file of another key saved as k1,
#                                               under the name such a save leaves)
#                              .k5.key.XXXXXX   the first save of k5, killed at its rename
#                              .mynotes.key.backup   a user's copy of a key
#   passwd-killed-writing/     the four keys, a password change to "new-pw" killed at its third
#                              side file's rename: two side files and a whole temporary one
#   passwd-killed-replacing/   the same killed at its sixth rename: one item replaced
#
# Usage: bash tests/data/keystore-before/make-fixtures.sh OLD_SCKEY
set -euo pipefail
old=$1
here=$(cd "$(dirname "$0")" && pwd)
keys=$here/../keys
certs=$here/../certs
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export SCKEY_PASSWORD=old-pw
rm -rf "$here/storage" "$here/passwd-killed-writing" "$here/passwd-killed-replacing"

four_keys() {
  "$old" storage save "$1" k1 "$keys/rsa1024.pem"
  "$old" storage save "$1" a.b "$keys/ec256.pem"
  "$old" storage save "$1" Ключ "$keys/dsa1024.pem"
  "$old" storage save "$1" 鍵 "$keys/rsa2048.pem"
}

four_keys "$here/storage"
cp "$certs/root.pem" "$here/storage/c1.crt"
strace -f -o /dev/null -e trace=renameat2 -e inject=renameat2:signal=KILL \
  "$old" storage save "$here/storage" k5 "$keys/rsa1024.pem" 2>/dev/null || true
# Made after the last writer of the folder: that build's writers remove such a file.
"$old" storage save "$scratch" k1 "$keys/dsa1024.pem"
cp "$scratch/k1.key" "$here/storage/.k1.key.Qw3Er5"
cp "$here/storage/k1.key" "$here/storage/.mynotes.key.backup"

for case in writing:3 replacing:6; do
  dir=$here/passwd-killed-${case%%:*}
  four_keys "$dir"
  SCKEY_NEW_PASSWORD=new-pw strace -f -o /dev/null -e trace=rename -e inject=rename:signal=KILL:when=${case##*:} \
    "$old" storage passwd "$dir" 2>/dev/null || true
done
chmod 0600 "$here"/*/* "$here"/*/.[!.]*
