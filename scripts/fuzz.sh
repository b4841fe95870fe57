#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang's libFuzzer (engine
# instrumented, AddressSanitizer + UndefinedBehaviorSanitizer) in build/fuzz
# and runs each target for a time budget, one after the other, starting from
# its seed corpus in tests/fuzz/corpus/<target>. Inputs the fuzzer finds are
# kept in build/fuzz/corpus/<target> (so later runs start from them); a crash
# leaves its input in build/fuzz/artifacts/<target>/ and fails the run.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default 60 s, all)
#
# Without clang (and when it cannot be installed) the targets are built with
# g++ as plain drivers that replay the seed corpora once.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUDGET=${1:-60}
shift || true
ALL_TARGETS=(json datetime expression definitions normalize)
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=("${ALL_TARGETS[@]}")
JOBS=${JOBS:-2}
BUILD=$ROOT/build/fuzz
CLANG_VERSION=19

find_clang() {
  for c in clang++-$CLANG_VERSION clang++; do
    if command -v "$c" >/dev/null 2>&1; then
      echo "$c"
      return 0
    fi
  done
  return 1
}

CXX_CLANG=$(find_clang) || {
  echo "fuzz: clang not found; installing clang-$CLANG_VERSION and its runtime (libFuzzer)"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  { $SUDO apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
      "clang-$CLANG_VERSION" "libclang-rt-$CLANG_VERSION-dev"; } >/dev/null 2>&1
  CXX_CLANG=$(find_clang) || CXX_CLANG=""
}

if [ -z "$CXX_CLANG" ]; then
  echo "fuzz: clang is not available; replaying the seed corpora with g++ drivers instead"
  cmake -S "$ROOT" -B "$ROOT/build/fuzz-replay" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTAVELIN_SANITIZE=address,undefined -DTAVELIN_FUZZ=ON -DTAVELIN_TESTS=OFF -DTAVELIN_MODULE=OFF >/dev/null || exit 1
  targets=()
  for t in "${TARGETS[@]}"; do targets+=("fuzz_$t"); done
  cmake --build "$ROOT/build/fuzz-replay" -j"$JOBS" --target "${targets[@]}" || exit 1
  rc=0
  for t in "${TARGETS[@]}"; do
    echo -n "replay $t: "
    "$ROOT/build/fuzz-replay/fuzz/fuzz_$t" "$ROOT/tests/fuzz/corpus/$t" || rc=1
  done
  exit $rc
fi

CC_CLANG=${CXX_CLANG/clang++/clang}
echo "== building fuzz targets with $CXX_CLANG in build/fuzz"
mkdir -p "$BUILD"
if ! cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_C_COMPILER="$CC_CLANG" -DCMAKE_CXX_COMPILER="$CXX_CLANG" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined -Wno-deprecated-declarations" \
  -DTAVELIN_SANITIZE=address,undefined -DTAVELIN_FUZZ=ON -DTAVELIN_TESTS=OFF -DTAVELIN_MODULE=OFF \
  >"$BUILD/configure.log" 2>&1; then
  tail -30 "$BUILD/configure.log"
  exit 1
fi
grep -q "libFuzzer ON" "$BUILD/configure.log" || { echo "fuzz: libFuzzer not usable with $CXX_CLANG"; exit 1; }
targets=()
for t in "${TARGETS[@]}"; do targets+=("fuzz_$t"); done
if ! cmake --build "$BUILD" -j"$JOBS" --target "${targets[@]}" >"$BUILD/build.log" 2>&1; then
  grep -E "error|Error" "$BUILD/build.log" | head -30
  exit 1
fi

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
failed=()
rows=()
for t in "${TARGETS[@]}"; do
  work="$BUILD/corpus/$t"
  artifacts="$BUILD/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  dict=()
  [ -f "$ROOT/tests/fuzz/dict/$t.dict" ] && dict=(-dict="$ROOT/tests/fuzz/dict/$t.dict")
  log="$BUILD/$t.log"
  echo "== fuzzing $t for ${BUDGET}s"
  "$BUILD/fuzz/fuzz_$t" -max_total_time="$BUDGET" -timeout=20 -rss_limit_mb=2560 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" \
    "$work" "$ROOT/tests/fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  execs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' | tail -1)
  rate=$(grep -Eo 'stat::average_exec_per_sec: *[0-9]+' "$log" | grep -Eo '[0-9]+$' | tail -1)
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 | grep -Eo '[0-9]+')
  corpus=$(find "$work" -type f | wc -l)
  if [ $rc -eq 0 ]; then
    status=clean
  else
    status="FAILED (exit $rc, see $log)"
    failed+=("$t")
    grep -E "ERROR|SUMMARY|check failed|runtime error|Test unit written" "$log" | head -12
  fi
  rows+=("$(printf '%-12s %10s execs %7s exec/s  cov %6s  corpus %5s  %s' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$corpus" "$status")")
done

echo
echo "== fuzz summary (${BUDGET}s per target)"
printf '%s\n' "${rows[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all targets clean"
