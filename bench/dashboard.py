"""Database time of each dashboard page over a large runtime database (SQLite or PostgreSQL).

Fills a runtime database (the runtime's own schema, created by
``tavelin.runtime.storage.open_storage``) straight with bulk inserts
(``executemany`` on SQLite, ``COPY`` on PostgreSQL): 1,000,000 entities by
default (70% orders in seven states, 30% customers), one identity each, two
history rows each, one ledger event each, an order-to-customer relationship
per order and 50,000 rejects. Then reads every page's data through the
dashboard's own queries on a read-only connection, first pages and pages deep
into each list, and prints for each the median and worst database time over
the repetitions together with the query plan of every statement it ran (each
should search an index, never sort or scan a whole table, except the counts
of the overview and status pages, which the dashboard takes at most once per
10 seconds).

    python bench/dashboard.py                          # SQLite, 1,000,000 entities, a few minutes
    python bench/dashboard.py --entities 100000        # quicker
    python bench/dashboard.py --db /tmp/big.db --keep  # keep the database (a later run reuses it)
    python bench/dashboard.py --postgres               # a throwaway PostgreSQL server (Debian's binaries)

The indexes that the ledger's source and event type filters need beyond the
runtime's schema are created here (``EXTRA_INDEXES``) and listed in the output;
without them a filter that matches few events walks the whole ledger.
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
from collections.abc import Callable, Iterator, Sequence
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
CHUNK = 50_000
REJECTS = 50_000

EXTRA_INDEXES = [
    "CREATE INDEX IF NOT EXISTS ledger_by_source_time ON ledger (source, timestamp, sequence)",
    "CREATE INDEX IF NOT EXISTS ledger_by_type_time ON ledger (event_type, timestamp, sequence)",
]

COLUMNS = {
    "entities": ("entity_id", "entity_type", "state", "properties", "last_event_time", "state_entered_time",
                 "created_time", "updated_sequence"),
    "identities": ("entity_type", "hint", "entity_id"),
    "history": ("generation", "version", "entity_id", "entity_type", "state", "properties", "relationships",
                "last_event_time", "state_entered_time", "created_time", "cause", "event_id", "as_of"),
    "ledger": ("sequence", "event_id", "source", "event_type", "timestamp", "body"),
    "routes": ("entity_id", "sequence", "entity_type"),
    "relationships": ("entity_id", "relationship_type", "target_entity_id", "properties", "event_id"),
    "rejects": ("source", "raw", "reason", "handler", "field", "position", "batch", "created_at", "digest"),
    "versions": ("version", "document", "definition_hash", "source_hash", "identity_hash", "installed_at"),
    "meta": ("key", "value"),
    "checkpoints": ("name", "position", "updated_at"),
}


def instant(seconds: float) -> str:
    return (START + timedelta(seconds=seconds)).isoformat()


def text(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"))


def generate(entities: int, keys: dict[str, Any], seed: int = 7) -> Iterator[tuple[str, list[tuple[Any, ...]]]]:
    """(table, rows) batches of the big database; fills ``keys`` with ids and hints to look up."""
    rng = random.Random(seed)
    document = json.loads((ROOT / "examples" / "shopflow" / "definitions" / "shop_v3.json").read_text())
    yield "versions", [("v3", text(document), "d" * 64, "s" * 64, "i" * 64, instant(0))]
    yield "meta", [("active_version", "v3"), ("generation", "1"), ("last_tick", instant(365 * 86400))]
    yield "checkpoints", [("applied", str(entities), instant(0))]
    customers = max(1, entities * 3 // 10)
    orders = entities - customers
    customer_ids = [f"customer-{hashlib.sha1(f'c{i}'.encode()).hexdigest()[:12]}" for i in range(customers)]
    keys["customer"] = customer_ids[customers // 2]
    sequence = 0
    batch: dict[str, list[tuple[Any, ...]]] = {t: [] for t in ("entities", "identities", "history", "ledger",
                                                               "routes", "relationships")}
    for kind, count in (("customer", customers), ("order", orders)):
        for i in range(count):
            if kind == "customer":
                entity_id, hint = customer_ids[i], f"person{i}@example.com"
                state = "active" if rng.random() < 0.6 else "dormant"
                props: dict[str, Any] = {"email": hint, "orders": rng.randrange(1, 9),
                                         "spent": round(rng.random() * 500, 2)}
            else:
                entity_id = f"order-{hashlib.sha1(f'o{i}'.encode()).hexdigest()[:12]}"
                hint = f"O-{i:08d}"
                state = rng.choices(ORDER_STATES, ORDER_WEIGHTS)[0]
                props = {"order_id": hint, "amount": round(rng.random() * 300, 2), "paid": 0.0, "channel": "web"}
                if i == orders // 2:
                    keys["order"], keys["order_hint"] = entity_id, hint
            created = rng.random() * 360 * 86400
            entered = created + rng.random() * 5 * 86400
            props_text = text(props)
            batch["entities"].append((entity_id, kind, state, props_text, instant(entered), instant(entered),
                                      instant(created), sequence))
            batch["identities"].append((kind, hint, entity_id))
            first_state = "placed" if kind == "order" else "active"
            for step, (moment, step_state) in enumerate(((created, first_state), (entered, state))):
                event_id = f"e_{hashlib.sha1(f'{entity_id}/{step}'.encode()).hexdigest()}"
                batch["history"].append((1, "v3", entity_id, kind, step_state, props_text, "[]", instant(moment),
                                         instant(moment), instant(created), "event", event_id, None))
                sequence += 1
                source = "webshop" if kind == "customer" or rng.random() < 0.7 else "warehouse"
                event_type = rng.choice(SOURCES[source])
                body = {"data": props, "event_id": event_id, "event_type": event_type,
                        "raw": {"type": event_type, "at": instant(moment), "ref": hint},
                        "resolution_hints": {kind: {"id": hint}}, "source": source, "timestamp": instant(moment)}
                batch["ledger"].append((sequence, event_id, source, event_type, instant(moment), text(body)))
                batch["routes"].append((entity_id, sequence, kind))
            if kind == "order":
                batch["relationships"].append((entity_id, "placed_by", customer_ids[rng.randrange(customers)],
                                               "{}", None))
            if len(batch["entities"]) >= CHUNK:
                yield from batch.items()
                batch = {t: [] for t in batch}
    yield from batch.items()
    yield "rejects", [("webshop" if i % 3 else "warehouse", text({"type": "order.placed", "at": "soon", "n": i}),
                       "Failed to parse timestamp 'soon'", "order_placed" if i % 2 else None, "at", i, "batch-1",
                       instant(i * 60), f"d{i}") for i in range(REJECTS)]
    keys["mid_time"] = instant(180 * 86400)
    keys["next_day"] = instant(181 * 86400)


class SQLiteFill:
    def __init__(self, url: str) -> None:
        import sqlite3

        from tavelin.dashboard.database import sqlite_path

        self.db = sqlite3.connect(sqlite_path(url), isolation_level=None)
        self.db.execute("PRAGMA journal_mode=OFF")       # a bulk fill of a scratch database: no journal
        self.db.execute("PRAGMA synchronous=OFF")
        self.db.execute("BEGIN")

    def put(self, table: str, rows: Sequence[tuple[Any, ...]]) -> None:
        columns = COLUMNS[table]
        self.db.executemany(f"INSERT OR REPLACE INTO {table} ({', '.join(columns)})"
                            f" VALUES ({', '.join('?' for _ in columns)})", rows)

    def finish(self) -> None:
        for statement in EXTRA_INDEXES:
            self.db.execute(statement)
        self.db.execute("COMMIT")
        self.db.execute("ANALYZE")
        self.db.execute("PRAGMA journal_mode=WAL")       # as the runtime keeps it
        self.db.close()


class PostgresFill:
    def __init__(self, url: str) -> None:
        import psycopg

        self.db = psycopg.connect(url, autocommit=True)

    def put(self, table: str, rows: Sequence[tuple[Any, ...]]) -> None:
        with self.db.cursor() as cursor:
            with cursor.copy(f"COPY {table} ({', '.join(COLUMNS[table])}) FROM STDIN") as copy:
                for row in rows:
                    copy.write_row(row)

    def finish(self) -> None:
        for statement in EXTRA_INDEXES:
            self.db.execute(statement)
        self.db.execute("VACUUM ANALYZE")                  # index-only scans need the visibility map
        self.db.close()


def fill(url: str, entities: int) -> dict[str, Any]:
    from tavelin.runtime.storage import open_storage

    open_storage(url).close()                              # the runtime's schema
    writer = SQLiteFill(url) if url.startswith("sqlite:") else PostgresFill(url)
    keys: dict[str, Any] = {}
    for table, rows in generate(entities, keys):
        if rows:
            writer.put(table, rows)
    writer.finish()
    return keys


class TracingReader(Reader):
    """A Reader that records each statement with its parameters and time."""

    def __init__(self, reader: Reader, log: list[tuple[str, tuple[Any, ...], float]]) -> None:
        super().__init__(reader._connection, reader.backend)
        self.log = log

    def all(self, sql: str, params: Sequence[Any] = ()) -> list[tuple[Any, ...]]:
        began = time.perf_counter()
        rows = super().all(sql, params)
        self.log.append((sql, tuple(params), time.perf_counter() - began))
        return rows

    def one(self, sql: str, params: Sequence[Any] = ()) -> tuple[Any, ...] | None:
        began = time.perf_counter()
        row = super().one(sql, params)
        self.log.append((sql, tuple(params), time.perf_counter() - began))
        return row

    def plan(self, sql: str, params: Sequence[Any]) -> list[str]:
        if self.backend == "sqlite":
            rows = self._connection.execute("EXPLAIN QUERY PLAN " + sql, tuple(params)).fetchall()
            return [str(row[3]) for row in rows]
        rows = self._connection.execute("EXPLAIN (COSTS OFF) " + self._sql(sql), tuple(params)).fetchall()
        return [str(row[0]) for row in rows]


def cursor_at(database: ReadOnlyDatabase, page: Callable[[Reader, str | None], Any], hops: int) -> str | None:
    """A cursor deep into a list: follow 'after' a number of pages of 500."""
    after = None
    with database.read() as reader:
        for _ in range(hops):
            result = page(reader, after)
            if result.after is None:
                break
            after = result.after
    return after


def measure(database: ReadOnlyDatabase, work: Callable[[Reader], Any], repeat: int,
            plans: dict[str, list[str]]) -> tuple[float, float, int]:
    times = []
    statements = 0
    for _ in range(repeat + 1):
        log: list[tuple[str, tuple[Any, ...], float]] = []
        with database.read() as reader:
            tracing = TracingReader(reader, log)
            work(tracing)
            for sql, params, _ in log:
                if sql not in plans:
                    plans[sql] = tracing.plan(sql, params)
        times.append(sum(t for _, _, t in log))
        statements = len(log)
    return statistics.median(times[1:]), max(times), statements


def pages(keys: dict[str, Any], deep: dict[str, str | None], limit: int) -> list[tuple[str, Callable[[Reader], Any]]]:
    pairs = [("order", keys["order_hint"]), ("customer", keys["order_hint"])]

    def ledger(**filters: Any) -> Callable[[Reader], Any]:
        base = {"source": None, "event_type": None, "since": None, "until": None, "limit": limit}
        return lambda r: queries.ledger_page(r, **{**base, **filters})

    def rejects(**filters: Any) -> Callable[[Reader], Any]:
        base = {"source": None, "event_type": None, "since": None, "until": None, "limit": limit}
        return lambda r: queries.reject_page(r, **{**base, **filters})

    return [
        ("/  (counts and oldest of each state)", queries.overview),
        ("/entities  first page", lambda r: queries.entity_page(r, None, None, limit)),
        ("/entities  deep page", lambda r: queries.entity_page(r, None, None, limit, deep["entities"])),
        ("/entities?type=order  deep page", lambda r: queries.entity_page(r, "order", None, limit, deep["orders"])),
        ("/entities?type=order&state=delivered  deep page",
         lambda r: queries.entity_page(r, "order", "delivered", limit, deep["delivered"])),
        ("/entities?type=order&state=delivered  page before",
         lambda r: queries.entity_page(r, "order", "delivered", limit, before=deep["delivered"])),
        ("/entities?q=HINT  (identity lookup)", lambda r: queries.search_entities(r, keys["order_hint"], pairs)),
        ("/entities/{order}", lambda r: queries.entity_detail(r, keys["order"])),
        ("/entities/{customer}  (orders link to it)", lambda r: queries.entity_detail(r, keys["customer"])),
        ("/ledger  first page", ledger()),
        ("/ledger  deep page", ledger(after=deep["ledger"])),
        ("/ledger?source=warehouse", ledger(source="warehouse")),
        ("/ledger?event_type=order_paid&until=MID", ledger(event_type="order_paid", until=keys["mid_time"])),
        ("/ledger?event_type=none_such", ledger(event_type="none_such")),
        ("/ledger?since=MID&until=MID+1d", ledger(since=keys["mid_time"], until=keys["next_day"])),
        ("/rejects  first page", rejects()),
        ("/rejects  deep page", rejects(after=deep["rejects"])),
        ("/rejects?source=warehouse", rejects(source="warehouse")),
        ("/status  (counts of every table)", queries.status),
    ]


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--entities", type=int, default=1_000_000)
    parser.add_argument("--db", type=Path, help="SQLite database file (default: a temporary one)")
    parser.add_argument("--postgres", action="store_true", help="a throwaway PostgreSQL server instead of SQLite")
    parser.add_argument("--keep", action="store_true", help="keep the SQLite database file")
    parser.add_argument("--repeat", type=int, default=25)
    args = parser.parse_args()

    scratch = Path(tempfile.mkdtemp(prefix="tavelin-dashboard-bench-"))
    server = None
    try:
        if args.postgres:
            sys.path.insert(0, str(ROOT / "tests" / "python"))
            from pgserver import PgServer, find_bin_dir

            bin_dir = find_bin_dir()
            if bin_dir is None:
                print("no PostgreSQL server binaries (apt-get install postgresql)", file=sys.stderr)
                return 2
            scratch.chmod(0o755)
            server = PgServer(bin_dir, scratch)
            server.start()
            url = server.url(server.create_database())
            keys_file = None
        else:
            path = args.db or scratch / "big.db"
            url = f"sqlite:///{path.resolve()}"
            keys_file = path.with_name(path.name + ".keys.json")
        began = time.perf_counter()
        if keys_file is not None and keys_file.exists():
            print(f"using the existing database {url}")
            keys = json.loads(keys_file.read_text())
        else:
            print(f"filling {url} with {args.entities:,} entities ...", flush=True)
            keys = fill(url, args.entities)
            if keys_file is not None:
                keys_file.write_text(json.dumps(keys))
            print(f"  filled in {time.perf_counter() - began:.1f}s")
        database = ReadOnlyDatabase(url)
        deep = {
            "entities": cursor_at(database, lambda r, a: queries.entity_page(r, None, None, 500, a), 600),
            "orders": cursor_at(database, lambda r, a: queries.entity_page(r, "order", None, 500, a), 500),
            "delivered": cursor_at(database, lambda r, a: queries.entity_page(r, "order", "delivered", 500, a), 400),
            "ledger": cursor_at(database, lambda r, a: queries.ledger_page(
                r, source=None, event_type=None, since=None, until=None, limit=500, after=a), 1200),
            "rejects": cursor_at(database, lambda r, a: queries.reject_page(
                r, source=None, event_type=None, since=None, until=None, limit=500, after=a), 50),
        }
        limit = 50
        plans: dict[str, list[str]] = {}
        print(f"\n{database.backend}: database time per page, page size {limit}"
              f" (median of {args.repeat} warm runs; worst includes the first, cold one)")
        print(f"  {'page':<52} {'median ms':>10} {'worst ms':>10} {'statements':>11}")
        for name, work in pages(keys, deep, limit):
            median, worst, statements = measure(database, work, args.repeat, plans)
            print(f"  {name:<52} {median * 1e3:>10.2f} {worst * 1e3:>10.2f} {statements:>11}")
        database.close()
        print("\nquery plans:")
        for sql, plan in plans.items():
            print(f"  {sql}")
            for line in plan:
                print(f"      {line}")
        print("\nindexes created beyond the runtime's schema:")
        for statement in EXTRA_INDEXES:
            print(f"  {statement}")
    finally:
        if server is not None:
            server.stop()
        if args.keep and not args.postgres:
            print(f"\nkept {args.db or scratch / 'big.db'}")
        elif args.db is None or args.postgres:
            shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
