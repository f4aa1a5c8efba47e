#!/bin/sh
# Compiles every file of the R-free core on its own, each header alone as if
# it were a source file, with -Wall -Wextra -Werror, with and without OpenMP,
# and with no R or Rcpp header reachable: a file that includes one fails, so a
# clean run also shows that the core is R-free. The core is src/vtl, and
# src/geo, src/counts, src/keys and src/stats less their routine adapters
# (*_routines.cpp).
#
# Usage: tools/core-alone.sh     CXX (default g++), JOBS (default: all cores)
set -eu
cd "$(dirname "$0")/.."
cxx=${CXX:-g++}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
files=$(ls src/vtl/*.h src/geo/*.h src/counts/*.h src/keys/*.h src/stats/*.h \
           src/geo/*.cpp src/counts/*.cpp src/keys/*.cpp src/stats/*.cpp | grep -v '_routines\.cpp$')
start=$(date +%s)
# No include path from the environment: only the system's and src/.
unset CPATH CPLUS_INCLUDE_PATH C_INCLUDE_PATH
export cxx
status=0
for f in $files; do printf '%s\n%s -fopenmp\n' "$f" "$f"; done |
  xargs -P "$jobs" -L 1 sh -c '"$cxx" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -Isrc "$@" -x c++ "$0"' ||
  status=1
n=$(echo "$files" | wc -l)
if [ "$status" -eq 0 ]; then
  echo "core: $n files compiled alone, with and without OpenMP, in $(( $(date +%s) - start )) s"
else
  echo "core: a file of the core does not compile alone (see above)" >&2
fi
exit $status
