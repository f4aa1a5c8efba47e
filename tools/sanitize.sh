#!/bin/sh
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer (gcc)
# into a scratch library and runs the test suite under it. The sanitizer flags
# come from a user Makevars for this build only, so src/Makevars stays
# portable, and the build runs in a copy of the package
# (tools/package-copy.sh), so its objects never reach src/. Every sanitizer
# report, from R or from any child process a test starts, is written to a log
# file; any such file fails the run.
#
# Usage: tools/sanitize.sh [filter]
#   SANITIZE_DIR  scratch folder (default: a new temporary folder)
#   SANITIZE_LEAKS=0  turn LeakSanitizer off
#   SANITIZE_JOBS  parallel compile jobs (default: JOBS, else all cores)
set -eu
cd "$(dirname "$0")/.."
jobs=${SANITIZE_JOBS:-${JOBS:-$(nproc)}}
root=$(pwd)
filter=${1:-}
dir=${SANITIZE_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/vantrel-san.XXXXXX")}
mkdir -p "$dir/lib" "$dir/reports"
rm -f "$dir/reports/"*

runtime=$(gcc -print-file-name=libasan.so)
case "$runtime" in
/*) ;;
*) echo "sanitize: gcc's libasan is missing (apt-get install libgcc-12-dev libasan8)" >&2
   exit 2 ;;
esac

cat > "$dir/Makevars" <<'MK'
SAN = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
CFLAGS = -g -O1 $(SAN)
CXXFLAGS = -g -O1 $(SAN)
CXX17FLAGS = -g -O1 $(SAN)
LDFLAGS = $(SAN)
MK

echo "sanitize: building into $dir/lib"
start=$(date +%s)
sh tools/package-copy.sh "$dir/pkg"
if ! R_MAKEVARS_USER="$dir/Makevars" MAKEFLAGS="-j$jobs" R CMD INSTALL --preclean --no-test-load --no-multiarch \
      -l "$dir/lib" "$dir/pkg" > "$dir/install.log" 2>&1; then
  cat "$dir/install.log" >&2
  echo "sanitize: build failed" >&2
  exit 1
fi
grep -q -- '-fsanitize=address' "$dir/install.log" || {
  echo "sanitize: the build did not use the sanitizer flags" >&2; exit 1; }

# R's start-up script (sed, sh) and the tests (zip) run tools with the
# runtime preloaded, and the report tests read the browser's net log with
# jsonlite; their leaks are not ours.
printf 'leak:bin/sed\nleak:bin/bash\nleak:bin/dash\nleak:bin/sh\nleak:bin/zip\nleak:bin/unzip\nleak:jsonlite.so\n' > "$dir/lsan.supp"

leaks=${SANITIZE_LEAKS:-1}
status=0
R_LIBS="$dir/lib" LD_PRELOAD="$runtime" \
  ASAN_OPTIONS="detect_leaks=$leaks:halt_on_error=1:abort_on_error=0:log_path=$dir/reports/asan" \
  LSAN_OPTIONS="suppressions=$dir/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$dir/reports/ubsan" \
  VANTREL_SANITIZER=1 \
  Rscript tools/run-tests.R "$dir/lib" $filter || status=$?

reports=$(ls "$dir/reports" 2>/dev/null | wc -l)
if [ "$reports" -gt 0 ]; then
  for f in "$dir/reports/"*; do
    echo "---- $f" >&2
    cat "$f" >&2
  done
  echo "sanitize: $reports sanitizer report(s)" >&2
  [ "$status" -ne 0 ] || status=1
fi
echo "sanitize: $(( $(date +%s) - start )) s, exit status $status"
exit $status
