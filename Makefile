# The two commands: `make test` installs what is missing, builds, and runs
# every suite; `make demo` runs the example application end to end.
PYTHON ?= python3
export PYTHON

.PHONY: test demo setup build gtest pytest bench clean

test: build gtest pytest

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

demo: build
	@$(PYTHON) -m examples.shopflow demo

BENCH_ARGS ?=
bench: build
	@$(PYTHON) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build
