# The two commands of the README:
#   make run    installs what is missing, builds, and starts Quillmast
#   make test   installs what is missing, builds (with AddressSanitizer and UBSan), runs every test
# Other targets: make build, make bench (full-size benchmarks), make fuzz (long fuzz runs).

JOBS      ?= $(shell nproc)
GEN       := -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
REL       := build/release
ASAN      := build/asan
FUZZ      := build/fuzz
FUZZ_SECS ?= 20

.PHONY: run test deps build build-asan build-fuzz check fuzz-smoke fuzz bench clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(REL) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(REL) -j $(JOBS)

run: build
	@if [ -x $(REL)/mailer/quillmast ]; then exec $(REL)/mailer/quillmast; \
	else echo "Built the libraries, tests and tools in $(REL); the Quillmast window is not part of this build yet."; fi

build-asan: deps
	cmake -S . -B $(ASAN) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKW_SANITIZE=ON >/dev/null
	cmake --build $(ASAN) -j $(JOBS)

check: build-asan
	cd $(ASAN) && ctest -j $(JOBS) -LE "^bench$$" --output-on-failure --no-tests=error --timeout 900

build-fuzz: deps
	cmake -S . -B $(FUZZ) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKW_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	cmake --build $(FUZZ) -j $(JOBS) --target fuzzers

# Every fuzz target runs briefly over its seed corpus.
fuzz-smoke: build-fuzz
	cd $(FUZZ) && KW_FUZZ_SECONDS=$(FUZZ_SECS) ctest -j $(JOBS) -L fuzz --output-on-failure --no-tests=ignore

# Long fuzz runs, not part of make test.
fuzz: build-fuzz
	cd $(FUZZ) && KW_FUZZ_SECONDS=$${KW_FUZZ_SECONDS:-1800} ctest -j $(JOBS) -L fuzz --output-on-failure --timeout 0

test: check fuzz-smoke

# Full-size benchmarks, each printing its figure beside a peer's from the same run.
bench: build
	cd $(REL) && ctest -L bench --output-on-failure --timeout 0 -V

clean:
	rm -rf build
