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


def best(repeat: int, run: Callable[[], Any]) -> Any:
    return min((run() for _ in range(repeat)), key=lambda r: r[0] if isinstance(r, tuple) else r)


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


class TimedCore:
    """Delegates to the runtime's core and adds up the time of its normalize and interpret
    calls (the core's own work inside the run; every other call counts as overhead)."""

    TIMED = ("normalize_for_storage", "normalize", "interpret", "load_events")

    def __init__(self, core: Any) -> None:
        self._core = core
        self.seconds = 0.0

    def __getattr__(self, name: str) -> Any:
        method = getattr(self._core, name)
        if name not in self.TIMED:
            return method

        def timed(*args: Any) -> Any:
            t0 = time.perf_counter()
            try:
                return method(*args)
            finally:
                self.seconds += time.perf_counter() - t0
        return timed


def runtime_seconds(url: str, raws: list[Any], batch: int, workers: int) -> tuple[float, float, Any]:
    """(wall seconds of the ingest, seconds inside the core's normalize and interpret, report)."""
    import tavelin

    with tavelin.connect(url, workers=workers, batch_size=batch, progress=False) as rt:
        rt.install(workload.VERSION, workload.definitions())
        timed = TimedCore(rt.core)
        rt._core = timed  # type: ignore[assignment]
        t0 = time.perf_counter()
        report = rt.ingest(workload.SOURCE, raws)
        return time.perf_counter() - t0, timed.seconds, report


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

    rows: list[tuple[str, Any]] = []
    tmp = Path(tempfile.mkdtemp(prefix="tavelin-bench-"))
    try:
        def sqlite_run() -> tuple[float, float, Any]:
            db = tmp / f"bench-{time.monotonic_ns()}.db"
            try:
                return runtime_seconds(f"sqlite:///{db}", raws, args.batch, args.workers)
            finally:
                for suffix in ("", "-wal", "-shm"):
                    Path(f"{db}{suffix}").unlink(missing_ok=True)
        rows.append(("SQLite", best(args.runtime_repeat, sqlite_run)))
        rows.append(("PostgreSQL", postgres(args, raws, tmp)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    # "core in run": the core's normalize and interpret calls inside the timed ingest, so
    # that machine load hits both sides of the ratio alike; "bare core": the same work on a
    # core of its own, measured apart.
    print(f"\nbare core (normalize + interpret): {core:.2f} s, {n / core:,.0f} events/s")
    print(f"\n{'':<12}{'events/s':>10}{'seconds':>9}{'core in run':>13}{'overhead':>10}{'ratio':>7}"
          f"{'vs bare':>9}  goal: overhead <= {GOAL} x core")
    for name, result in rows:
        if isinstance(result, str):
            print(f"{name:<12}  skipped: {result}")
            continue
        seconds, inside, _ = result
        overhead = seconds - inside
        ratio = overhead / inside
        verdict = ("ok" if ratio <= GOAL else "MISSED") if name == "SQLite" else "(goal is for SQLite)"
        print(f"{name:<12}{n / seconds:>10,.0f}{seconds:>9.2f}{inside:>13.2f}{overhead:>10.2f}{ratio:>7.2f}"
              f"{(seconds - core) / core:>9.2f}  {verdict}")
    for name, result in rows:
        if not isinstance(result, str):
            report = result[2]
            print(f"  {name}: accepted {report.accepted:,}, duplicates {report.duplicates:,}, rejected "
                  f"{report.rejected:,}, snapshots {report.snapshots:,}, failed entities {len(report.failures)}")


def postgres(args: argparse.Namespace, raws: list[Any], tmp: Path) -> Any:
    """The PostgreSQL figure, or why there is none."""
    if args.skip_postgres:
        return "--skip-postgres"
    try:
        import psycopg  # noqa: F401
        from pgserver import PgServer, find_bin_dir
    except ImportError as exc:
        return f"{exc} (scripts/setup.sh installs psycopg)"
    bin_dir = find_bin_dir()
    if bin_dir is None:
        return "no PostgreSQL server binaries (scripts/setup.sh installs postgresql)"
    base = tmp / "pg"
    base.mkdir()
    os.chmod(tmp, 0o755)
    os.chmod(base, 0o755)
    server = PgServer(bin_dir, base)
    try:
        server.start(durable=True)

        def run() -> tuple[float, float, Any]:
            name = server.create_database()
            try:
                return runtime_seconds(server.url(name), raws, args.batch, args.workers)
            finally:
                server.drop_database(name)
        return best(args.runtime_repeat, run)
    finally:
        server.stop()


if __name__ == "__main__":
    main()
