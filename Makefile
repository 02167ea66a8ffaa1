# make run    installs what is missing, builds, starts the program
# make test   installs what is missing, builds, runs every test
# make bench  installs what is missing, builds, runs the benchmarks
# make fuzz   installs what is missing, builds the libFuzzer targets with clang,
#             runs each for FUZZ_SECONDS (FUZZ_TARGETS: a subset by name)
BUILD ?= build
SANITIZE_BUILD_ASAN ?= build-asan
SANITIZE_BUILD_TSAN ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench test-sanitize fuzz clean

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run:
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ] && [ -z "$$QT_QPA_PLATFORM" ]; then \
		echo "make run: 没有可用的图形显示（DISPLAY 和 WAYLAND_DISPLAY 都未设置），无法打开窗口。"; exit 1; fi
	@$(MAKE) --no-print-directory build
	$(BUILD)/bin/PavroAI

test: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@bash bench/run-all $(BUILD)

# Builds only the executables of the tests labelled `sanitize` (target
# pavro_sanitize_tests) under AddressSanitizer+UBSan, then under ThreadSanitizer,
# and runs those tests; a labelled executable that failed to build shows as NOT_BUILT.
test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD_ASAN) -G Ninja -DPAVRO_SANITIZE=address,undefined
	cmake --build $(SANITIZE_BUILD_ASAN) -j $(JOBS) --target pavro_sanitize_tests
	cd $(SANITIZE_BUILD_ASAN) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) --timeout 600 -L sanitize
	cmake -S . -B $(SANITIZE_BUILD_TSAN) -G Ninja -DPAVRO_SANITIZE=thread
	cmake --build $(SANITIZE_BUILD_TSAN) -j $(JOBS) --target pavro_sanitize_tests
	cd $(SANITIZE_BUILD_TSAN) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) --timeout 600 -L sanitize

# A separate clang build with libFuzzer, AddressSanitizer and UBSan; a target
# that finds a fault fails the run and its input goes to fuzz/regressions/.
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DPAVRO_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target pavro_fuzzers
	bash fuzz/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD_ASAN) $(SANITIZE_BUILD_TSAN)
