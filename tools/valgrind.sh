#!/bin/sh
# Runs the test suite (or the test files matching a filter) under valgrind's
# memcheck against a normal build of the package. Fails on any invalid read or
# write, use of uninitialised values, or definitely lost block. Child R
# processes started by tests run without valgrind.
#
# Usage: tools/valgrind.sh [filter]
#   VG_DIR        scratch folder (default: a new temporary folder)
#   VG_LIB        library with the package already installed (default: build
#                 a fresh one in the scratch folder)
#   VG_JOBS       parallel compile jobs (default: all cores)
set -eu
cd "$(dirname "$0")/.."
jobs=${VG_JOBS:-${JOBS:-$(nproc)}}
filter=${1:-}
dir=${VG_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/vantrel-vg.XXXXXX")}
mkdir -p "$dir"
rm -f "$dir/valgrind.log"*
command -v valgrind > /dev/null || {
  echo "valgrind: not installed (apt-get install valgrind)" >&2; exit 2; }

start=$(date +%s)
lib=${VG_LIB:-}
if [ -z "$lib" ]; then
  lib="$dir/lib"
  mkdir -p "$lib"
  # -O1 -g keeps valgrind's stacks readable without hiding faults.
  printf 'CXXFLAGS = -g -O1\nCXX17FLAGS = -g -O1\nCFLAGS = -g -O1\n' > "$dir/Makevars"
  # in a copy of the package, so that these objects never reach src/
  sh tools/package-copy.sh "$dir/pkg"
  if ! R_MAKEVARS_USER="$dir/Makevars" MAKEFLAGS="-j$jobs" R CMD INSTALL --preclean --no-multiarch -l "$lib" "$dir/pkg" \
        > "$dir/install.log" 2>&1; then
    cat "$dir/install.log" >&2
    echo "valgrind: build failed" >&2
    exit 1
  fi
fi

status=0
# Idle OpenMP workers sleep instead of spinning on the serialised valgrind core.
OMP_WAIT_POLICY=PASSIVE VANTREL_VALGRIND=1 R -d "valgrind --tool=memcheck --error-exitcode=42 --leak-check=full \
--show-leak-kinds=definite --errors-for-leak-kinds=definite --track-origins=yes \
--suppressions=tools/valgrind.supp --num-callers=30 --log-file=$dir/valgrind.log" \
  --vanilla --no-echo -f tools/run-tests.R --args "$lib" $filter || status=$?

errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$dir/valgrind.log" | tail -1)
lost=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$dir/valgrind.log" | tail -1)
if [ "${errors:-x}" != "0" ] || [ "$status" -ne 0 ]; then
  grep -v '^==[0-9]*== *$' "$dir/valgrind.log" | head -300 >&2
  [ "$status" -ne 0 ] || status=1
fi
echo "valgrind: ${errors:-?} errors, ${lost:-0} bytes definitely lost," \
     "$(( $(date +%s) - start )) s, exit status $status (log: $dir/valgrind.log)"
exit $status
