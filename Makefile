# Thin entry points; CMake does the real work.
.PHONY: deps run build deb test test-asan test-tsan test-locks test-deb bench fuzz fuzz-run fuzz-one format clean

# Seconds of fuzzing: `make test` runs a short pass, `make fuzz` a long one.
FUZZ_TIME ?= 600

deps:
	@bash scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

run: build
	./build/release/lanterfell

# The Debian package of the release build, in build/deb.
deb: build
	@bash scripts/build-deb build/release/lanterfell build/deb

# One step after the other: each build lets ninja use every core, so none may run beside another.
test: deps
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-locks
	@$(MAKE) --no-print-directory test-deb
	@$(MAKE) --no-print-directory fuzz-run FUZZ_TIME=20

# Unit and API tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan

# The API tests under ThreadSanitizer.
test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	ctest --preset tsan

# clang's -Wthread-safety over src/: an access to a GUARDED_BY member without its lock fails here.
test-locks: deps
	cmake --preset thread-safety >/dev/null
	cmake --build --preset thread-safety

# The package read by lintian, its service unit by systemd's verifier and security review.
test-deb: deb
	@bash tests/package/check-deb build/deb/lanterfell_*.deb

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench
	@for b in build/bench/bench/bench_*; do echo "== $$b"; $$b; done

fuzz: deps
	@$(MAKE) --no-print-directory fuzz-run

# Each target tests/fuzz/fuzz_<name>.cpp runs from its seeds in tests/fuzz/corpus/<name> with
# its own flags; the DMARC targets fail on any input that takes over a second.
FUZZ_TARGETS := validate dmarc_parse dmarc_mime
FUZZ_FLAGS_validate := -timeout=10 -dict=tests/fuzz/validate.dict
FUZZ_FLAGS_dmarc_parse := -timeout=1 -dict=tests/fuzz/dmarc.dict
FUZZ_FLAGS_dmarc_mime := -timeout=1 -dict=tests/fuzz/dmarc.dict

# New inputs go to build/fuzz/corpus, crash inputs to build/fuzz/; the seeds stay untouched.
fuzz-run:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	@for t in $(FUZZ_TARGETS); do $(MAKE) --no-print-directory fuzz-one FUZZ_TARGET=$$t || exit 1; done

fuzz-one:
	@mkdir -p build/fuzz/corpus/$(FUZZ_TARGET)
	@echo "fuzzing $(FUZZ_TARGET) for $(FUZZ_TIME) s"
	@build/fuzz/tests/fuzz/fuzz_$(FUZZ_TARGET) -max_total_time=$(FUZZ_TIME) \
	  $(FUZZ_FLAGS_$(FUZZ_TARGET)) -artifact_prefix=build/fuzz/$(FUZZ_TARGET)- \
	  build/fuzz/corpus/$(FUZZ_TARGET) tests/fuzz/corpus/$(FUZZ_TARGET) \
	  >build/fuzz/fuzz_$(FUZZ_TARGET).log 2>&1 \
	  || { tail -n 60 build/fuzz/fuzz_$(FUZZ_TARGET).log; exit 1; }
	@tail -n 1 build/fuzz/fuzz_$(FUZZ_TARGET).log

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
