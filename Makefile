# The two commands of the README: `make run` and `make test`. Both install what is missing.
JOBS ?= $(shell nproc)
ARGS ?=
# The CI presets treat warnings as errors; `make build WERROR=OFF` lets a warning pass locally.
WERROR ?=
PRESET_FLAGS = $(if $(WERROR),-DKORVANE_WERROR=$(WERROR))

.PHONY: bootstrap build build-windows run test test-linux test-windows test-asan bench demo lint format fuzz release
.PHONY: screenshots
.PHONY: build-asan build-tsan test-tsan soak resilience compile-windows

bootstrap:
	@./scripts/bootstrap

build: bootstrap
	@cmake --preset release $(PRESET_FLAGS) >/dev/null
	cmake --build build -j$(JOBS)

build-windows: bootstrap
	@$(MAKE) --no-print-directory compile-windows

# The Windows build without the bootstrap (`make test` compiles it beside the Linux suites).
compile-windows:
	@cmake --preset windows $(PRESET_FLAGS) >/dev/null
	cmake --build build-windows -j$(JOBS)

run: build
	./build/bin/korvane $(ARGS)

# The Windows build compiles at the lowest priority beside the Linux suites, which mostly wait on
# their simulated peers and timers. The Wine suite runs after both, alone: Wine's server has lost
# its clients when a build ran beside it.
test: build
	@./scripts/beside "$(MAKE) --no-print-directory compile-windows" \
	  $(MAKE) --no-print-directory test-linux
	@$(MAKE) --no-print-directory test-windows

test-linux:
	ctest --test-dir build --output-on-failure -j$(JOBS)

test-windows:
	./scripts/test-windows

# The sanitizer builds alone, without the bootstrap (CI compiles the TSan one beside the ASan suite).
# AddressSanitizer + UBSan compile at -O0: they find the same faults there, and GCC instruments
# optimised code at more than twice the cost.
build-asan:
	@cmake --preset asan $(PRESET_FLAGS) >/dev/null
	cmake --build build-asan -j$(JOBS)

build-tsan:
	@cmake --preset tsan $(PRESET_FLAGS) >/dev/null
	cmake --build build-tsan -j$(JOBS)

# The sanitizer suites run the unit tests and the integration files labelled "sanitizers" (those
# that drive threads and parsers; see tests/integration/CMakeLists.txt).
# SANITIZER_TESTS='.' runs every suite.
SANITIZER_TESTS ?= ^(unit|sanitizers)$$

test-asan: bootstrap
	@$(MAKE) --no-print-directory build-asan
	LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp $(LSAN_OPTIONS)" \
	  ctest --test-dir build-asan --output-on-failure -j$(JOBS) -L '$(SANITIZER_TESTS)'

# The same suites under ThreadSanitizer (halt_on_error: a race fails its suite).
test-tsan: bootstrap
	@$(MAKE) --no-print-directory build-tsan
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $(TSAN_OPTIONS)" \
	  ctest --test-dir build-tsan --output-on-failure -j$(JOBS) -L '$(SANITIZER_TESTS)' \
	  $(TSAN_CTEST_ARGS)

# Korvane killed at random moments of a webhook burst, SOAK_ROUNDS times (the suite runs 5).
SOAK_ROUNDS ?= 50
soak: build
	KORVANE_SOAK_ROUNDS=$(SOAK_ROUNDS) /usr/bin/python3 -m pytest -q -p no:cacheprovider \
	  tests/integration/test_kill_soak.py --korvane-bin-dir build/bin

# slowhttptest's slowloris, slow-body and slow-read runs (1,500 connections, loopback) while a real
# webhook is probed every 0.5 s; each probe must be answered within 1 s. About two minutes.
RESILIENCE_SECONDS ?= 30
resilience: build
	KORVANE_RESILIENCE_SECONDS=$(RESILIENCE_SECONDS) ./scripts/resilience build/bin

bench: bootstrap
	@cmake --preset bench >/dev/null
	cmake --build build-bench -j$(JOBS)
	./scripts/bench

demo: build
	./scripts/demo

# The README's pictures (docs/*.png), taken from the demo in headless Chromium.
screenshots: build
	KORVANE_BIN_DIR=$(CURDIR)/build/bin /usr/bin/node tests/browser/screenshots.mjs docs

# clang-tidy over our own .cpp files (.clang-tidy holds the checks); fails on any finding.
lint: bootstrap
	JOBS=$(JOBS) ./scripts/lint

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

# libFuzzer targets (clang), each run FUZZ_SECONDS from its seeds; not part of `make test`.
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	@cmake --preset fuzz >/dev/null
	cmake --build build-fuzz --target korvane_fuzz -j$(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/fuzz

# The Windows release package, its signed manifest and version.json in dist/ (see README,
# Publishing an update). KORVANE_SIGNING_KEY names the Ed25519 private key.
release: bootstrap
	JOBS=$(JOBS) ./scripts/release

