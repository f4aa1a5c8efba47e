# make demo   run the main job (installs what is missing first)
# make test   run the test suite; prints "N passed, N failed"
# make bench  run every benchmark of bench/ and print one table
# make check  R CMD build + R CMD check --as-cran
# make sanitize  the suite under AddressSanitizer + UBSan (gcc), own library
# make valgrind  the suite under valgrind memcheck (VALGRIND_FILTER: a subset)
R       ?= R
RSCRIPT ?= Rscript
LIB     ?= $(CURDIR)/.lib
FILTER  ?=

.PHONY: deps-build deps-test deps-bench deps-demo install test demo bench check \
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
	$(R) CMD build --no-build-vignettes .
	_R_CHECK_CRAN_INCOMING_REMOTE_=false $(R) CMD check --as-cran --no-manual Vantrel_*.tar.gz

sanitize: deps-test
	sh tools/sanitize.sh "$(FILTER)"

valgrind: deps-test
	sh tools/valgrind.sh "$(VALGRIND_FILTER)"
