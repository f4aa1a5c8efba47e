# make demo      run the main job (installs what is missing first)
# make test      run the test suite; prints "N passed, N failed"
# make bench     run every benchmark of bench/ and print one table
# make check     R CMD build + R CMD check --as-cran; fails on an error or a warning
# make core      every file of the R-free core compiled alone, -Wall -Wextra -Werror
# make sanitize  the suite under AddressSanitizer + UBSan (gcc), own library
# make valgrind  the suite under valgrind memcheck (VALGRIND_FILTER: a subset)
# make fuzz      fuzz the counts file reader for FUZZ_SECONDS (clang, libFuzzer)
# make cluster-test   screen_file() on a Slurm cluster and SSH hosts in network
#                     namespaces on this machine (root; tools/cluster/cluster.sh)
# make cluster-bench  the same cluster: bench/bench-screen-file-cluster.R
# make routines  rewrite R/routines.R from the routine list (install does it)
# make docs      rewrite man/ and NAMESPACE from the roxygen comments (roxygen2)
#
# demo, test and bench install the package into $(LIB) only when one of its
# files changed since the last install there (tools/install.sh), with its
# vignettes built as from a tarball; JOBS compile jobs (default: all cores)
# build it.
R       ?= R
RSCRIPT ?= Rscript
LIB     ?= $(CURDIR)/.lib
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
FILTER  ?=

FUZZ_SECONDS ?= 60
FUZZ_OUT     ?= $(CURDIR)/out/fuzz
FUZZ_CXX     ?= clang++-14
FUZZ_BLOCK   ?= 16
FUZZ_MAX_LEN ?= 16384

.PHONY: deps-build deps-test deps-bench deps-demo deps-check install test demo bench check \
	core fuzz sanitize valgrind routines docs cluster-test cluster-bench
# The targets share the library and apt: one at a time. The package build
# itself runs JOBS compile jobs.
.NOTPARALLEL:

# What the installed package is made of. A native change gives a clean
# build; a change to the R side alone reuses the objects (tools/install.sh).
NATIVE   := $(shell find src -type f \( -name '*.cpp' -o -name '*.h' -o -name 'Makevars*' \) | LC_ALL=C sort)
PKGFILES := R/routines.R $(shell find R man inst data vignettes -type f 2>/dev/null | LC_ALL=C sort) \
	DESCRIPTION NAMESPACE tools/install-vignettes.R
STAMP    := $(LIB)/.vantrel-installed
# A file removed or added changes no time stamp: the list of files is a
# prerequisite too, rewritten only when it differs.
SOURCES  := $(LIB)/.vantrel-sources
$(shell mkdir -p $(LIB) && { echo $(NATIVE) $(PKGFILES) | cmp -s - $(SOURCES) || \
	echo $(NATIVE) $(PKGFILES) > $(SOURCES); })

deps-build:
	$(RSCRIPT) tools/deps.R build
deps-test:
	$(RSCRIPT) tools/deps.R test
deps-bench:
	$(RSCRIPT) tools/deps.R bench
deps-demo:
	$(RSCRIPT) tools/deps.R demo
deps-check:
	$(RSCRIPT) tools/deps.R check

routines: R/routines.R
R/routines.R: src/host/routine_list.h src/host/routines.h tools/gen-routines.R
	$(RSCRIPT) tools/gen-routines.R

# roxygen2 reads the package installed in $(LIB): nothing is compiled in src/.
docs: install
	$(RSCRIPT) tools/deps.R docs
	R_LIBS=$(LIB) $(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'
	$(MAKE) install

install: $(STAMP)
$(STAMP): $(NATIVE) $(PKGFILES) $(SOURCES) | deps-build
	R=$(R) RSCRIPT=$(RSCRIPT) sh tools/install.sh "$(LIB)" "$(JOBS)" $(if $(filter-out $(PKGFILES),$?),native,r-only)

test: deps-test install
	$(RSCRIPT) tools/run-tests.R $(LIB) "$(FILTER)"

demo: deps-demo install
	R_LIBS=$(LIB) $(RSCRIPT) demo/screen.R $(ARGS)

bench: deps-bench install
	R_LIBS=$(LIB) $(RSCRIPT) bench/run.R $(ARGS)

# MAKEFLAGS is set afresh: one inherited from a make that runs jobs in
# parallel names a job pipe that R's own make cannot read.
check: deps-check R/routines.R
	rm -rf Vantrel.Rcheck Vantrel_*.tar.gz
	MAKEFLAGS=-j$(JOBS) $(R) CMD build .
	MAKEFLAGS=-j$(JOBS) _R_CHECK_CRAN_INCOMING_REMOTE_=false \
	  $(R) CMD check --as-cran --no-manual Vantrel_*.tar.gz
	@status=$$(sed -n 's/^Status: //p' Vantrel.Rcheck/00check.log); echo "check: $$status"; \
	case "$$status" in *WARNING*|*ERROR*) exit 1 ;; esac

core:
	JOBS=$(JOBS) sh tools/core-alone.sh

sanitize: deps-test R/routines.R
	JOBS=$(JOBS) sh tools/sanitize.sh "$(FILTER)"

valgrind: deps-test R/routines.R
	JOBS=$(JOBS) sh tools/valgrind.sh "$(VALGRIND_FILTER)"

# clang-14 and libclang-rt-14-dev are set up by .ci/run. The working corpus
# grows under $(FUZZ_OUT); fuzz/corpus holds the seeds and stays as
# committed. Crashes land in $(FUZZ_OUT) as crash-* files.
fuzz:
	@command -v $(FUZZ_CXX) > /dev/null || { \
	  echo "fuzz: $(FUZZ_CXX) is missing (apt-get install clang-14 libclang-rt-14-dev)" >&2; exit 2; }
	mkdir -p $(FUZZ_OUT)/corpus
	$(FUZZ_CXX) -g -O1 -std=c++17 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	  -DVANTREL_COUNTS_BLOCK_BYTES=$(FUZZ_BLOCK) -Isrc fuzz/counts_file_fuzz.cpp \
	  src/counts/counts_file.cpp src/counts/counts_store.cpp -o $(FUZZ_OUT)/counts_fuzz
	$(FUZZ_OUT)/counts_fuzz -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=1024 -malloc_limit_mb=256 \
	  -max_len=$(FUZZ_MAX_LEN) -timeout=10 -artifact_prefix=$(FUZZ_OUT)/ $(FUZZ_OUT)/corpus fuzz/corpus

# The cluster comes up, runs the script and is torn down. A machine that
# cannot host it (not root, no network namespaces, a daemon missing) is a
# skip: "cluster: skipped: <reason>" and status 0.
cluster-test: deps-test install
	@bash tools/cluster/cluster.sh tools/cluster/cluster-test.R $(LIB) || \
	  { rc=$$?; [ $$rc -eq 77 ] || exit $$rc; }

cluster-bench: deps-bench install
	@VANTREL_CLUSTER_TIMEOUT=3600 bash tools/cluster/cluster.sh tools/cluster/cluster-bench.R $(LIB) screen-file-cluster || \
	  { rc=$$?; [ $$rc -eq 77 ] || exit $$rc; }
