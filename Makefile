# make demo   run the main job (installs what is missing first)
# make test   run the test suite; prints "N passed, N failed"
# make bench  run every benchmark of bench/ and print one table
# make check  R CMD build + R CMD check --as-cran
# make sanitize  the suite under AddressSanitizer + UBSan (gcc), own library
# make valgrind  the suite under valgrind memcheck (VALGRIND_FILTER: a subset)
# make fuzz   fuzz the counts file reader for FUZZ_SECONDS (clang, libFuzzer)
R       ?= R
RSCRIPT ?= Rscript
LIB     ?= $(CURDIR)/.lib
FILTER  ?=

FUZZ_SECONDS ?= 60
FUZZ_OUT     ?= $(CURDIR)/out/fuzz
FUZZ_CXX     ?= clang++-14
FUZZ_BLOCK   ?= 16
FUZZ_MAX_LEN ?= 16384

.PHONY: deps-build deps-test deps-bench deps-demo install test demo bench check fuzz \
	sanitize valgrind

deps-build:
	$(RSCRIPT) tools/deps.R build
deps-test:
	$(RSCRIPT) tools/deps.R test
deps-bench:
	$(RSCRIPT) tools/deps.R bench
deps-demo:
	$(RSCRIPT) tools/deps.R demo

install: deps-build
	mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --no-multiarch -l $(LIB) .

test: deps-test install
	$(RSCRIPT) tools/run-tests.R $(LIB) $(FILTER)

demo: deps-demo install
	R_LIBS=$(LIB) $(RSCRIPT) demo/screen.R $(ARGS)

bench: deps-bench install
	R_LIBS=$(LIB) $(RSCRIPT) bench/run.R $(ARGS)

check: deps-test
	rm -rf Vantrel.Rcheck Vantrel_*.tar.gz
	$(R) CMD build .
	_R_CHECK_CRAN_INCOMING_REMOTE_=false $(R) CMD check --as-cran --no-manual Vantrel_*.tar.gz

sanitize: deps-test
	sh tools/sanitize.sh "$(FILTER)"

valgrind: deps-test
	sh tools/valgrind.sh "$(VALGRIND_FILTER)"

# The working corpus grows under $(FUZZ_OUT); fuzz/corpus holds the seeds and
# stays as committed. Crashes land in $(FUZZ_OUT) as crash-* files.
fuzz:
	@if ! command -v $(FUZZ_CXX) >/dev/null 2>&1 || ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then \
	  echo "fuzz: installing clang-14 and libclang-rt-14-dev with apt-get"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-14 libclang-rt-14-dev; \
	fi
	mkdir -p $(FUZZ_OUT)/corpus
	$(FUZZ_CXX) -g -O1 -std=c++17 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	  -DVANTREL_COUNTS_BLOCK_BYTES=$(FUZZ_BLOCK) -Isrc fuzz/counts_file_fuzz.cpp \
	  src/counts/counts_file.cpp src/counts/counts_store.cpp -o $(FUZZ_OUT)/counts_fuzz
	$(FUZZ_OUT)/counts_fuzz -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=1024 -malloc_limit_mb=256 \
	  -max_len=$(FUZZ_MAX_LEN) -timeout=10 -artifact_prefix=$(FUZZ_OUT)/ $(FUZZ_OUT)/corpus fuzz/corpus
