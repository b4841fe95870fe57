"""Database time of each dashboard page over a large runtime database (SQLite).

Fills a runtime database (the runtime's own schema, created by
``tavelin.runtime.storage.open_storage``) straight with ``executemany``:
1,000,000 entities by default (70% orders in seven states, 30% customers), one
identity each, two history rows each, one ledger event each, an order-to-customer
relationship per order and 50,000 rejects. Then reads every page's data through
the dashboard's own queries on a read-only connection, first pages and pages
deep into each list, and prints for each the median and worst database time
over the repetitions together with SQLite's query plan of every statement it
ran (each one should SEARCH or SCAN an index, never sort a whole table).

    python bench/dashboard.py                       # 1,000,000 entities, about two minutes
    python bench/dashboard.py --entities 100000     # quicker
    python bench/dashboard.py --db /tmp/big.db --keep   # keep the database to look at it

The indexes that the dashboard's filters need beyond the runtime's schema are
created here (``EXTRA_INDEXES``) and reported; without them the filtered
pages scan.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import random
import shutil
import statistics
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tavelin.dashboard import queries  # noqa: E402
from tavelin.dashboard.database import ReadOnlyDatabase, Reader  # noqa: E402

ORDER_STATES = ["placed", "paid", "shipped", "lost", "delivered", "cancelled", "returned"]
ORDER_WEIGHTS = [5, 3, 4, 1, 70, 12, 5]
SOURCES = {"webshop": ["order_placed", "order_paid", "order_cancelled", "order_returned"],
           "warehouse": ["shipment_dispatched", "shipment_delivered"]}
START = datetime(2024, 1, 1, tzinfo=timezone.utc)

EXTRA_INDEXES = [
    "CREATE INDEX IF NOT EXISTS ledger_by_source_time ON ledger (source, timestamp, sequence)",
    "CREATE INDEX IF NOT EXISTS ledger_by_type_time ON ledger (event_type, timestamp, sequence)",
    "CREATE INDEX IF NOT EXISTS entities_by_state_age ON entities (entity_type, state, state_entered_time)",
]

CHUNK = 50_000


def instant(seconds: float) -> str:
    return (START + timedelta(seconds=seconds)).isoformat()


def definitions() -> dict[str, Any]:
    document = json.loads((ROOT / "examples" / "shopflow" / "definitions" / "shop_v3.json").read_text())
    return dict(document)


def fill(path: Path, entities: int, seed: int = 7) -> dict[str, Any]:
    """The big database; returns a few keys (ids, hints) to look up afterwards."""
    import sqlite3

    from tavelin.runtime.storage import open_storage

    open_storage(f"sqlite:///{path}").close()          # the runtime's schema
    rng = random.Random(seed)
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=OFF")       # a bulk fill of a scratch database: no journal
    db.execute("PRAGMA synchronous=OFF")
    db.execute("BEGIN")
    document = definitions()
    db.execute("INSERT INTO versions VALUES (?, ?, ?, ?, ?, ?)",
               ("v3", json.dumps(document), "d" * 64, "s" * 64, "i" * 64, instant(0)))
    for key, value in (("active_version", "v3"), ("generation", "1"), ("last_tick", instant(365 * 86400))):
        db.execute("INSERT OR REPLACE INTO meta VALUES (?, ?)", (key, value))
    db.execute("INSERT OR REPLACE INTO checkpoints VALUES ('applied', ?, ?)", (str(entities), instant(0)))

    customers = max(1, entities * 3 // 10)
    orders = entities - customers
    customer_ids = [f"customer-{hashlib.sha1(f'c{i}'.encode()).hexdigest()[:12]}" for i in range(customers)]
    keys: dict[str, Any] = {"customer": customer_ids[customers // 2]}
    sequence = 0

    def rows_of(kind: str, count: int) -> Iterator[tuple[list[tuple[Any, ...]], ...]]:
        nonlocal sequence
        batch: tuple[list[tuple[Any, ...]], ...] = ([], [], [], [], [])
        for i in range(count):
            if kind == "customer":
                entity_id, hint = customer_ids[i], f"person{i}@example.com"
                state = "active" if rng.random() < 0.6 else "dormant"
                props = {"email": hint, "orders": rng.randrange(1, 9), "spent": round(rng.random() * 500, 2)}
            else:
                entity_id = f"order-{hashlib.sha1(f'o{i}'.encode()).hexdigest()[:12]}"
                hint = f"O-{i:08d}"
                state = rng.choices(ORDER_STATES, ORDER_WEIGHTS)[0]
                props = {"order_id": hint, "amount": round(rng.random() * 300, 2), "paid": 0.0, "channel": "web"}
                if i == orders // 2:
                    keys["order"], keys["order_hint"] = entity_id, hint
            created = rng.random() * 360 * 86400
            entered = created + rng.random() * 5 * 86400
            props_text = json.dumps(props, separators=(",", ":"))
            batch[0].append((entity_id, kind, state, props_text, instant(entered), instant(entered), instant(created),
                             sequence))
            batch[1].append((kind, hint, entity_id))
            for step, (moment, step_state) in enumerate(((created, ORDER_STATES[0] if kind == "order" else "active"),
                                                          (entered, state))):
                event_id = f"e_{hashlib.sha1(f'{entity_id}/{step}'.encode()).hexdigest()}"
                batch[2].append((1, "v3", entity_id, kind, step_state, props_text, "[]", instant(moment),
                                 instant(moment), instant(created), "event", event_id, None))
                if step == 0:
                    sequence += 1
                    source = "webshop" if kind == "customer" or rng.random() < 0.7 else "warehouse"
                    event_type = rng.choice(SOURCES[source])
                    body = {"data": props, "event_id": event_id, "event_type": event_type,
                            "raw": {"type": event_type, "at": instant(moment), "ref": hint},
                            "resolution_hints": {kind: {"id": hint}}, "source": source,
                            "timestamp": instant(moment)}
                    batch[3].append((sequence, event_id, source, event_type, instant(moment),
                                     json.dumps(body, separators=(",", ":"))))
            if kind == "order":
                batch[4].append((entity_id, "placed_by", customer_ids[rng.randrange(customers)], "{}", None))
            if len(batch[0]) >= CHUNK:
                yield batch
                batch = ([], [], [], [], [])
        yield batch

    for kind, count in (("customer", customers), ("order", orders)):
        for entity_rows, identity_rows, history_rows, ledger_rows, links in rows_of(kind, count):
            db.executemany("INSERT INTO entities VALUES (?, ?, ?, ?, ?, ?, ?, ?)", entity_rows)
            db.executemany("INSERT INTO identities VALUES (?, ?, ?)", identity_rows)
            db.executemany("INSERT INTO history (generation, version, entity_id, entity_type, state, properties,"
                           " relationships, last_event_time, state_entered_time, created_time, cause, event_id,"
                           " as_of) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", history_rows)
            db.executemany("INSERT INTO ledger VALUES (?, ?, ?, ?, ?, ?)", ledger_rows)
            db.executemany("INSERT OR IGNORE INTO relationships VALUES (?, ?, ?, ?, ?)", links)
    rejects = [("webshop" if i % 3 else "warehouse", json.dumps({"type": "order.placed", "at": "soon", "n": i}),
                "Failed to parse timestamp 'soon'", "order_placed" if i % 2 else None, "at", i, "batch-1",
                instant(i * 60)) for i in range(50_000)]
    db.executemany("INSERT INTO rejects (source, raw, reason, handler, field, position, batch, created_at)"
                   " VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rejects)
    for statement in EXTRA_INDEXES:
        db.execute(statement)
    db.execute("COMMIT")
    db.execute("ANALYZE")
    db.execute("PRAGMA journal_mode=WAL")       # as the runtime keeps it
    db.close()
    keys["mid_time"] = instant(180 * 86400)
    return keys


class TracingReader(Reader):
    """A Reader that records each statement with its time."""

    def __init__(self, reader: Reader, log: list[tuple[str, tuple[Any, ...], float]]) -> None:
        super().__init__(reader._connection, reader.backend)
        self.log = log

    def all(self, sql: str, params: Any = ()) -> list[tuple[Any, ...]]:
        began = time.perf_counter()
        rows = super().all(sql, params)
        self.log.append((sql, tuple(params), time.perf_counter() - began))
        return rows

    def one(self, sql: str, params: Any = ()) -> tuple[Any, ...] | None:
        began = time.perf_counter()
        row = super().one(sql, params)
        self.log.append((sql, tuple(params), time.perf_counter() - began))
        return row


@contextmanager
def traced(database: ReadOnlyDatabase) -> Iterator[tuple[TracingReader, list[tuple[str, tuple[Any, ...], float]]]]:
    log: list[tuple[str, tuple[Any, ...], float]] = []
    with database.read() as reader:
        yield TracingReader(reader, log), log


def cursor_at(database: ReadOnlyDatabase, page: Callable[[Reader, str | None], Any], hops: int) -> str | None:
    """A cursor deep into a list: follow 'after' a few pages with a big page size."""
    after = None
    with database.read() as reader:
        for _ in range(hops):
            result = page(reader, after)
            if result.after is None:
                break
            after = result.after
    return after


def measure(database: ReadOnlyDatabase, name: str, work: Callable[[Reader], Any], repeat: int,
            plans: dict[str, list[str]]) -> tuple[float, float, int]:
    times = []
    statements = 0
    for _ in range(repeat):
        with traced(database) as (reader, log):
            work(reader)
        times.append(sum(t for _, _, t in log))
        statements = len(log)
    with traced(database) as (reader, log):
        work(reader)
        for sql, params, _ in log:
            if sql not in plans:
                plans[sql] = [" ".join(str(c) for c in row[3:]) for row in
                              reader._connection.execute("EXPLAIN QUERY PLAN " + sql, params).fetchall()]
    return statistics.median(times), max(times), statements


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--entities", type=int, default=1_000_000)
    parser.add_argument("--db", type=Path, help="database file (default: a temporary one)")
    parser.add_argument("--keep", action="store_true", help="keep the database file")
    parser.add_argument("--repeat", type=int, default=25)
    args = parser.parse_args()

    folder = None if args.db else Path(tempfile.mkdtemp(prefix="tavelin-dashboard-bench-"))
    path = args.db or folder / "big.db"   # type: ignore[operator]
    keys_file = path.with_name(path.name + ".keys.json")
    began = time.perf_counter()
    if path.exists() and keys_file.exists():
        print(f"using the existing database {path}")
        keys = json.loads(keys_file.read_text())
    else:
        print(f"filling {path} with {args.entities:,} entities ...", flush=True)
        keys = fill(path, args.entities)
        keys_file.write_text(json.dumps(keys))
        print(f"  filled in {time.perf_counter() - began:.1f}s, {path.stat().st_size / 1e6:,.0f} MB")
    database = ReadOnlyDatabase(f"sqlite:///{path}")
    limit = 50

    deep_entities = cursor_at(database, lambda r, a: queries.entity_page(r, None, None, 500, a), 600)
    deep_orders = cursor_at(database, lambda r, a: queries.entity_page(r, "order", None, 500, a), 500)
    deep_delivered = cursor_at(database, lambda r, a: queries.entity_page(r, "order", "delivered", 500, a), 400)
    deep_ledger = cursor_at(database, lambda r, a: queries.ledger_page(
        r, source=None, event_type=None, since=None, until=None, limit=500, after=a), 600)
    deep_rejects = cursor_at(database, lambda r, a: queries.reject_page(
        r, source=None, event_type=None, since=None, until=None, limit=500, after=a), 50)
    pairs = [("order", keys["order_hint"]), ("customer", keys["order_hint"])]

    def ledger(**filters: Any) -> Callable[[Reader], Any]:
        base = {"source": None, "event_type": None, "since": None, "until": None, "limit": limit}
        return lambda r: queries.ledger_page(r, **{**base, **filters})

    def rejects(**filters: Any) -> Callable[[Reader], Any]:
        base = {"source": None, "event_type": None, "since": None, "until": None, "limit": limit}
        return lambda r: queries.reject_page(r, **{**base, **filters})

    pages: list[tuple[str, Callable[[Reader], Any]]] = [
        ("/  (overview: counts and oldest per state)", queries.overview),
        ("/entities  first page", lambda r: queries.entity_page(r, None, None, limit)),
        ("/entities  deep page", lambda r: queries.entity_page(r, None, None, limit, deep_entities)),
        ("/entities?type=order  deep page", lambda r: queries.entity_page(r, "order", None, limit, deep_orders)),
        ("/entities?type=order&state=delivered  deep page",
         lambda r: queries.entity_page(r, "order", "delivered", limit, deep_delivered)),
        ("/entities?type=order&state=lost  previous page",
         lambda r: queries.entity_page(r, "order", "lost", limit, before=deep_delivered)),
        ("/entities?q=HINT  (identity lookup)",
         lambda r: queries.search_entities(r, keys["order_hint"], pairs)),
        ("/entities/{order}  (state, links, timeline)", lambda r: queries.entity_detail(r, keys["order"])),
        ("/entities/{customer}  (with orders linking to it)", lambda r: queries.entity_detail(r, keys["customer"])),
        ("/ledger  first page", ledger()),
        ("/ledger  deep page", ledger(after=deep_ledger)),
        ("/ledger?source=warehouse", ledger(source="warehouse")),
        ("/ledger?event_type=order_paid&until=MID", ledger(event_type="order_paid", until=keys["mid_time"])),
        ("/ledger?since=MID&until=MID+1d", ledger(since=keys["mid_time"],
                                                   until=instant(181 * 86400))),
        ("/rejects  first page", rejects()),
        ("/rejects  deep page", rejects(after=deep_rejects)),
        ("/rejects?source=warehouse", rejects(source="warehouse")),
        ("/status  (counts of every table)", queries.status),
    ]
    plans: dict[str, list[str]] = {}
    print(f"\ndatabase time per page ({args.repeat} runs each; page size {limit}):")
    print(f"  {'page':<52} {'median ms':>10} {'worst ms':>10} {'statements':>11}")
    for name, work in pages:
        median, worst, statements = measure(database, name, work, args.repeat, plans)
        print(f"  {name:<52} {median * 1e3:>10.2f} {worst * 1e3:>10.2f} {statements:>11}")
    print("\nquery plans:")
    for sql, plan in plans.items():
        print(f"  {sql}")
        for line in plan:
            print(f"      {line}")
    print("\nindexes created beyond the runtime's schema:")
    for statement in EXTRA_INDEXES:
        print(f"  {statement}")
    database.close()
    if folder is not None:
        if args.keep:
            print(f"\nkept {path}")
        else:
            shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
