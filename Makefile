# The two commands: `make test` installs what is missing, builds, and runs
# every suite; `make demo` runs the example application end to end.
PYTHON ?= python3
export PYTHON

.PHONY: test demo setup build gtest pytest sanitize fuzz fuzz-smoke bench clean

# The sanitizer builds and a short fuzzing smoke run are part of `make test`.
test: build gtest pytest sanitize fuzz-smoke

setup:
	@scripts/setup.sh

build: setup
	@scripts/build.sh

gtest:
	@echo "== GoogleTest suites =="
	@ctest --test-dir build/release --output-on-failure -j2

pytest:
	@echo "== pytest suite =="
	@$(PYTHON) -m pytest tests/python -q -p no:cacheprovider

sanitize: setup
	@scripts/sanitize.sh

fuzz: setup
	@scripts/fuzz.sh 60

fuzz-smoke: setup
	@scripts/fuzz.sh 10

demo: build
	@$(PYTHON) -m examples.shopflow demo

BENCH_ARGS ?=
bench: build
	@$(PYTHON) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build
