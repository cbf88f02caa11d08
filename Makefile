# The two commands of the README:
#   make run    installs what the programs need (the run set of deps/), builds only Quillmast and
#               what it links, and starts it
#   make test   installs every set, builds (with AddressSanitizer and UBSan), runs every test
# Other targets: make draftwell (like make run, for Draftwell), make build (everything, with the
# tests and tools), make bench (full-size benchmarks), make fuzz (long fuzz runs).

JOBS      ?= $(shell nproc)
GEN       := -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
REL       := build/release
ASAN      := build/asan
FUZZ      := build/fuzz
FUZZ_SECS ?= 60

.PHONY: run draftwell test deps deps-run build build-asan build-fuzz check fuzz-smoke fuzz bench clean

# Every set of packages: what the programs need and what the tests, benchmarks and fuzzing need.
deps:
	@scripts/install-deps run test

# Only what building and running the programs needs.
deps-run:
	@scripts/install-deps run

CONFIGURE := cmake -S . -B $(REL) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: deps
	$(CONFIGURE)
	cmake --build $(REL) -j $(JOBS)

# Builds one program (its target and the libraries it links, no tests or tools) and starts it;
# until the program's target exists, says so instead.
define build_and_start
	@if ninja -C $(REL) -t query $(1) >/dev/null 2>&1; then \
	  cmake --build $(REL) -j $(JOBS) --target $(1) && exec $(REL)/$(2); \
	else echo "$(3) is not part of this build yet: nothing to start ('make build' builds the libraries, tests and tools)."; fi
endef

run: deps-run
	$(CONFIGURE)
	$(call build_and_start,quillmast,mailer/quillmast,Quillmast)

draftwell: deps-run
	$(CONFIGURE)
	$(call build_and_start,draftwell,prep/draftwell,Draftwell)

build-asan: deps
	cmake -S . -B $(ASAN) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKW_SANITIZE=ON >/dev/null
	cmake --build $(ASAN) -j $(JOBS)

check: build-asan
	cd $(ASAN) && ctest -j $(JOBS) -LE "^bench$$" --output-on-failure --no-tests=error --timeout 900

build-fuzz: deps
	cmake -S . -B $(FUZZ) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKW_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	cmake --build $(FUZZ) -j $(JOBS) --target fuzzers

# Every fuzz target runs briefly over its seed corpus, repeatably: a fixed seed and a bounded number
# of inputs (the time is only a guard), so that a finding never fails a change that did not cause it.
# The random search is make fuzz.
FUZZ_RUNS ?= 20000
fuzz-smoke: build-fuzz
	cd $(FUZZ) && KW_FUZZ_SEED=1 KW_FUZZ_RUNS=$(FUZZ_RUNS) KW_FUZZ_SECONDS=$(FUZZ_SECS) ctest -j $(JOBS) -L fuzz --output-on-failure --no-tests=ignore

# Long fuzz runs, not part of make test.
fuzz: build-fuzz
	cd $(FUZZ) && KW_FUZZ_SECONDS=$${KW_FUZZ_SECONDS:-1800} ctest -j $(JOBS) -L fuzz --output-on-failure --timeout 0

test: check fuzz-smoke

# Full-size benchmarks, each printing its figure beside a peer's from the same run.
bench: build
	cd $(REL) && ctest -L bench --output-on-failure --timeout 0 -V

clean:
	rm -rf build
