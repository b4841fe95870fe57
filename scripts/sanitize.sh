#!/usr/bin/env bash
# Runs the test suites under the sanitizers:
#   1. AddressSanitizer + UndefinedBehaviorSanitizer (build/asan): every
#      GoogleTest program with LeakSanitizer on, then the pytest suite (but
#      for the suites that drive other programs) against the sanitized module, with the sanitizer runtimes
#      preloaded into Python (leak checking off there: the interpreter itself
#      keeps memory until exit).
#   2. ThreadSanitizer (build/tsan): the engine's concurrency tests, the
#      GoogleTest programs <layer>_threads_tests, whose tests carry the ctest
#      label "threads" (tests/engine/CMakeLists.txt says which files).
# Prints one summary line per suite and exits non-zero when any suite fails.
# Full logs go to build/sanitize-logs/.
#
#   scripts/sanitize.sh            both builds
#   scripts/sanitize.sh asan       only the first
#   scripts/sanitize.sh tsan       only the second
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
PY=${PYTHON:-python3}
JOBS=${JOBS:-2}
WHAT=${1:-all}
LOGS=$ROOT/build/sanitize-logs
mkdir -p "$LOGS"

LAYERS=(base parallel store expression definitions normalize interpret)
# Suites that drive other programs (Ray's processes, Chromium, wheel builds in
# fresh environments): those programs would inherit the preloaded sanitizer
# runtimes, and the core paths they reach are covered by the other suites.
UNSANITIZED_SUITES=(tests/python/cluster tests/python/dashboard tests/python/test_wheel.py)

failures=()
summary=()
note() { summary+=("$1"); echo "$1"; }

configure_and_build() {  # dir sanitizer module(ON/OFF) targets...
  local dir=$1 san=$2 module=$3
  shift 3
  echo "== building $dir (-fsanitize=$san, -O1)"
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DTAVELIN_SANITIZE="$san" -DTAVELIN_TESTS=ON -DTAVELIN_MODULE="$module" \
    >"$LOGS/$(basename "$dir")-configure.log" 2>&1 || { tail -30 "$LOGS/$(basename "$dir")-configure.log"; return 1; }
  cmake --build "$ROOT/$dir" -j"$JOBS" ${1:+--target "$@"} \
    >"$LOGS/$(basename "$dir")-build.log" 2>&1 || { tail -40 "$LOGS/$(basename "$dir")-build.log"; return 1; }
}

# Runs one GoogleTest program; records its summary and any sanitizer report.
run_gtest() {  # label program [args...]
  local label=$1 prog=$2
  shift 2
  local log="$LOGS/$label.log"
  if [ ! -x "$prog" ]; then
    note "FAIL  $label: $prog was not built"
    failures+=("$label")
    return
  fi
  "$prog" --gtest_brief=1 "$@" >"$log" 2>&1
  local rc=$?
  local passed reports
  passed=$(grep -Eo '\[  PASSED  \] [0-9]+ tests?' "$log" | grep -Eo '[0-9]+' | tail -1)
  reports=$(grep -c '^SUMMARY: ' "$log")
  if [ $rc -eq 0 ] && [ "$reports" -eq 0 ]; then
    note "ok    $label: ${passed:-0} tests passed, sanitizer clean"
  else
    note "FAIL  $label: exit $rc, $reports sanitizer report(s) (log: $log)"
    grep -E '^(SUMMARY: |\[  FAILED  \])|runtime error:|WARNING: ThreadSanitizer' "$log" | head -20
    failures+=("$label")
  fi
}

asan() {
  local dir=build/asan
  if ! configure_and_build "$dir" "address,undefined" ON; then
    note "FAIL  asan build"
    failures+=("asan-build")
    return
  fi
  local common="abort_on_error=1:print_summary=1:strict_string_checks=1:detect_stack_use_after_return=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:print_summary=1"
  for layer in "${LAYERS[@]}"; do
    for prog in "${layer}_tests" "${layer}_threads_tests"; do
      [ -f "$dir/tests/engine/$prog" ] || continue
      ASAN_OPTIONS="$common:detect_leaks=1" run_gtest "asan-${prog%_tests}" "$ROOT/$dir/tests/engine/$prog"
    done
  done

  # pytest against the sanitized module. PYTHONMALLOC=malloc lets
  # AddressSanitizer see every Python object's memory as well.
  local preload
  preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
  local log="$LOGS/asan-pytest.log"
  local where
  where=$(PYTHONPATH="$ROOT/$dir/python" LD_PRELOAD="$preload" ASAN_OPTIONS="detect_leaks=0" \
    "$PY" -c 'import tavelin._core as m; print(m.__file__)' 2>&1)
  case "$where" in
    "$ROOT/$dir/python/"*) ;;
    *)
      note "FAIL  asan-pytest: the sanitized module did not load ($where)"
      failures+=("asan-pytest")
      return
      ;;
  esac
  PYTHONPATH="$ROOT/$dir/python" LD_PRELOAD="$preload" PYTHONMALLOC=malloc \
    ASAN_OPTIONS="$common:detect_leaks=0" TAVELIN_SANITIZED=1 \
    "$PY" -m pytest tests/python -q -p no:cacheprovider "${UNSANITIZED_SUITES[@]/#/--ignore=}" >"$log" 2>&1
  local rc=$?
  local last reports
  last=$(grep -E '[0-9]+ (passed|failed)' "$log" | tail -1)
  reports=$(grep -c '^SUMMARY: ' "$log")
  if [ $rc -eq 0 ] && [ "$reports" -eq 0 ]; then
    note "ok    asan-pytest: $last, sanitizer clean"
  else
    note "FAIL  asan-pytest: exit $rc, $reports sanitizer report(s): $last (log: $log)"
    grep -E '^(SUMMARY: |FAILED )|runtime error:' "$log" | head -20
    failures+=("asan-pytest")
  fi
}

tsan() {
  local dir=build/tsan
  # threads_tests builds every program holding tests labelled "threads".
  if ! configure_and_build "$dir" "thread" OFF threads_tests; then
    note "FAIL  tsan build"
    failures+=("tsan-build")
    return
  fi
  # oneTBB is not instrumented; its workers hand results back through
  # synchronisation ThreadSanitizer cannot see, so reports whose stack lies
  # wholly inside the TBB library are suppressed (tests/fuzz/tsan.supp).
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/fuzz/tsan.supp"
  # The programs to run, as ctest lists the tests labelled "threads".
  local programs
  programs=$(ctest --test-dir "$ROOT/$dir" -N -L threads --show-only=json-v1 |
    "$PY" -c 'import json, sys
progs = {t["command"][0] for t in json.load(sys.stdin)["tests"]}
print("\n".join(sorted(progs)))')
  if [ -z "$programs" ]; then
    note "FAIL  tsan: no test carries the label threads"
    failures+=("tsan-labels")
    return
  fi
  local prog
  while read -r prog; do
    run_gtest "tsan-$(basename "$prog" _tests)" "$prog"
  done <<<"$programs"
}

start=$(date +%s)
case "$WHAT" in
  all) asan; tsan ;;
  asan) asan ;;
  tsan) tsan ;;
  *) echo "usage: $0 [all|asan|tsan]" >&2; exit 2 ;;
esac

echo
echo "== sanitizer summary ($(( $(date +%s) - start )) s)"
printf '%s\n' "${summary[@]}"
if [ ${#failures[@]} -gt 0 ]; then
  echo "sanitize: ${#failures[@]} suite(s) failed: ${failures[*]}"
  exit 1
fi
echo "sanitize: all suites clean"
