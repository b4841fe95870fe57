"""Ingest throughput of the partitioned runtime on this machine.

Starts a throwaway PostgreSQL server and a local Ray instance, generates the
shopflow sample feed at the requested size, and ingests it (``ingest_feed``)
with the single-process runtime on PostgreSQL and with the partitioned
runtime at each partition count. Every partitioned run must store exactly
what the single-process run stored before its figures count. Prints events
per second and where the time goes per event (the inputs of the model in
docs/scaling.md), and writes bench/results_cluster.json.

    python bench/cluster.py                       # 20,000 events, 1 and 2 partitions
    python bench/cluster.py --events 100000 --partitions 1,2,4
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "python"))

from examples.shopflow.sample import generate  # noqa: E402
from pgserver import PgServer, find_bin_dir  # noqa: E402

DEFINITIONS = json.loads((ROOT / "examples" / "shopflow" / "definitions" / "shop_v1.json").read_text())
EVENTS_PER_ORDER = 3487 / 820           # what the sample generator produces per order


def write_feed(path: Path, events: int) -> int:
    orders = max(10, int(events / EVENTS_PER_ORDER))
    envelopes = generate(customers=max(5, orders * 260 // 820), orders=orders)
    with path.open("w") as out:
        for envelope in envelopes:
            out.write(json.dumps(envelope, separators=(",", ":")) + "\n")
    return len(envelopes)


def stored(url: str) -> tuple[Any, ...]:
    """Entities and every entity's history in order: what two runs must agree on."""
    import psycopg

    with psycopg.connect(url) as conn:
        entities = conn.execute("SELECT entity_id, entity_type, state, properties, last_event_time,"
                                " state_entered_time, created_time FROM entities ORDER BY entity_id").fetchall()
        history = conn.execute("SELECT entity_id, state, properties, relationships, last_event_time, cause, event_id"
                               " FROM history ORDER BY entity_id, id").fetchall()
        relationships = conn.execute("SELECT * FROM relationships ORDER BY 1, 2, 3").fetchall()
    return entities, history, relationships


def run(url: str, feed: Path, partitions: int | None, batch_size: int, fanout: int | None) -> dict[str, Any]:
    import tavelin.runtime
    from tavelin.cluster import connect

    if partitions is None:
        rt: Any = tavelin.runtime.connect(url, batch_size=batch_size, progress=False)
    else:
        options = {} if fanout is None else {"normalize_fanout": fanout}
        rt = connect(url, partitions=partitions, batch_size=batch_size, progress=False, **options)
    try:
        rt.install("v1", DEFINITIONS)
        started = time.perf_counter()
        report = rt.ingest_feed(feed)
        elapsed = time.perf_counter() - started
        out: dict[str, Any] = {"partitions": partitions, "accepted": report.accepted, "seconds": elapsed,
                               "events_per_second": report.accepted / elapsed if elapsed else 0.0}
        if partitions is not None:
            timings = dict(rt.timings)
            events = max(1.0, timings["events"])
            infos = rt._call_all("info")
            timings["partition_commit_seconds"] = sum(i["commit_seconds"] for i in infos)
            out["microseconds_per_event"] = {k.replace("_seconds", ""): round(v / events * 1e6, 1)
                                             for k, v in timings.items() if k.endswith("_seconds")}
        return out
    finally:
        rt.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--events", type=int, default=20000, help="feed size (default 20000)")
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies --events (make bench's BENCH_ARGS)")
    parser.add_argument("--partitions", default="1,2", help="partition counts, comma-separated (default 1,2)")
    parser.add_argument("--batch-size", type=int, default=5000, help="events per batch (default 5000)")
    parser.add_argument("--repeat", type=int, default=2, help="runs per configuration, best kept (default 2)")
    parser.add_argument("--normalize-fanout", type=int, default=None,
                        help="events of one source from which the partitions normalize (default: the runtime's)")
    # make bench hands every benchmark the same BENCH_ARGS: options of the others are ignored
    args, _ = parser.parse_known_args()
    args.events = max(100, int(args.events * args.scale))
    counts = [int(n) for n in args.partitions.split(",") if n.strip()]

    import ray

    bin_dir = find_bin_dir()
    if bin_dir is None:
        sys.exit("bench/cluster.py needs the PostgreSQL server binaries (scripts/setup.sh installs them)")
    base = Path(tempfile.mkdtemp(prefix="tavelin-bench-pg-"))
    os.chmod(base, 0o755)
    server = PgServer(bin_dir, base)
    ray_dir = tempfile.mkdtemp(prefix="tavelin-bench-ray-")
    server.start()
    try:
        ray.init(num_cpus=os.cpu_count() or 2, include_dashboard=False, object_store_memory=200 * 1024 * 1024,
                 _temp_dir=ray_dir, configure_logging=False, log_to_driver=False)
        feed = base / "feed.jsonl"
        size = write_feed(feed, args.events)
        print(f"cluster bench: {size} events (shopflow sample), batches of {args.batch_size},"
              f" {os.cpu_count()} CPUs shared by PostgreSQL, Ray and the driver;"
              f" load average {os.getloadavg()[0]:.1f} before the runs")
        results: list[dict[str, Any]] = []
        reference: tuple[Any, ...] | None = None
        for partitions in [None, *counts]:
            best: dict[str, Any] | None = None
            for _ in range(args.repeat):
                name = server.create_database()
                url = server.url(name)
                try:
                    result = run(url, feed, partitions, args.batch_size, args.normalize_fanout)
                    state = stored(url)
                finally:
                    server.drop_database(name)
                if reference is None:
                    reference = state
                elif state != reference:
                    sys.exit(f"partitions={partitions}: stored state differs from the single-process run")
                if best is None or result["seconds"] < best["seconds"]:
                    best = result
            assert best is not None
            results.append(best)
            label = "single process" if partitions is None else f"{partitions} partition(s)"
            print(f"  {label:16} {best['events_per_second']:9.0f} events/s  ({best['accepted']} events in"
                  f" {best['seconds']:.2f} s)")
            for key, value in best.get("microseconds_per_event", {}).items():
                print(f"      {key:28} {value:8.1f} us/event")
        (HERE / "results_cluster.json").write_text(json.dumps(
            {"machine": {"cpus": os.cpu_count(), "python": platform.python_version(),
                         "load_average": os.getloadavg()[0]},
             "events": size, "batch_size": args.batch_size, "results": results}, indent=2) + "\n")
    finally:
        if ray.is_initialized():
            ray.shutdown()
        server.stop()
        shutil.rmtree(base, ignore_errors=True)
        shutil.rmtree(ray_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
