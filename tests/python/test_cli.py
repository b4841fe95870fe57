"""The `tavelin` command line on definitions documents: check, diagram, hash,
--help everywhere, exit codes, and `python -m tavelin` as a real process."""

from __future__ import annotations

import copy
import io
import json
import re
import shutil
import subprocess
import sys
from contextlib import redirect_stderr, redirect_stdout
from pathlib import Path
from typing import Any

import pytest

pytest.importorskip("tavelin._core")

from tavelin.cli import build_parser, main  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
SHOP_V1 = ROOT / "examples" / "shopflow" / "definitions" / "shop_v1.json"

CLEAN: dict[str, Any] = {
    "entities": {"ticket": {
        "starts": "open",
        "identity": {"ref": {"normalize": "str::to_uppercase(value)"}},
        "properties": {"note": {"type": "string"}},
        "states": {"open": {"when": {"opened": {"effects": ["create", {"set": {"property": "note", "from": "event.note"}}]},
                                     "closed": {"effects": [{"transition": {"to": "closed"}}]}},
                            "after": [{"type": "inactivity", "threshold": "7d",
                                       "effects": [{"transition": {"to": "closed"}}]}]},
                   "closed": None}}},
    "sources": {"desk": {"event_type": "kind", "timestamp": "at", "events": {
        "opened": {"mappings": {"ref": {"from": "id", "type": "string"}, "note": {"from": "note"}},
                   "hints": {"ticket": ["ref"]}},
        "closed": {"mappings": {"ref": {"from": "id", "type": "string"}}, "hints": {"ticket": ["ref"]}}}}},
}


def run(*argv: str, stdin: str | None = None) -> tuple[int, str, str]:
    """The command run in this process: (exit status, standard output, standard error)."""
    out, err = io.StringIO(), io.StringIO()
    old_stdin = sys.stdin
    if stdin is not None:
        sys.stdin = io.StringIO(stdin)
    try:
        with redirect_stdout(out), redirect_stderr(err):
            try:
                status = main(list(argv))
            except SystemExit as exc:
                status = exc.code if isinstance(exc.code, int) else 1
    finally:
        sys.stdin = old_stdin
    return status, out.getvalue(), err.getvalue()


def write(tmp_path: Path, document: Any, name: str = "defs.json") -> str:
    path = tmp_path / name
    path.write_text(json.dumps(document) if not isinstance(document, str) else document, encoding="utf-8")
    return str(path)


def commands() -> list[str]:
    parser = build_parser()
    sub = next(a for a in parser._actions if isinstance(a, __import__("argparse")._SubParsersAction))
    return sorted(sub.choices)


@pytest.mark.parametrize("command", [None, *commands()])
def test_every_command_has_help(command: str | None) -> None:
    status, out, _ = run(*([command] if command else []), "--help")
    assert status == 0
    assert out.startswith("usage: tavelin") and (command is None or f"tavelin {command}" in out)


def test_check_prints_nothing_for_a_clean_document(tmp_path: Path) -> None:
    assert run("check", write(tmp_path, CLEAN)) == (0, "", "")


def test_check_prints_findings_and_fails_on_errors(tmp_path: Path) -> None:
    document = copy.deepcopy(CLEAN)
    document["entities"]["ticket"]["states"]["open"]["when"]["closed"]["effects"][0]["transition"]["to"] = "clsoed"
    document["entities"]["ticket"]["states"]["archived"] = None
    status, out, _ = run("check", write(tmp_path, document))
    assert status == 1
    lines = out.splitlines()
    assert all(re.match(r"^.+: (error|warning): .+$", line) for line in lines), out
    assert "Entity 'ticket' state 'open' handler 'closed' effect 0 'transition': error: transition to 'clsoed'" in out
    assert "Entity 'ticket' state 'archived': warning: " in out
    status, out, _ = run("check", "--errors-only", write(tmp_path, document))
    assert status == 1 and "warning" not in out


def test_warnings_alone_do_not_fail(tmp_path: Path) -> None:
    document = copy.deepcopy(CLEAN)
    document["entities"]["ticket"]["states"]["archived"] = None
    status, out, _ = run("check", write(tmp_path, document))
    assert status == 0 and out.count("\n") == 1 and ": warning: " in out


@pytest.mark.parametrize("content, words", [
    ("{not json", ["is not JSON"]),
    (None, ["cannot read"]),
    ("\xff", None),
])
def test_unusable_files_exit_2(tmp_path: Path, content: str | None, words: list[str] | None) -> None:
    path = tmp_path / "defs.json"
    if content == "\xff":
        path.write_bytes(b"\xff\xfe{")
        words = ["cannot read"]
    elif content is not None:
        path.write_text(content)
    status, out, err = run("check", str(path))
    assert status == 2 and out == ""
    assert err.startswith("tavelin: ") and all(word in err for word in words or [])


def test_check_reads_standard_input_and_finds_duplicate_keys() -> None:
    text = '{"entities": {"ticket": {"starts": "open", "identity": {}, "states": {"open": null}, "starts": "open"}}}'
    status, out, _ = run("check", "-", stdin=text)
    assert status == 1
    assert "entities.ticket: error: key 'starts' is written twice" in out


@pytest.mark.parametrize("text, status, words", [
    ("[" * 100_000 + "]" * 100_000, 2, ["nested too deeply"]),
    ('{"entities": {"\\ud800": {}, "\\ud800": {}}}', 1, ["key '\\ud800' is written twice"]),
    ('{"entities": {"x": {"starts": NaN, "identity": {}, "states": {}}}}', 1, ["error"]),
    ('{"entities": {"x": {"starts": "a", "identity": {}, "states": {"a": {"after": [{"type": "inactivity", '
     '"threshold": "99999999999999999999999d"}]}}}}}', 1, ["not a valid number"]),
    ('"just a string"', 1, ["definitions: error: definitions must be a JSON object"]),
])
def test_hostile_documents_get_a_clean_answer(tmp_path: Path, text: str, status: int, words: list[str]) -> None:
    got, out, err = run("check", write(tmp_path, text))
    assert got == status, (out, err)
    assert all(word in out + err for word in words), out + err


def test_a_compile_error_is_one_finding(tmp_path: Path) -> None:
    document = copy.deepcopy(CLEAN)
    document["entities"]["ticket"]["states"]["open"]["after"][0]["threshold"] = "1.5h"
    status, out, _ = run("check", write(tmp_path, document))
    assert (status, out) == (1, "Entity 'ticket' state 'open' time rule: error: invalid duration '1.5h' — "
                                "'1.5' is not a valid number\n")


def test_hash_prints_the_three_digests(tmp_path: Path) -> None:
    status, out, _ = run("hash", write(tmp_path, CLEAN))
    assert status == 0
    assert [line.split()[0] for line in out.splitlines()] == ["definition_hash", "source_hash", "identity_hash"]
    assert all(re.fullmatch(r"[0-9a-f]{64}", line.split()[1]) for line in out.splitlines())
    status, out, _ = run("hash", "--json", write(tmp_path, CLEAN))
    assert set(json.loads(out)) == {"definition_hash", "source_hash", "identity_hash"}


def changed(part: str) -> dict[str, Any]:
    document = copy.deepcopy(CLEAN)
    if part == "source":
        document["sources"]["desk"]["events"]["opened"]["mappings"]["note"]["default"] = ""
    elif part == "definition":
        document["entities"]["ticket"]["states"]["open"]["after"][0]["threshold"] = "14d"
    elif part == "identity":
        document["entities"]["ticket"]["identity"]["ref"]["normalize"] = "str::trim(value)"
    elif part == "schemas":
        document["schemas"] = {"s": {"fields": {}}}
    return document


@pytest.mark.parametrize("part, digests, redo", [
    ("schemas", [], ["nothing"]),
    ("source", ["source_hash"], ["re-normalize the ledger", "retry rejected events"]),
    ("definition", ["definition_hash"], ["rebuild the entities"]),
    ("identity", ["definition_hash", "identity_hash"],
     ["re-normalize the ledger", "forget resolved identities", "rebuild the entities"]),
])
def test_hash_against_says_what_to_redo(tmp_path: Path, part: str, digests: list[str], redo: list[str]) -> None:
    old = write(tmp_path, CLEAN, "old.json")
    new = write(tmp_path, changed(part), "new.json")
    status, out, _ = run("hash", new, "--against", old, "--json")
    assert status == 0
    report = json.loads(out)
    assert report["changed"] == digests
    assert [step.split(":")[0].split(" (")[0] for step in report["redo"]] == redo
    status, text, _ = run("hash", new, "--against", old)
    assert status == 0 and "the application has to:" in text
    assert sum("changed (was " in line for line in text.splitlines()) == len(digests)


def test_hash_of_a_document_that_does_not_compile_exits_2(tmp_path: Path) -> None:
    status, _, err = run("hash", write(tmp_path, {"entities": 5}))
    assert status == 2 and "does not compile" in err


def test_diagram_formats_and_output_file(tmp_path: Path) -> None:
    status, out, _ = run("diagram", str(SHOP_V1))
    assert status == 0 and out.startswith("stateDiagram-v2\n") and "after state_duration 3d" in out
    status, out, _ = run("diagram", str(SHOP_V1), "--entity", "order", "--format", "dot")
    assert status == 0 and out.startswith("digraph tavelin {") and "customer" not in out.split("label=")[1]
    target = tmp_path / "order.mmd"
    assert run("diagram", str(SHOP_V1), "-o", str(target))[:2] == (0, "")
    assert target.read_text().startswith("stateDiagram-v2")


@pytest.mark.parametrize("argv, words", [
    (["--entity", "invoice"], ["no entity type 'invoice'", "customer, order"]),
    (["--format", "png"], None),
])
def test_diagram_refuses_unknown_entity_types_and_formats(argv: list[str], words: list[str] | None) -> None:
    status, out, err = run("diagram", str(SHOP_V1), *argv)
    assert status == 2 and out == ""
    assert all(word in err for word in words or ["invalid choice"])


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz's dot is not installed")
def test_diagram_renders_svg() -> None:
    pytest.importorskip("graphviz")
    status, out, _ = run("diagram", str(SHOP_V1), "--format", "svg")
    assert status == 0 and "<svg" in out and "state_duration 3d" in out


def test_python_dash_m_runs_the_command_line(tmp_path: Path) -> None:
    done = subprocess.run([sys.executable, "-m", "tavelin", "check", write(tmp_path, {"entities": {
        "x": {"starts": "a", "identity": {}, "states": {"b": None}}}})], capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stdout.startswith("Entity 'x': error: starts in 'a'")
    version = subprocess.run([sys.executable, "-m", "tavelin", "--version"], capture_output=True, text=True)
    assert version.returncode == 0 and version.stdout.startswith("tavelin ")
