# The two commands of the README: `make run` and `make test`. Both install what is missing.
JOBS ?= $(shell nproc)
ARGS ?=
# The CI presets treat warnings as errors; `make build WERROR=OFF` lets a warning pass locally.
WERROR ?=
PRESET_FLAGS = $(if $(WERROR),-DKORVANE_WERROR=$(WERROR))

.PHONY: bootstrap build build-windows run test test-linux test-windows test-asan bench demo lint format fuzz

bootstrap:
	@./scripts/bootstrap

build: bootstrap
	@cmake --preset release $(PRESET_FLAGS) >/dev/null
	cmake --build build -j$(JOBS)

build-windows: bootstrap
	@cmake --preset windows $(PRESET_FLAGS) >/dev/null
	cmake --build build-windows -j$(JOBS)

run: build
	./build/bin/korvane $(ARGS)

test: build build-windows
	$(MAKE) --no-print-directory test-linux test-windows

test-linux:
	ctest --test-dir build --output-on-failure -j$(JOBS)

test-windows:
	./scripts/test-windows

test-asan: bootstrap
	@cmake --preset asan $(PRESET_FLAGS) >/dev/null
	cmake --build build-asan -j$(JOBS)
	ctest --test-dir build-asan --output-on-failure -j$(JOBS)

bench: bootstrap
	@cmake --preset bench >/dev/null
	cmake --build build-bench -j$(JOBS)
	./scripts/bench

demo: build
	./scripts/demo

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
