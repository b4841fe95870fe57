"""Command line of shopflow.

    python -m examples.shopflow [--db FILE] [--workers N] COMMAND ...

Commands: define, ingest, tick, rebuild, summary, show, sample, demo.
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any

PACKAGE_DIR = Path(__file__).resolve().parent
DEFINITIONS_DIR = PACKAGE_DIR / "definitions"
SAMPLE_FEED = PACKAGE_DIR.parent / "data" / "shop_events.jsonl"


def _app(args: argparse.Namespace) -> Any:
    from examples.shopflow.app import Shopflow   # imports tavelin only when a command needs it

    return Shopflow(args.db, workers=args.workers, batch_size=args.batch_size, progress=args.progress)


def _print_migration(migration: Any) -> None:
    print(f"definitions '{migration.version}' active"
          + (f" (was '{migration.previous}')" if migration.previous else ""))
    if migration.changed:
        print("  changed digests: " + ", ".join(migration.changed))
    for action in migration.actions:
        print("  - " + action)


def _print_ingest(report: Any, seconds: float) -> None:
    resumed = f" (resumed at byte {report.resumed_at})" if report.resumed_at else ""
    print(f"ingested {report.lines} lines in {report.batches} batches{resumed}, {seconds:.2f}s")
    print(f"  new events {report.accepted}, repeated events {report.duplicates}, rejected {report.rejected}")
    print(f"  entity changes {report.snapshots}, entities that failed {len(report.failures)}")
    if report.late:
        print(f"  entities replayed for late events {report.late}")


def print_summary(summary: dict[str, Any]) -> None:
    print(f"database    {summary['database']}")
    if summary["version"] is None:
        print("definitions none installed")
        return
    hashes = summary["hashes"]
    print(f"definitions {summary['version']}  (definition {hashes['definition_hash'][:10]}, "
          f"source {hashes['source_hash'][:10]}, identity {hashes['identity_hash'][:10]})")
    ledger = summary["ledger"]
    print(f"ledger      {sum(ledger.values())} events: "
          + ", ".join(f"{source} {count}" for source, count in ledger.items()))
    rejects = summary["rejects"]
    print(f"rejects     {sum(rejects.values())}")
    for error, count in list(rejects.items())[:5]:
        print(f"  {count:5d}  {error[:100]}")
    print(f"identities  {summary['identities']}   relationships {summary['relationships']}   "
          f"history rows {summary['history']}   failed entities {summary['failures']}")
    if summary["last_tick"]:
        print(f"last tick   {summary['last_tick']}")
    print(f"entities    {summary['stored_entities']} stored, {summary['entities_in_memory']} in memory")
    by_type: dict[str, list[tuple[str, int]]] = {}
    for entity_type, state, count in summary["entities"]:
        by_type.setdefault(entity_type, []).append((state, count))
    for entity_type, states in by_type.items():
        total = sum(count for _, count in states)
        print(f"  {entity_type:<12} {total:6d}")
        for state, count in states:
            bar = "#" * max(1, round(30 * count / total)) if count else ""
            print(f"    {state:<12} {count:6d}  {bar}")


def _print_entity(entity: dict[str, Any]) -> None:
    print(f"{entity['entity_id']}  {entity['entity_type']}  state {entity['state']}")
    for key in sorted(entity["properties"]):
        print(f"  {key:<15} {json.dumps(entity['properties'][key], ensure_ascii=False)}")
    for link in entity["relationships"]:
        print(f"  -> {link['relationship_type']} {link['target_entity_id']}")
    print("history:")
    for step in entity["history"]:
        cause = step["cause"] if step["as_of"] is None else f"{step['cause']} as of {step['as_of']}"
        print(f"  {step['last_event_time'] or '-':<26} {step['state']:<10} ({cause})")


# -- commands -------------------------------------------------------------------
def cmd_define(args: argparse.Namespace) -> int:
    path = Path(args.file)
    document = json.loads(path.read_text(encoding="utf-8"))
    with _app(args) as app:
        started = time.monotonic()
        migration = app.install(document, args.version or path.stem)
        _print_migration(migration)
        print(f"  ({time.monotonic() - started:.2f}s)")
    return 0


def cmd_ingest(args: argparse.Namespace) -> int:
    with _app(args) as app:
        started = time.monotonic()
        report = app.ingest(args.file, limit=args.limit, from_start=args.from_start)
        _print_ingest(report, time.monotonic() - started)
    return 0


def cmd_tick(args: argparse.Namespace) -> int:
    with _app(args) as app:
        changed = app.tick(args.as_of)
        print(f"tick as of {args.as_of}: {changed} entities changed")
    return 0


def cmd_rebuild(args: argparse.Namespace) -> int:
    with _app(args) as app:
        started = time.monotonic()
        events, snapshots = app.rebuild(reset_identity=args.reset_identity)
        print(f"rebuilt from {events} ledger events: {snapshots} entity changes, "
              f"{app.core.entity_count()} entities ({time.monotonic() - started:.2f}s)")
    return 0


def cmd_summary(args: argparse.Namespace) -> int:
    with _app(args) as app:
        print_summary(app.summary())
    return 0


def cmd_show(args: argparse.Namespace) -> int:
    with _app(args) as app:
        entity = app.entity(args.entity_id)
        if entity is None:
            print(f"no entity '{args.entity_id}'", file=sys.stderr)
            return 1
        _print_entity(entity)
    return 0


def cmd_sample(args: argparse.Namespace) -> int:
    from examples.shopflow import sample

    count = sample.write(Path(args.out), seed=args.seed)
    print(f"wrote {count} events to {args.out}")
    return 0


def cmd_demo(args: argparse.Namespace) -> int:
    """Everything end to end on the sample feed, in a temporary database."""
    from examples.shopflow.app import Shopflow

    feed = Path(args.feed)
    with tempfile.TemporaryDirectory(prefix="shopflow-") as tmp:
        db = Path(args.keep) if args.keep else Path(tmp) / "shop.db"
        if db.exists():
            db.unlink()

        def open_app() -> Shopflow:
            return Shopflow(db, workers=args.workers, batch_size=args.batch_size, progress=args.progress)

        def step(title: str) -> None:
            print(f"\n== {title}")

        def definitions(name: str) -> dict[str, Any]:
            loaded: dict[str, Any] = json.loads((DEFINITIONS_DIR / f"{name}.json").read_text(encoding="utf-8"))
            return loaded

        total_lines = sum(1 for _ in feed.open(encoding="utf-8"))
        print(f"shopflow demo: {total_lines} raw events from {feed.name}, database {db}")

        step("1. install definitions shop_v1")
        with open_app() as app:
            _print_migration(app.install(definitions("shop_v1"), "shop_v1"))
            step("2. ingest the first 60% of the feed, then stop")
            started = time.monotonic()
            _print_ingest(app.ingest(feed, limit=total_lines * 6 // 10), time.monotonic() - started)

        step("3. restart: a new process restores entities and identity cache from the database")
        with open_app() as app:
            print(f"restored {app.restored_entities} entities and {app.restored_identities} identity entries")
            started = time.monotonic()
            _print_ingest(app.ingest(feed), time.monotonic() - started)

            step("4. the feed delivered again from the start: every event is already stored")
            started = time.monotonic()
            _print_ingest(app.ingest(feed, from_start=True), time.monotonic() - started)

            step("5. tick as of 2024-07-10T00:00:00Z: time rules fire (unpaid orders, lost parcels, dormant customers)")
            print(f"{app.tick('2024-07-10T00:00:00Z')} entities changed")
            print()
            print_summary(app.summary())
            sample_order = app.store.grouped(
                "SELECT h.entity_id FROM history h JOIN relationships r ON r.entity_id = h.entity_id"
                " WHERE h.entity_type = 'order' GROUP BY h.entity_id HAVING COUNT(*) >= 4"
                " ORDER BY h.entity_id LIMIT 1")
            if sample_order:
                step("6. one order's story")
                entity = app.entity(sample_order[0][0])
                assert entity is not None
                _print_entity(entity)

            step("7. definitions shop_v2: new mapping and event kind (source digest), new state (definition digest)")
            _print_migration(app.install(definitions("shop_v2"), "shop_v2"))

            step("8. definitions shop_v3: e-mail addresses lose their +tags in mappings and identity rules (identity digest)")
            _print_migration(app.install(definitions("shop_v3"), "shop_v3"))
            print()
            print_summary(app.summary())
    return 0


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m examples.shopflow",
                                     description="Order tracking on the tavelin runtime (SQLite file or PostgreSQL URL).")
    parser.add_argument("--db", default="shopflow.db",
                        help="SQLite database file or database URL (default: shopflow.db)")
    parser.add_argument("--workers", type=int, default=2, help="worker threads of the core (0: one per processor)")
    parser.add_argument("--batch-size", type=int, default=500, help="raw events per batch (default: 500)")
    bar = parser.add_mutually_exclusive_group()
    bar.add_argument("--progress", dest="progress", action="store_true", default=None,
                     help="always draw progress bars on standard error")
    bar.add_argument("--no-progress", dest="progress", action="store_false",
                     help="never draw progress bars (default: only on a terminal)")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = commands.add_parser("define", help="install a definitions document and migrate stored data as needed")
    p.add_argument("file", help="definitions document (JSON)")
    p.add_argument("--version", help="version name (default: the file name without extension)")
    p.set_defaults(run=cmd_define)

    p = commands.add_parser("ingest", help="ingest a JSON Lines feed from its checkpoint on")
    p.add_argument("file", help='feed file, one {"source": ..., "event": ...} per line')
    p.add_argument("--limit", type=int, help="stop after this many lines")
    p.add_argument("--from-start", action="store_true", help="ignore the checkpoint and read the whole file")
    p.set_defaults(run=cmd_ingest)

    p = commands.add_parser("tick", help="fire time rules as of an instant")
    p.add_argument("as_of", help="RFC 3339 instant, e.g. 2024-07-01T00:00:00Z")
    p.set_defaults(run=cmd_tick)

    p = commands.add_parser("rebuild", help="replay the ledger into fresh entity state")
    p.add_argument("--reset-identity", action="store_true", help="also forget every resolved identity")
    p.set_defaults(run=cmd_rebuild)

    p = commands.add_parser("summary", help="entities per type and state, ledger and reject counts")
    p.set_defaults(run=cmd_summary)

    p = commands.add_parser("show", help="one entity with its relationships and history")
    p.add_argument("entity_id")
    p.set_defaults(run=cmd_show)

    p = commands.add_parser("sample", help="write the deterministic sample feed")
    p.add_argument("--out", default=str(SAMPLE_FEED))
    p.add_argument("--seed", type=int, default=20240101)
    p.set_defaults(run=cmd_sample)

    p = commands.add_parser("demo", help="run everything end to end on the sample feed in a temporary database")
    p.add_argument("--feed", default=str(SAMPLE_FEED), help="feed file (default: the sample)")
    p.add_argument("--keep", help="database file to keep instead of a temporary one")
    p.set_defaults(run=cmd_demo)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        code: int = args.run(args)
        return code
    except (RuntimeError, ValueError, KeyError, OSError) as exc:
        print(f"shopflow: {exc}", file=sys.stderr)
        return 1
