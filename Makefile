# make run    installs what running needs, builds, starts the program
# make test   installs what testing needs, builds, runs every test
# make check  the rules the compiler cannot check: include order, connects, braces, formatting
# make bench  installs what the benchmarks need, builds, runs them
# make package  builds the Debian package $(BUILD)/pavroai_<version>_<arch>.deb
# make windows          cross-builds the Windows program into
#                       $(WINDOWS_BUILD)/dist/PavroAI/ (the first run builds the
#                       Windows toolchain: scripts/windows-toolchain)
# make windows-package  that, plus the installer and the portable zip
# make test-windows     cross-builds the tests and runs them under Wine
# make fuzz   builds the libFuzzer targets with clang and runs each for
#             FUZZ_SECONDS (FUZZ_TARGETS: a subset by name)
BUILD ?= build
SANITIZE_BUILD_ASAN ?= build-asan
SANITIZE_BUILD_TSAN ?= build-tsan
FUZZ_BUILD ?= build-fuzz
WINDOWS_BUILD ?= build-windows
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
JOBS ?= $(shell nproc)
# Tests at a time: twice the cores, since many of them spend their time
# waiting on a child process, a fake server's answer or a time-out.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
# Extra CMake settings, e.g. CMAKE_FLAGS=-DPAVRO_WERROR=ON (CI).
CMAKE_FLAGS ?=

.PHONY: deps-run deps-test deps-bench deps-fuzz configure build run test check format bench package test-sanitize fuzz clean
.PHONY: windows-configure windows windows-package test-windows

deps-run:
	@bash scripts/install-deps run
deps-test:
	@bash scripts/install-deps test
deps-bench:
	@bash scripts/install-deps bench
deps-fuzz:
	@bash scripts/install-deps fuzz

# Configuring again is cheap and picks up packages installed since the last
# time (the tests' and benchmarks' libraries are optional for the program).
configure:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run:
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ] && [ -z "$$QT_QPA_PLATFORM" ]; then \
		echo "make run: 没有可用的图形显示（DISPLAY 和 WAYLAND_DISPLAY 都未设置），无法打开窗口。"; exit 1; fi
	@$(MAKE) --no-print-directory deps-run build
	$(BUILD)/bin/PavroAI

test: deps-test
	@$(MAKE) --no-print-directory build
	cmake --build $(BUILD) -j $(JOBS) --target pavro_test_fixtures
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

check: deps-test
	@bash scripts/check-layers
	@python3 scripts/check-braces
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
	@echo "check: formatting follows .clang-format"

# Rewrites every source file in the repository's format.
format: deps-test
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

bench: deps-bench
	@$(MAKE) --no-print-directory build
	@bash bench/run-all $(BUILD)

# Only the program goes into the package, so only the program is built.
package: deps-run
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j $(JOBS) --target PavroAI
	cd $(BUILD) && cpack -G DEB

# Builds only the executables of the tests labelled `sanitize` (target
# pavro_sanitize_tests) under AddressSanitizer+UBSan, then under ThreadSanitizer,
# and runs those tests; a labelled executable that failed to build fails as not found.
test-sanitize: deps-test
	cmake -S . -B $(SANITIZE_BUILD_ASAN) -G Ninja $(CMAKE_FLAGS) -DPAVRO_SANITIZE=address,undefined
	cmake --build $(SANITIZE_BUILD_ASAN) -j $(JOBS) --target pavro_sanitize_tests
	cd $(SANITIZE_BUILD_ASAN) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) --timeout 600 -L sanitize
	cmake -S . -B $(SANITIZE_BUILD_TSAN) -G Ninja $(CMAKE_FLAGS) -DPAVRO_SANITIZE=thread
	cmake --build $(SANITIZE_BUILD_TSAN) -j $(JOBS) --target pavro_sanitize_tests
	cd $(SANITIZE_BUILD_TSAN) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) --timeout 600 -L sanitize

# A separate clang build with libFuzzer, AddressSanitizer and UBSan; a target
# that finds a fault fails the run and its input goes to fuzz/regressions/.
fuzz: deps-fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DPAVRO_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target pavro_fuzzers
	bash fuzz/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The Windows toolchain (MinGW-w64, Wine, NSIS, and Qt, curl, SQLite and
# GoogleTest built for Windows) is made once per machine outside the
# repository; the script returns at once when it is complete.
windows-configure:
	bash scripts/windows-toolchain
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/packaging/windows/mingw-w64-toolchain.cmake \
		-DPAVRO_WINDOWS_PREFIX=$$(bash scripts/windows-toolchain --prefix) $(CMAKE_FLAGS)

windows: windows-configure
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target windows_dist

windows-package: windows
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target windows_package

# The test programs run under Wine (the build's CMAKE_CROSSCOMPILING_EMULATOR),
# the real PavroAI.exe under Wine in Xvfb.
test-windows: windows-configure
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target windows_dist pavro_test_fixtures
	cd $(WINDOWS_BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD_ASAN) $(SANITIZE_BUILD_TSAN) $(FUZZ_BUILD) $(WINDOWS_BUILD)
