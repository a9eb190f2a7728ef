#!/usr/bin/env bash
# Installs a built build folder into a temporary prefix and checks the installed copy:
#  - no installed file holds the build folder's path (as 8-bit or as UTF-16 text, the form
#    Qt string literals take): an installed copy must neither depend on nor reveal it;
#  - install_manifest.txt lists every file and link the install made, so an uninstall by
#    the manifest leaves nothing behind; the install runs twice, as an update in place
#    does, and the manifest of the second counts.
#   scripts/check-install.sh BUILD_DIR
set -euo pipefail
if [ $# -ne 1 ]; then echo "usage: $0 BUILD_DIR" >&2; exit 2; fi
BUILD=$(cd "$1" && pwd)
PREFIX=$(mktemp -d)
trap 'rm -rf "$PREFIX"' EXIT
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
failed=0

# grep without -q: it must read to the end, or a strings killed by SIGPIPE fails the pipe.
while IFS= read -r file || [ -n "$file" ]; do
  if [ -f "$file" ] && [ ! -L "$file" ] &&
     { strings -a "$file"; strings -a -e l "$file"; } | grep -F "$BUILD" >/dev/null; then
    echo "check-install: ${file#"$PREFIX"/} holds the build folder's path $BUILD" >&2
    failed=1
  fi
done < "$BUILD/install_manifest.txt"

unlisted=$(comm -13 <(sort "$BUILD/install_manifest.txt") <(find "$PREFIX" ! -type d | sort))
if [ -n "$unlisted" ]; then
  echo "check-install: installed but not in install_manifest.txt:" >&2
  sed "s|^$PREFIX/|  |" <<< "$unlisted" >&2
  failed=1
fi

[ "$failed" -eq 0 ] && echo "check-install: $(grep -c '' "$BUILD/install_manifest.txt") installed files and links, all in the manifest, none holding the build folder's path"
exit "$failed"
