"""The `tavelin` command line (also `python -m tavelin`).

Commands on a definitions document: ``check`` (compile, then lint),
``diagram`` (state machines as Mermaid, Graphviz or SVG) and ``hash`` (the
three digests, and what a change obliges the application to redo). Commands
on a database (``install``, ``ingest``, ``tick``, ``get``, ``find``,
``history``, ``status``, ``export``) come from tavelin.runtime_cli and work on
``--db URL``, a SQLite file in the current folder by default.

Exit codes: 0 success; 1 an error finding, or a command that failed; 2 a
command line or an input file that cannot be used.
"""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any, NoReturn, TextIO

from tavelin import __version__

HASH_KEYS = ("definition_hash", "source_hash", "identity_hash")


class UsageError(Exception):
    """An input the command cannot use (exit status 2)."""


class _Duplicates(dict):  # type: ignore[type-arg]
    """A JSON object that remembers the keys it held more than once."""
    duplicates: list[str]


def _object(pairs: list[tuple[str, Any]]) -> _Duplicates:
    result = _Duplicates()
    result.duplicates = []
    for key, value in pairs:
        if key in result:
            result.duplicates.append(key)
        result[key] = value
    return result


def _duplicate_keys(document: Any) -> list[tuple[str, str]]:
    """(location, key) of every key written twice in one JSON object, in document order.

    The walk keeps its own stack, so no nesting depth can exhaust the interpreter's.
    """
    found: list[tuple[str, str]] = []
    todo: list[tuple[Any, str]] = [(document, "")]
    while todo:
        value, where = todo.pop()
        if isinstance(value, dict):
            for key in getattr(value, "duplicates", []):
                found.append((where or "(top level)", key))
            todo.extend(reversed([(item, f"{where}.{key}" if where else key) for key, item in value.items()]))
        elif isinstance(value, list):
            todo.extend(reversed([(item, f"{where}[{index}]") for index, item in enumerate(value)]))
    return found


def printable(text: str) -> str:
    """Text that any output can take: characters UTF-8 cannot encode (lone surrogates) as escapes."""
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def load_document(path: str) -> tuple[dict[str, Any], list[tuple[str, str]]]:
    """A definitions document read from a JSON file ("-" for standard input), with its duplicate keys."""
    try:
        text = sys.stdin.read() if path == "-" else Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as exc:
        raise UsageError(f"cannot read {path}: {exc}") from None
    try:
        document = json.loads(text, object_pairs_hook=_object)
    except json.JSONDecodeError as exc:
        raise UsageError(f"{path} is not JSON: {exc}") from None
    except RecursionError:
        raise UsageError(f"{path} is nested too deeply") from None
    return document, _duplicate_keys(document)


# -- check --------------------------------------------------------------------------
def cmd_check(args: argparse.Namespace, out: TextIO) -> int:
    from tavelin.check import ERROR, Finding, check

    document, duplicates = load_document(args.definitions)
    findings = [Finding(where, ERROR, f"key '{key}' is written twice; JSON keeps only the last one, so the "
                                      f"first is silently lost: merge the two", "duplicate-key")
                for where, key in duplicates]
    findings += check(document)
    shown = [f for f in findings if not (args.errors_only and f.level != ERROR)]
    for finding in shown:
        print(printable(str(finding)), file=out)
    return 1 if any(f.level == ERROR for f in findings) else 0


# -- diagram --------------------------------------------------------------------------
def cmd_diagram(args: argparse.Namespace, out: TextIO) -> int:
    from tavelin.check import compile_error
    from tavelin.diagram import DiagramError, render

    document, _ = load_document(args.definitions)
    failure = compile_error(document)
    if failure is not None:
        raise UsageError(f"{args.definitions} does not compile: {failure}")
    try:
        text = render(document, entity=args.entity, format=args.format)
    except DiagramError as exc:
        raise UsageError(str(exc)) from None
    if args.output:
        Path(args.output).write_text(text, encoding="utf-8")
    else:
        out.write(text)
    return 0


# -- hash -------------------------------------------------------------------------------
def hashes_of(document: dict[str, Any], name: str) -> dict[str, str]:
    from tavelin import TavelinCore

    core = TavelinCore(1)
    try:
        core.compile("hash", document)
    except RuntimeError as exc:
        raise UsageError(f"{name} does not compile: {exc}") from None
    hashes = core.definition_hashes("hash")
    return {key: str(hashes[key]) for key in HASH_KEYS}  # type: ignore[literal-required]


def what_to_redo(old: dict[str, str], new: dict[str, str]) -> list[str]:
    """What moving stored data from the ``old`` digests to the ``new`` ones obliges the application to do."""
    changed = {key for key in HASH_KEYS if old[key] != new[key]}
    steps = []
    if changed & {"source_hash", "identity_hash"}:
        why = []
        if "source_hash" in changed:
            why.append("data fields, event identifiers and hints may differ")
        if "identity_hash" in changed:
            why.append("hints are normalized while normalizing")
        steps.append(f"re-normalize the ledger (renormalize): {'; '.join(why)}; drop rows whose identifier "
                     f"now repeats another")
    if "source_hash" in changed:
        steps.append("retry rejected events: they may normalize now")
    if "identity_hash" in changed:
        steps.append("forget resolved identities: clear_identity_cache and the application's identity table")
    if changed & {"definition_hash", "identity_hash"}:
        steps.append("rebuild the entities: clear, then replay the ledger in event-time order "
                     "(load_events and interpret), then tick to the last tick")
    return steps or ["nothing: the digests are the same"]


def cmd_hash(args: argparse.Namespace, out: TextIO) -> int:
    document, _ = load_document(args.definitions)
    new = hashes_of(document, args.definitions)
    if args.against is None:
        if args.json:
            print(json.dumps(new, indent=2), file=out)
        else:
            for key in HASH_KEYS:
                print(f"{key:<16} {new[key]}", file=out)
        return 0
    other, _ = load_document(args.against)
    old = hashes_of(other, args.against)
    steps = what_to_redo(old, new)
    if args.json:
        print(json.dumps({"hashes": new, "against": old,
                          "changed": [k for k in HASH_KEYS if old[k] != new[k]], "redo": steps}, indent=2), file=out)
        return 0
    for key in HASH_KEYS:
        state = "same" if old[key] == new[key] else f"changed (was {old[key]})"
        print(f"{key:<16} {new[key]} {state}", file=out)
    print(f"\nFrom {args.against} to {args.definitions}, the application has to:", file=out)
    for step in steps:
        print(f"  - {step}", file=out)
    return 0


# -- the parser ---------------------------------------------------------------------------
def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tavelin", description="Tools around tavelin definitions documents and databases.",
        epilog="Run 'tavelin COMMAND --help' for the options of a command.")
    parser.add_argument("--version", action="version", version=f"tavelin {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    p = sub.add_parser("check", help="compile a definitions document, then lint it",
                       description="Compile DEFINITIONS, then look for mistakes the compiler accepts. Prints each "
                                   "finding as 'path: level: message'; exits 1 when any finding is an error. "
                                   "Warnings never change the exit status; a clean document prints nothing.")
    p.add_argument("definitions", metavar="DEFINITIONS.json", help="the document ('-' reads standard input)")
    p.add_argument("--errors-only", action="store_true", help="print only the error findings")
    p.set_defaults(run=cmd_check)

    p = sub.add_parser("diagram", help="draw the entity types' state machines",
                       description="Each entity type's states, handlers (with guards), always handlers and time "
                                   "rules (with thresholds), as Mermaid or Graphviz text, or as SVG rendered by "
                                   "Graphviz (needs the graphviz package and the dot program).")
    p.add_argument("definitions", metavar="DEFINITIONS.json", help="the document ('-' reads standard input)")
    p.add_argument("--entity", metavar="TYPE", help="draw only this entity type")
    p.add_argument("--format", choices=("mermaid", "dot", "svg"), default="mermaid",
                   help="output format (default: mermaid)")
    p.add_argument("-o", "--output", metavar="FILE", help="write to FILE instead of standard output")
    p.set_defaults(run=cmd_diagram)

    p = sub.add_parser("hash", help="the document's three digests, and what a change requires",
                       description="Print the definition, source and identity digests of DEFINITIONS. With "
                                   "--against OTHER.json (the version in use), also what moving stored data from "
                                   "OTHER to DEFINITIONS obliges the application to redo.")
    p.add_argument("definitions", metavar="DEFINITIONS.json", help="the document ('-' reads standard input)")
    p.add_argument("--against", metavar="OTHER.json", help="the document the stored data was built with")
    p.add_argument("--json", action="store_true", help="print JSON")
    p.set_defaults(run=cmd_hash)

    from tavelin import runtime_cli
    runtime_cli.add_commands(sub)
    try:
        from tavelin.dashboard import command as dashboard
    except ImportError:                 # an installation without the dashboard
        pass
    else:
        dashboard.add_arguments(sub)
    return parser


def _fail(message: str, status: int) -> NoReturn:
    print(f"tavelin: {printable(message)}", file=sys.stderr)
    raise SystemExit(status)


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        status: int = args.run(args, sys.stdout)
    except UsageError as exc:
        _fail(str(exc), 2)
    except BrokenPipeError:
        return 1
    except KeyboardInterrupt:
        _fail("interrupted", 130)
    return status


__all__ = ["UsageError", "build_parser", "hashes_of", "load_document", "main", "what_to_redo"]
