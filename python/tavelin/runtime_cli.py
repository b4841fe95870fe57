"""The runtime's commands of the `tavelin` command line.

Each works on one runtime database given by ``--db URL`` (default: the SQLite
file tavelin.db in the current folder), through ``tavelin.connect``:

    install VERSION DEFINITIONS.json   check, then install a definitions version (migrates stored data)
    ingest FEED.jsonl [--source S]     ingest a JSON Lines feed from its checkpoint, with a progress bar
    tick [AS_OF]                       fire time rules as of AS_OF (default: now)
    get ENTITY_ID / find TYPE FIELD=VALUE... / history ENTITY_ID
    status                             what the database and the core hold
    export [--type T] [--state S]      the stored entities as JSON lines

Output is for people by default; ``--json`` prints JSON (JSON lines for
``history``; ``export`` always writes JSON lines). A database URL is only ever
shown with its password masked.
"""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any, TextIO

DEFAULT_DB = "sqlite:///tavelin.db"


class CommandFailed(Exception):
    """The command ran but failed (exit status 1)."""


def _cluster() -> Any:
    """The partitioned runtime's command-line options (tavelin.cluster.cli), or None where it is not installed."""
    try:
        from tavelin.cluster import cli
    except ImportError:
        return None
    return cli


def _connect(args: argparse.Namespace) -> Any:
    import tavelin

    cluster = _cluster()
    try:
        options = cluster.connect_options(args) if cluster is not None else {}
        return tavelin.connect(args.db, workers=args.workers, progress=args.progress, **options)
    except (RuntimeError, ValueError, TypeError) as exc:       # StorageError is a RuntimeError
        raise CommandFailed(str(exc)) from None


def _json(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, sort_keys=True)


def _print_report(report: Any, out: TextIO, args: argparse.Namespace, extra: dict[str, Any] | None = None) -> None:
    from dataclasses import asdict

    data = asdict(report)
    if extra:
        data.update(extra)
    if args.json:
        print(_json(data), file=out)
        return
    for key, value in data.items():
        if isinstance(value, list):
            print(f"{key}: {len(value)}", file=out)
            for item in value:
                print(f"  {_json(item) if isinstance(item, dict) else item}", file=out)
        else:
            print(f"{key}: {value}", file=out)


# -- commands ---------------------------------------------------------------------
def cmd_install(args: argparse.Namespace, out: TextIO) -> int:
    from tavelin.check import ERROR, check
    from tavelin.cli import load_document

    document, _ = load_document(args.definitions)
    findings = check(document)
    errors = [f for f in findings if f.level == ERROR]
    for finding in findings:
        print(finding, file=sys.stderr)
    if errors and not args.force:
        raise CommandFailed(f"{args.definitions} has {len(errors)} error finding(s); nothing installed "
                            f"(--force installs anyway)")
    if findings and findings[0].code == "compile":
        raise CommandFailed(f"{args.definitions} does not compile; nothing installed")
    with _connect(args) as rt:
        try:
            report = rt.install(args.version, document)
        except (RuntimeError, ValueError, TypeError) as exc:
            raise CommandFailed(str(exc)) from None
        if args.json:
            _print_report(report, out, args, {"actions": report.actions})
        else:
            print(f"installed {report.version} (previous: {report.previous or 'none'})", file=out)
            for action in report.actions:
                print(f"  - {action}", file=out)
    return 0


def cmd_ingest(args: argparse.Namespace, out: TextIO) -> int:
    with _connect(args) as rt:
        try:
            report = rt.ingest_feed(args.feed, source=args.source, from_start=args.from_start, limit=args.limit)
        except OSError as exc:
            raise CommandFailed(f"cannot read {args.feed}: {exc.strerror or exc}") from None
        except (RuntimeError, ValueError, TypeError) as exc:
            raise CommandFailed(str(exc)) from None
        _print_report(report, out, args)
    return 1 if report.failures and args.strict else 0


def cmd_tick(args: argparse.Namespace, out: TextIO) -> int:
    with _connect(args) as rt:
        try:
            report = rt.tick(args.as_of)
        except (RuntimeError, ValueError, TypeError) as exc:
            raise CommandFailed(str(exc)) from None
        _print_report(report, out, args)
    return 0


def _show_entity(entity: dict[str, Any] | None, what: str, out: TextIO, args: argparse.Namespace) -> int:
    if entity is None:
        raise CommandFailed(f"no entity {what}")
    if args.json:
        print(_json(entity), file=out)
    else:
        print(json.dumps(entity, ensure_ascii=False, indent=2, sort_keys=True), file=out)
    return 0


def cmd_get(args: argparse.Namespace, out: TextIO) -> int:
    with _connect(args) as rt:
        return _show_entity(rt.get(args.entity_id), repr(args.entity_id), out, args)


def cmd_find(args: argparse.Namespace, out: TextIO) -> int:
    hints = {}
    for pair in args.hints:
        name, sep, value = pair.partition("=")
        if not sep or not name:
            raise CommandFailed(f"a hint is written FIELD=VALUE, not {pair!r}")
        hints[name] = value
    with _connect(args) as rt:
        try:
            found = rt.find(args.entity_type, **hints)
        except (ValueError, TypeError, RuntimeError) as exc:
            raise CommandFailed(str(exc)) from None
        return _show_entity(found, f"of type {args.entity_type!r} with {', '.join(args.hints)}", out, args)


def cmd_history(args: argparse.Namespace, out: TextIO) -> int:
    with _connect(args) as rt:
        steps = rt.history(args.entity_id, generation=args.generation)
    if not steps:
        raise CommandFailed(f"no history for entity {args.entity_id!r}")
    for step in steps:
        if args.json:
            print(_json(step), file=out)
        else:
            when = step.get("as_of") or step.get("last_event_time") or ""
            reason = step["cause"] + (f" {step['event_id'][:14]}" if step.get("event_id") else "")
            print(f"{step['sequence']:>8}  {when:<32} {step['state']:<16} {reason}", file=out)
    return 0


def cmd_status(args: argparse.Namespace, out: TextIO) -> int:
    with _connect(args) as rt:
        status = rt.status()
    if args.json:
        print(_json(status), file=out)
        return 0
    for key, value in status.items():
        if isinstance(value, dict):
            print(f"{key}:", file=out)
            for inner, item in value.items():
                print(f"  {inner}: {item}", file=out)
        else:
            print(f"{key}: {value}", file=out)
    return 0


def cmd_export(args: argparse.Namespace, out: TextIO) -> int:
    target = open(args.output, "w", encoding="utf-8") if args.output else out
    count = 0
    try:
        with _connect(args) as rt:
            for entity in rt.entities(args.entity_type, args.state):
                target.write(_json(entity) + "\n")
                count += 1
    finally:
        if args.output:
            target.close()
    if args.output:
        print(f"exported {count} entities to {args.output}", file=sys.stderr)
    return 0


# -- registration ----------------------------------------------------------------------
def _common() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    group = common.add_argument_group("database")
    group.add_argument("--db", metavar="URL", default=DEFAULT_DB,
                       help=f"runtime database: sqlite:///path.db or postgresql://user@host/dbname "
                            f"(default: {DEFAULT_DB}, in the current folder)")
    group.add_argument("--workers", type=int, default=1, metavar="N",
                       help="worker threads of the core (default 1; 0: one per processor)")
    shown = common.add_mutually_exclusive_group()
    shown.add_argument("--progress", dest="progress", action="store_true", default=None,
                       help="always draw progress bars on standard error")
    shown.add_argument("--no-progress", dest="progress", action="store_false",
                       help="never draw progress bars (default: only on a terminal)")
    common.add_argument("--json", action="store_true", help="print JSON instead of text")
    return common


def add_commands(sub: Any) -> None:
    """Register the database commands on the command line's subparsers."""
    common = _common()

    cluster = _cluster()

    def command(name: str, help_text: str, description: str, run: Any) -> argparse.ArgumentParser:
        parser: argparse.ArgumentParser = sub.add_parser(name, help=help_text, description=description,
                                                         parents=[common])
        if cluster is not None:
            cluster.add_arguments(parser)              # --partitions, --ray-address
        parser.set_defaults(run=_guarded(run))
        return parser

    p = command("install", "install a definitions version into a database",
                "Check DEFINITIONS (as 'tavelin check' does; findings go to standard error), then compile, "
                "store and activate it as VERSION, migrating the stored data as its digests require "
                "(re-normalize, forget identities, rebuild), in one transaction.", cmd_install)
    p.add_argument("version", metavar="VERSION", help="the version name, e.g. v2")
    p.add_argument("definitions", metavar="DEFINITIONS.json", help="the document ('-' reads standard input)")
    p.add_argument("--force", action="store_true", help="install even when the check finds errors")

    p = command("ingest", "ingest a JSON Lines feed",
                "Ingest FEED from its checkpoint on (a later run resumes where this one stopped), in "
                "transactions of the runtime's batch size, with a progress bar on a terminal. Each line is "
                "an envelope {\"source\": ..., \"event\": ...}, or with --source a raw event of that source.",
                cmd_ingest)
    p.add_argument("feed", metavar="FEED.jsonl", help="the feed file")
    p.add_argument("--source", help="every line is a raw event of this source")
    p.add_argument("--from-start", action="store_true", help="read the whole file again (duplicates are dropped)")
    p.add_argument("--limit", type=int, metavar="N", help="stop after N lines")
    p.add_argument("--strict", action="store_true", help="exit 1 when an entity failed")

    p = command("tick", "fire time rules", "Fire the time rules of every entity as of AS_OF and store the changes.",
                cmd_tick)
    p.add_argument("as_of", nargs="?", metavar="AS_OF", help="an RFC 3339 instant (default: now)")

    p = command("get", "show an entity by id", "Print the stored entity ENTITY_ID as JSON.", cmd_get)
    p.add_argument("entity_id", metavar="ENTITY_ID")

    p = command("find", "find an entity by identity hints",
                "Print the entity of TYPE that one of the hints names, e.g. 'find customer email=ann@example.com'. "
                "Hint values are normalized as the definitions' identity normalizers say.", cmd_find)
    p.add_argument("entity_type", metavar="TYPE")
    p.add_argument("hints", nargs="+", metavar="FIELD=VALUE")

    p = command("history", "show an entity's history",
                "Print every stored snapshot of ENTITY_ID, oldest first: sequence, time, state, cause.", cmd_history)
    p.add_argument("entity_id", metavar="ENTITY_ID")
    p.add_argument("--generation", type=int, metavar="N", help="a build generation (default: the current one)")

    command("status", "what a database holds",
            "Print the database (password masked), the active version and its digests, the last tick, and "
            "the counts of ledger events, rejects, identities, entities, history rows and failures.", cmd_status)

    p = command("export", "export entities as JSON lines",
                "Write the stored entities, ordered by id, one JSON object per line.", cmd_export)
    p.add_argument("--type", dest="entity_type", metavar="TYPE", help="only entities of this type")
    p.add_argument("--state", metavar="STATE", help="only entities in this state")
    p.add_argument("-o", "--output", metavar="FILE", help="write to FILE instead of standard output")

    if cluster is not None:
        cluster.add_commands(sub)                      # repartition


def _guarded(run: Any) -> Any:
    def call(args: argparse.Namespace, out: TextIO) -> int:
        try:
            return int(run(args, out))
        except CommandFailed as exc:
            print(f"tavelin {args.command}: {exc}", file=sys.stderr)
            return 1
    return call


__all__ = ["DEFAULT_DB", "add_commands"]
