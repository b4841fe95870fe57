"""Every Python example of README.md and docs/*.md runs as written.

How the examples are run (this is the whole mechanism; keep to it when you write docs):

* Every fenced block that opens with ```python is an example. The blocks of one
  file run in the order they appear, in one shared namespace, so a later block
  may use what an earlier one defined. Each file runs in a fresh, empty
  temporary folder as the current directory: an example that needs a file
  writes it first.
* Top-level ``await`` is allowed (the block then runs under ``asyncio.run``), so
  asyncio examples can be written as they would be typed in a notebook.
* Hidden set-up code, for names an example uses but should not spell out (a
  definitions document, a list of raw events), goes in an HTML comment just
  before the block; it runs first and is invisible on the rendered page:

      <!-- doc-test: setup
      definitions = {...}
      -->

* A block that must not run (a fragment, a sketch with placeholders, a server
  that runs forever) is marked by the comment ``<!-- doc-test: skip -->`` on the
  line just before its fence. Use it sparingly: an example that runs is one
  that stays true.

A failure names the file and the line where the block starts.
"""

from __future__ import annotations

import ast
import asyncio
import inspect
import os
import re
import sys
import types
from dataclasses import dataclass
from pathlib import Path

import pytest

pytest.importorskip("tavelin._core")

ROOT = Path(__file__).resolve().parents[2]
FILES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.M | re.S)
MARK = re.compile(r"<!--\s*doc-test:\s*(skip|setup)\b((?:(?!-->).)*)-->\s*\Z", re.S)


@dataclass
class Example:
    line: int
    code: str
    setup: str
    skip: bool


def examples(path: Path) -> list[Example]:
    text = path.read_text(encoding="utf-8")
    found = []
    for match in FENCE.finditer(text):
        before = text[:match.start()]
        mark = MARK.search(before.rstrip() + "\n")
        skip = bool(mark and mark.group(1) == "skip")
        setup = mark.group(2).strip("\n") if mark and mark.group(1) == "setup" else ""
        found.append(Example(before.count("\n") + 1, match.group(1), setup, skip))
    return found


def run(code: str, namespace: dict[str, object], where: str) -> None:
    tree = compile(code, where, "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT, dont_inherit=True)
    if tree.co_flags & inspect.CO_COROUTINE:
        result = eval(tree, namespace)
        asyncio.run(result)
    else:
        exec(tree, namespace)


@pytest.mark.parametrize("path", FILES, ids=[str(p.relative_to(ROOT)) for p in FILES])
def test_the_examples_run(path: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    found = [e for e in examples(path) if not e.skip]
    if not found:
        pytest.skip(f"{path.name} has no Python example to run")
    monkeypatch.chdir(tmp_path)
    module = types.ModuleType("__doc_example__")
    sys.modules["__doc_example__"] = module
    namespace = module.__dict__
    namespace["__name__"] = "__doc_example__"
    try:
        for example in found:
            where = f"{path.relative_to(ROOT)}, block at line {example.line}"
            if example.setup:
                run(example.setup, namespace, f"{where} (set-up)")
            try:
                run(example.code, namespace, where)
            except Exception as exc:
                pytest.fail(f"{where} failed: {type(exc).__name__}: {exc}\n{example.code}")
    finally:
        sys.modules.pop("__doc_example__", None)
        for value in list(namespace.values()):
            close = getattr(value, "close", None)
            if callable(close) and type(value).__module__.startswith("tavelin"):
                try:
                    close()
                except Exception:
                    pass
    assert os.getcwd() == str(tmp_path)


def test_the_marks_are_read() -> None:
    text = ("<!-- doc-test: skip -->\n```python\nraise SystemExit\n```\n\n"
            "<!-- doc-test: setup\nx = 1\n-->\n```python\nassert x == 1\n```\n"
            "```python\ny = 2\n```\n")
    path = Path(pytest.importorskip("tempfile").mkdtemp()) / "doc.md"
    path.write_text(text)
    found = examples(path)
    assert [(e.skip, e.setup, e.code) for e in found] == [
        (True, "", "raise SystemExit\n"), (False, "x = 1", "assert x == 1\n"), (False, "", "y = 2\n")]
