#!/usr/bin/env bash
# Builds and installs the package (with the GoogleTest programs and the
# engine's benchmark program, bench/engine) into the
# current Python environment. The CMake build directory build/release is kept
# between runs, so a rebuild only compiles what changed.
set -euo pipefail
PY=${PYTHON:-python3}
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
"$PY" -m pip install -q --no-build-isolation --no-deps \
  -Cbuild-dir=build/release \
  -Ccmake.define.TAVELIN_TESTS=ON \
  -Ccmake.define.TAVELIN_BENCH=ON \
  .
echo "build: tavelin installed into $("$PY" -c 'import sys; print(sys.prefix)')"
