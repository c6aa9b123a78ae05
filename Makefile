# Thin wrapper over CMake; see README.md.
BUILD ?= build
WINDOWS_BUILD ?= build-windows
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure windows test unit-asan demo fuzz bench profile dist matrix clean

all: configure
	cmake --build $(BUILD) -j$(JOBS)

deps:
	scripts/install-deps

configure:
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

# The Windows launcher and its unit tests, cross-built with mingw-w64.
windows:
	scripts/install-deps windows $(WINDOWS_BUILD)
	@[ -f $(WINDOWS_BUILD)/CMakeCache.txt ] || cmake -S . -B $(WINDOWS_BUILD) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build $(WINDOWS_BUILD) -j$(JOBS)

# The Windows tests run under Wine (scripts/wine-run), the unit tests included.
test: deps all windows unit-asan
	scripts/with-display ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)
	scripts/with-display ctest --test-dir $(WINDOWS_BUILD) --output-on-failure -j$(JOBS)

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
unit-asan: deps
	@[ -f $(BUILD)-asan/CMakeCache.txt ] || cmake -S . -B $(BUILD)-asan -DQUENWICK_GUI=OFF \
	  -DQUENWICK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(BUILD)-asan -j$(JOBS)
	ctest --test-dir $(BUILD)-asan --output-on-failure -j$(JOBS)

demo: deps all
	scripts/demo $(BUILD)

fuzz: deps
	@[ -f $(BUILD)-fuzz/CMakeCache.txt ] || CXX=clang++ CC=clang cmake -S . -B $(BUILD)-fuzz \
	  -DQUENWICK_GUI=OFF -DQUENWICK_TESTS=OFF -DQUENWICK_FUZZ=ON \
	  -DQUENWICK_SANITIZE=address,undefined
	cmake --build $(BUILD)-fuzz -j$(JOBS)
	scripts/run-fuzzers $(BUILD)-fuzz $(FUZZ_SECONDS)

bench: deps all
	QUENWICK_OWN_XVFB=1 scripts/with-display $(BUILD)/bench/run-bench

# Where the roads that show a page spend their time: a launcher with its trace
# points on (host/trace.h), step by step against a traced page server.
profile: deps all
	@[ -f $(BUILD)-profile/CMakeCache.txt ] || cmake -S . -B $(BUILD)-profile \
	  -DQUENWICK_TRACE=ON -DQUENWICK_TESTS=OFF
	cmake --build $(BUILD)-profile -j$(JOBS) --target quenwick
	QUENWICK_OWN_XVFB=1 scripts/with-display bench/profile-roads $(BUILD)-profile/quenwick \
	  $(BUILD)/bench

# The release: built in a Debian 11 root so that it runs on Debian 11 and newer
# (roots are made once under $(BUILD)/roots, or QUENWICK_ROOTS; root needed, and
# network the first time). The Windows exes are signed when QUENWICK_SIGN_PKCS12
# and QUENWICK_SIGN_PASSWORD_FILE name a certificate (dist/README); the Windows
# half goes first, so that a certificate that cannot sign stops it at once. The
# last run's archives go first: a run that fails leaves none.
dist:
	scripts/install-deps release
	rm -f $(BUILD)/dist/quenwick-*-linux-x86_64.tar.gz $(BUILD)/dist/quenwick-*-windows-x86_64.zip
	scripts/dist-windows $(BUILD)
	scripts/dist $(BUILD)

# The release tried in Debian 11, 12 and 13 roots under a private Xvfb.
matrix: dist windows
	QUENWICK_OWN_XVFB=1 scripts/with-display scripts/matrix $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-fuzz $(WINDOWS_BUILD)
