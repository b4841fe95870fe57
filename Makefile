# The two commands: `make test` installs what is missing, builds, and runs
# every suite; `make demo` runs the example application end to end.
PYTHON ?= python3
export PYTHON

.PHONY: test check demo setup build gtest pytest pytest-quick sanitize fuzz fuzz-smoke bench clean wheel wheels

# The sanitizer builds and a short fuzzing smoke run are part of `make test`,
# and so are the portable wheels for Python 3.10 to 3.13, which the pytest
# suite installs into fresh virtual environments and smoke-tests
# (`make test TEST_WHEELS=wheel` builds only the current interpreter's).
TEST_WHEELS ?= wheels
test: build gtest $(TEST_WHEELS) pytest sanitize fuzz-smoke

# The inner loop: build, the GoogleTest suites and the pytest suites that run
# in this process (no sanitizers, fuzzing, wheels, Ray or browser).
check: gtest pytest-quick

setup:
	@scripts/setup.sh

build: setup
	@scripts/build.sh

# Every target that runs tests depends on what it tests, so `make -j` never
# runs a suite against a stale build.
gtest: build
	@echo "== GoogleTest suites =="
	@ctest --test-dir build/release --output-on-failure -j2

# The wheel suite installs the wheels of $(TEST_WHEELS); it skips any not built.
pytest: build $(if $(filter test,$(MAKECMDGOALS)),$(TEST_WHEELS))
	@echo "== pytest suite =="
	@$(PYTHON) -m pytest tests/python -q -p no:cacheprovider

QUICK_SKIP = tests/python/cluster tests/python/dashboard tests/python/test_wheel.py
pytest-quick: build
	@echo "== pytest suite (in-process suites) =="
	@$(PYTHON) -m pytest tests/python -q -p no:cacheprovider $(addprefix --ignore=,$(QUICK_SKIP))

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
