# Thin wrapper over CMake. The two quick-start commands, `./scripts/setup demo`
# and `./scripts/setup test`, install what is needed (make among it) and then run
# `make demo` and `make test`, which set up first too (scripts/setup).

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = fuzz_payload fuzz_debug_quote
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all setup build build-asan build-fuzz fuzz test demo package install clean

all: build

setup:
	@./scripts/setup

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DREQUEST_WERROR=ON $(CMAKE_ARGS)

$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) -DREQUEST_WERROR=ON -DREQUEST_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

build-asan: setup $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The libFuzzer targets need clang; their tree builds only them.
$(FUZZ_BUILD)/CMakeCache.txt:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DREQUEST_WERROR=ON -DREQUEST_FUZZ=ON $(CMAKE_ARGS)

build-fuzz: setup $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) --target $(FUZZ_TARGETS) -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS seconds. New inputs are kept in the build
# tree (the committed seeds in tests/fuzz/corpus are only read); a failing input is
# written to $(FUZZ_BUILD)/tests/fuzz/artifacts.
fuzz: build-fuzz
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/tests/fuzz/corpus/$$t $(FUZZ_BUILD)/tests/fuzz/artifacts; \
	  echo "fuzz: $$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/tests/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -max_len=4096 \
	    -artifact_prefix=$(FUZZ_BUILD)/tests/fuzz/artifacts/$$t- $(FUZZ_BUILD)/tests/fuzz/corpus/$$t tests/fuzz/corpus/$$t; \
	done

# Every test, in a plain build and again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then each fuzz target for a few seconds. Every
# tree is built and tested even when an earlier one failed; the target fails
# at the end, naming the trees that did.
# ctest shows the output of a skipped test nowhere, so the reasons, each a line
# starting "skipped: ", are repeated after each tree's summary. A case of a
# verbose unittest suite says its reason after the runner's "NAME ... " on the
# same line, so the reason is also taken from behind that " ... ".
skip_reasons = grep -Esoih '(^|[.]{3} )skipped: .*' $(1)/Testing/Temporary/LastTest.log \
	| sed 's|^[.]* *||; s|^|$(1): |' || true
# $(call tree,BUILD-TARGET,TREE,CTEST-OPTIONS)
tree = if $(MAKE) --no-print-directory $(1); then \
	  (cd $(2) && ctest --output-on-failure $(3) -j $(JOBS)) || failed="$$failed $(2)"; \
	  $(call skip_reasons,$(2)); \
	else failed="$$failed $(2)(build)"; fi

test:
	@failed=""; \
	$(call tree,build,$(BUILD),); \
	$(call tree,build-asan,$(ASAN_BUILD),); \
	$(call tree,build-fuzz,$(FUZZ_BUILD),-L fuzz); \
	if [ -n "$$failed" ]; then echo "make test: failed:$$failed" >&2; exit 1; fi; \
	echo "make test: every tree passed"

# The command's whole job in a throwaway sandbox; the host is not changed.
demo: build
	./scripts/demo $(BUILD)/request/request

# The release build measured against minimal C programs in the sandbox; prints
# a table of ratios (README.md, Benchmarks). BENCH_QUICK=1 for a short run.
.PHONY: bench
bench: build
	cmake --build $(BUILD) --target bench_programs -j $(JOBS)
	/usr/bin/python3 bench/bench.py $(BUILD)

# The Debian package for one host: the Gitea host and the mail domain are
# required, and any other build setting of cmake/BuildSettings.cmake may be
# given the same way:
#   make package GITEA_HOST=git.example.org MAIL_DOMAIN=example.org [MAIL_TIMEOUT=600 ...]
# It lands in $(BUILD)/package (scripts/package builds a copy of the sources
# there with dpkg-buildpackage). make passes the settings on in the
# environment, where the package build reads each one the manifest names, so
# no character in them is taken as shell syntax. It needs only the package's
# build dependencies (`sudo apt-get build-dep ./`), not the test tools.
package:
	./scripts/package "$(BUILD)/package"

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
