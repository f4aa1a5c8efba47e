#!/bin/sh
# Copies the files of the package that R CMD INSTALL reads into DIR (emptied
# first), without any object or library. The sanitizer and valgrind builds
# compile there, so their objects never mix with those of the normal build in
# src/ (which tools/install.sh may reuse).
# Usage: tools/package-copy.sh DIR
set -eu
cd "$(dirname "$0")/.."
dir=$1
rm -rf "$dir"
mkdir -p "$dir"
for part in DESCRIPTION NAMESPACE R src man inst data demo; do
  if [ -e "$part" ]; then cp -R "$part" "$dir/"; fi
done
find "$dir/src" \( -name '*.o' -o -name '*.so' -o -name '*.dll' \) -exec rm -f {} +
