# The two commands: `make test` installs what is missing, builds, and runs
# every suite; `make demo` runs the example application end to end.
PYTHON ?= python3
export PYTHON

.PHONY: test demo setup build gtest pytest sanitize fuzz fuzz-smoke bench clean wheel wheels

# The sanitizer builds and a short fuzzing smoke run are part of `make test`,
# and so are the portable wheels for Python 3.10 to 3.13, which the pytest
# suite installs into fresh virtual environments and smoke-tests
# (`make test TEST_WHEELS=wheel` builds only the current interpreter's).
TEST_WHEELS ?= wheels
test: build gtest $(TEST_WHEELS) pytest sanitize fuzz-smoke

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

# Portable (auditwheel-repaired, manylinux) wheels in dist/wheelhouse/:
# `make wheel` for this interpreter, `make wheels` for Python 3.10 to 3.13.
wheel: build
	@echo "== wheel =="
	@scripts/wheel.sh

wheels: build
	@echo "== wheels =="
	@scripts/wheel.sh --all

fuzz: setup
	@scripts/fuzz.sh 60

fuzz-smoke: setup
	@scripts/fuzz.sh 10

demo: build
	@mkdir -p build/demo && rm -f build/demo/shop.db build/demo/shop.db-wal build/demo/shop.db-shm
	@$(PYTHON) -m examples.shopflow demo --keep build/demo/shop.db
	@echo "demo database kept: build/demo/shop.db (look at it: tavelin serve --db sqlite:///build/demo/shop.db)"

BENCH_ARGS ?=
bench: build
	@$(PYTHON) bench/run.py $(BENCH_ARGS)
	@$(PYTHON) bench/runtime.py $(BENCH_ARGS)
	@$(PYTHON) bench/cluster.py $(BENCH_ARGS)

clean:
	rm -rf build dist
