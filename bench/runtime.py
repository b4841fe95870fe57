"""End-to-end ingest through the runtime (``tavelin.connect``) on SQLite and
PostgreSQL, next to the core's own normalize + interpret time.

The runtime's figure is one ``ingest`` call of the bench workload's raw events
(normalize, dedupe against the ledger, resolve identities, interpret, persist
ledger, history, entities, relationships and routes, commit; one transaction
per batch) into a fresh database. The core's figure is ``normalize`` and
``interpret`` of the same events in the same batches on a bare ``TavelinCore``
(identity resolution for it is done outside the timer). The overhead is
everything else: runtime time minus core time. Goal: overhead at most 1.5
times the core's time on SQLite.

    python bench/runtime.py                    # 100,000 events
    python bench/runtime.py --scale 0.1        # quick try
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import workload  # noqa: E402

GOAL = 1.5          # overhead / core time, SQLite


def best(repeat: int, run: Callable[[], float]) -> float:
    return min(run() for _ in range(repeat))


def core_seconds(raws: list[Any], batch: int, workers: int) -> float:
    """normalize + interpret of every batch on a bare core (resolution untimed)."""
    from tavelin import TavelinCore

    core = TavelinCore(workers)
    core.compile(workload.VERSION, workload.definitions())
    core.activate(workload.VERSION)
    identities = workload.AppIdentityStorage()
    total = 0.0
    for start in range(0, len(raws), batch):
        chunk = raws[start:start + batch]
        t0 = time.perf_counter()
        result = core.normalize(workload.SOURCE, chunk)
        total += time.perf_counter() - t0
        mapping, _ = workload.resolve_mapping(result["ledger_rows"], core.resolve_cache, core.update_cache,
                                              identities)
        t0 = time.perf_counter()
        core.interpret(mapping)
        total += time.perf_counter() - t0
    return total


def runtime_seconds(url: str, raws: list[Any], batch: int, workers: int) -> tuple[float, Any]:
    import tavelin

    with tavelin.connect(url, workers=workers, batch_size=batch, progress=False) as rt:
        rt.install(workload.VERSION, workload.definitions())
        t0 = time.perf_counter()
        report = rt.ingest(workload.SOURCE, raws)
        return time.perf_counter() - t0, report


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--scale", type=float, default=1.0, help="fraction of the 100,000 events")
    ap.add_argument("--batch", type=int, default=5000, help="events per transaction (default 5000)")
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--runtime-repeat", type=int, default=2, help="timed runs per figure (best is kept)")
    ap.add_argument("--skip-postgres", action="store_true")
    args, _ = ap.parse_known_args()         # `make bench` passes bench/run.py's options too

    n = max(1000, int(100_000 * args.scale))
    raws = workload.raw_events(n)
    print(f"\nend-to-end ingest of {n:,} events, batches of {args.batch}, {args.workers} workers")
    core = best(args.runtime_repeat, lambda: core_seconds(raws, args.batch, args.workers))

    rows: list[tuple[str, float | None, Any]] = []
    tmp = Path(tempfile.mkdtemp(prefix="tavelin-bench-"))
    try:
        def sqlite_run() -> float:
            db = tmp / f"bench-{time.monotonic_ns()}.db"
            seconds, report = runtime_seconds(f"sqlite:///{db}", raws, args.batch, args.workers)
            sqlite_run.report = report  # type: ignore[attr-defined]
            for suffix in ("", "-wal", "-shm"):
                Path(f"{db}{suffix}").unlink(missing_ok=True)
            return seconds
        rows.append(("SQLite", best(args.runtime_repeat, sqlite_run), getattr(sqlite_run, "report", None)))
        rows.append(("PostgreSQL", *postgres(args, raws, tmp)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"\n{'':<12}{'events/s':>12}{'seconds':>10}{'core s':>9}{'overhead':>10}{'ratio':>8}  goal")
    print(f"{'core':<12}{n / core:>12,.0f}{core:>10.2f}")
    for name, seconds, report in rows:
        if seconds is None:
            print(f"{name:<12}  skipped: {report}")
            continue
        overhead = seconds - core
        ratio = overhead / core
        goal = f"<= {GOAL} x core" + ((" ok" if ratio <= GOAL else " MISSED") if name == "SQLite" else " (SQLite only)")
        print(f"{name:<12}{n / seconds:>12,.0f}{seconds:>10.2f}{core:>9.2f}{overhead:>10.2f}{ratio:>8.2f}  {goal}")
    for name, seconds, report in rows:
        if seconds is not None and report is not None:
            print(f"  {name}: accepted {report.accepted:,}, duplicates {report.duplicates:,}, rejected "
                  f"{report.rejected:,}, snapshots {report.snapshots:,}, failed entities {len(report.failures)}")


def postgres(args: argparse.Namespace, raws: list[Any], tmp: Path) -> tuple[float | None, Any]:
    if args.skip_postgres:
        return None, "--skip-postgres"
    try:
        import psycopg  # noqa: F401
        from pgserver import PgServer, find_bin_dir
    except ImportError as exc:
        return None, f"{exc} (scripts/setup.sh installs psycopg)"
    bin_dir = find_bin_dir()
    if bin_dir is None:
        return None, "no PostgreSQL server binaries (scripts/setup.sh installs postgresql)"
    base = tmp / "pg"
    base.mkdir()
    os.chmod(tmp, 0o755)
    os.chmod(base, 0o755)
    server = PgServer(bin_dir, base)
    try:
        server.start(durable=True)

        def run() -> float:
            name = server.create_database()
            try:
                seconds, report = runtime_seconds(server.url(name), raws, args.batch, args.workers)
                run.report = report  # type: ignore[attr-defined]
                return seconds
            finally:
                server.drop_database(name)
        return best(args.runtime_repeat, run), getattr(run, "report", None)
    finally:
        server.stop()


if __name__ == "__main__":
    main()
