#!/bin/sh
# Installs the package from this tree into a library, for make install (and
# so demo, test and bench), which calls it only when a file of the package
# changed since the last install there.
#
# After a change to a native file (anything under src/, or a file added or
# removed) it installs with --preclean: R removes every object of the
# Makevars OBJECTS list, subfolders included, and compiles all of them
# afresh, since R's make knows nothing of the headers a source includes.
# After a change to the R side alone it installs without --preclean and so
# reuses the objects in src/, but only when they are, byte for byte, those
# this script left there after its last install (their checksums are kept in
# the library): objects of any other build of this tree (another user
# Makevars, a build by hand) give a clean build instead.
#
# Then it builds the vignettes with the installed package and installs them
# there (tools/install-vignettes.R), so that vignette() opens them as after
# an install of a built tarball.
#
# Usage: tools/install.sh LIB JOBS native|r-only    (R, RSCRIPT: the R to use)
set -eu
cd "$(dirname "$0")/.."
lib=$1
jobs=$2
changed=$3
mkdir -p "$lib"
record="$lib/.vantrel-objects"
stamp="$lib/.vantrel-installed"

objects() { find src \( -name '*.o' -o -name '*.so' \) | LC_ALL=C sort | xargs -r cksum; }

clean=--preclean
if [ "$changed" = r-only ] && [ -f "$record" ] && objects | cmp -s - "$record"; then
  clean=
fi
rm -f "$stamp" "$record"
start=$(date +%s)
# MAKEFLAGS afresh: an inherited one may name a job pipe of the calling make.
MAKEFLAGS="-j$jobs" ${R:-R} CMD INSTALL $clean --no-multiarch -l "$lib" .
# The vignettes built and installed with their index, as from a tarball.
${RSCRIPT:-Rscript} tools/install-vignettes.R "$lib"
objects > "$record"
touch "$stamp"
if [ -n "$clean" ]; then how="clean build, $jobs jobs"; else how="objects reused"; fi
echo "install: $how, $(( $(date +%s) - start )) s"
