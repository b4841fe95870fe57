#!/usr/bin/env bash
# Builds portable wheels of tavelin and repairs them with auditwheel, which
# copies the shared libraries the extension needs (oneTBB, RE2, ICU, fmt,
# OpenSSL's libcrypto) into the wheel's tavelin.libs/ folder and points the
# extension at them, so that the wheel installs on any x86-64 Linux whose
# glibc is at least the one named by its manylinux tag.
#
#   scripts/wheel.sh                 one wheel, for $PYTHON (default python3)
#   scripts/wheel.sh PY1 PY2 ...     one wheel per interpreter
#   scripts/wheel.sh --all           Python 3.10, 3.11, 3.12 and 3.13: $PYTHON for
#                                    its own version, pyenv's for the others
#                                    (a version with no interpreter is skipped)
#
# Repaired wheels land in dist/wheelhouse/, the unrepaired ones in dist/raw/.
#
# Compiled objects are reused: the interpreter that `make build` uses builds
# in build/release with the same settings as scripts/build.sh, so after
# `make build` nothing is compiled again; any other interpreter builds in
# build/wheel/<tag>/ through ccache, so the engine (which does not depend on
# the Python version) is compiled once for all of them and only the binding
# is compiled per version. Those interpreters get their build tools in a
# virtual environment of their own (build/wheel/<tag>/env), never installed
# into the interpreter itself.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
# Paths under the checkout are hashed relative to it, so that a clone in
# another folder (as CI makes) finds the objects an earlier build cached.
# A fresh clone's files are all brand new, which ccache would otherwise take
# as a reason not to trust its direct lookups.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-include_file_mtime,include_file_ctime}
MAIN_PY=${PYTHON:-python3}
AUDITWHEEL_PY=${AUDITWHEEL_PYTHON:-$MAIN_PY}

realexe() { "$1" -c 'import os, sys; print(os.path.realpath(sys.executable))'; }
main_exe=$(realexe "$MAIN_PY")

if [ "${1:-}" = "--all" ]; then
  main_version=$("$MAIN_PY" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
  set --
  for v in 3.10 3.11 3.12 3.13; do
    if [ "$v" = "$main_version" ]; then
      set -- "$@" "$main_exe"
    else
      found=$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}/versions/$v".*/bin/python 2>/dev/null | sort -V | tail -1 || true)
      if [ -n "$found" ]; then set -- "$@" "$found"; else echo "wheel: no Python $v interpreter, skipped" >&2; fi
    fi
  done
fi
[ $# -gt 0 ] || set -- "$MAIN_PY"

# awk reads the whole listing (leaving early would cut ldconfig's pipe, and
# pipefail would then stop the script).
TBBMALLOC=$(/sbin/ldconfig -p | awk '!found && /libtbbmalloc\.so\.2 .*x86-64/ {print $NF; found = 1}')
[ -n "$TBBMALLOC" ] || { echo "wheel: libtbbmalloc.so.2 not found (scripts/setup.sh installs libtbb-dev)" >&2; exit 1; }

mkdir -p dist/raw dist/wheelhouse
for py in "$@"; do
  exe=$(realexe "$py")
  tag=$("$exe" -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")')
  start=$SECONDS
  rm -f dist/raw/tavelin-*-"$tag"-*.whl dist/wheelhouse/tavelin-*-"$tag"-*.whl
  if [ "$exe" = "$main_exe" ]; then
    # The same build directory and settings as scripts/build.sh.
    "$exe" -m pip wheel -q --no-build-isolation --no-deps -w dist/raw \
      -Cbuild-dir=build/release -Ccmake.define.TAVELIN_TESTS=ON .
  else
    command -v ccache >/dev/null || { echo "wheel: ccache is missing (scripts/setup.sh installs it)" >&2; exit 1; }
    env="build/wheel/$tag/env"
    if [ ! -x "$env/bin/python" ]; then
      "$exe" -m venv "$env"
      "$env/bin/python" -m pip install -q --upgrade pip
      "$env/bin/python" -m pip install -q "scikit-build-core>=0.10" "cmake>=3.24" ninja
    fi
    PATH="$ROOT/$env/bin:$PATH" "$env/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w dist/raw \
      -Cbuild-dir="build/wheel/$tag/cmake" \
      -Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache .
  fi
  raw=$(ls dist/raw/tavelin-*-"$tag"-*.whl)
  # libtbb loads libtbbmalloc by its soname at run time; a grafted copy under a
  # hashed name would not be found, and the system's would be loaded beside
  # it (or none at all). So tbbmalloc travels under its own soname: excluded
  # from grafting, then added to tavelin.libs/, where the extension's RUNPATH
  # finds it and libtbb's lookup of the already loaded library finds it too.
  "$AUDITWHEEL_PY" -m auditwheel repair --exclude libtbbmalloc.so.2 -w dist/wheelhouse "$raw"
  "$AUDITWHEEL_PY" scripts/wheel_add_lib.py dist/wheelhouse/tavelin-*-"$tag"-*.whl "$TBBMALLOC"
  echo "wheel: $(ls dist/wheelhouse/tavelin-*-"$tag"-*.whl) ($((SECONDS - start)) s)"
done
