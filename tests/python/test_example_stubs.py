"""python/tavelin/_core.pyi must describe the built module exactly (stubtest),
and be precise enough to type-check the example application strictly."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("tavelin._core")
pytest.importorskip("mypy")

ROOT = Path(__file__).resolve().parents[2]


def run_mypy_tool(args: list[str], tmp_path: Path) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, MYPYPATH=str(ROOT / "python"), MYPY_CACHE_DIR=str(tmp_path / "cache"))
    return subprocess.run([sys.executable, "-m", *args], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=600)


def test_stub_matches_the_module(tmp_path: Path) -> None:
    done = run_mypy_tool(["mypy.stubtest", "tavelin._core"], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_example_type_checks_against_the_stub(tmp_path: Path) -> None:
    done = run_mypy_tool(["mypy", "--strict", "examples", "tests/python/test_example.py"], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
