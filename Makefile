# Thin entry points; CMake does the real work.
.PHONY: deps run build test test-asan test-tsan test-locks bench fuzz fuzz-run format clean

# Seconds of fuzzing: `make test` runs a short pass, `make fuzz` a long one.
FUZZ_TIME ?= 600

deps:
	@bash scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

run: build
	./build/release/lanterfell

# One step after the other: each build lets ninja use every core, so none may run beside another.
test: deps
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-locks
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

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench
	@for b in build/bench/bench/bench_*; do echo "== $$b"; $$b; done

fuzz: deps
	@$(MAKE) --no-print-directory fuzz-run

# New inputs go to build/fuzz/corpus, crash inputs to build/fuzz/; the seeds stay untouched.
fuzz-run:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	@mkdir -p build/fuzz/corpus/validate
	@echo "fuzzing validateMapping for $(FUZZ_TIME) s"
	@build/fuzz/tests/fuzz/fuzz_validate -max_total_time=$(FUZZ_TIME) -timeout=10 \
	  -dict=tests/fuzz/validate.dict -artifact_prefix=build/fuzz/ \
	  build/fuzz/corpus/validate tests/fuzz/corpus/validate >build/fuzz/fuzz_validate.log 2>&1 \
	  || { tail -n 60 build/fuzz/fuzz_validate.log; exit 1; }
	@tail -n 1 build/fuzz/fuzz_validate.log

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
