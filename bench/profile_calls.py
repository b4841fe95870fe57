"""Time of normalize and interpret per call size, against the pickle floor.

The workload's events are cut into calls of a given size and each call is
timed on its own; the figures are the sums over all calls (best of
``--repeat`` runs). The floor of a call is pickle.dumps of its input plus
pickle.loads of its pickled result, timed with the cyclic garbage collector
paused, as the module pauses it while it builds a result. "caller cpu" is
the calling thread's own processor time in the calls (time.thread_time): on
a busy machine it shows what the call costs the Python thread when the
pool's threads get their cores.

    python bench/profile_calls.py                       # the default cases
    python bench/profile_calls.py --events 20000 --case 2:5000 --case 1:500
    python bench/profile_calls.py --only normalize --case 1:500 --loop 20
        # (--loop: run the calls that many times without timing, for a profiler)
"""

from __future__ import annotations

import argparse
import gc
import pickle
import sys
import time
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

import workload  # noqa: E402


def paused_gc(fn: Callable[[], Any]) -> float:
    was = gc.isenabled()
    gc.disable()
    try:
        t = time.perf_counter()
        fn()
        return time.perf_counter() - t
    finally:
        if was:
            gc.enable()


def floor_of(call_input: Any, result: Any) -> float:
    pickled = pickle.dumps(result)
    best_in = min(paused_gc(lambda: pickle.dumps(call_input)) for _ in range(3))
    best_out = min(paused_gc(lambda: pickle.loads(pickled)) for _ in range(3))
    return best_in + best_out


def make_core(workers: int):
    from tavelin import _core
    core = _core.TavelinCore(workers)
    core.compile(workload.VERSION, workload.definitions())
    core.activate(workload.VERSION)
    return core


def run_case(workers: int, size: int, raws: list[dict], repeat: int, only: str | None) -> dict:
    core = make_core(workers)
    src = workload.SOURCE
    calls = [raws[i:i + size] for i in range(0, len(raws), size)]

    # The mapping of each call, resolved once through one identity store.
    storage = workload.AppIdentityStorage()
    mappings, norm_results = [], []
    for chunk in calls:
        res = core.normalize(src, chunk)
        norm_results.append(res)
        mapping, _ = workload.resolve_mapping(res["ledger_rows"], storage=storage)
        mappings.append(mapping)

    out: dict[str, float] = {}
    if only in (None, "normalize"):
        best = cpu_best = float("inf")
        for _ in range(repeat):
            gc.collect()
            total = cpu = 0.0
            for chunk in calls:
                c = time.thread_time()
                t = time.perf_counter()
                core.normalize(src, chunk)
                total += time.perf_counter() - t
                cpu += time.thread_time() - c
            best = min(best, total)
            cpu_best = min(cpu_best, cpu)
        out["normalize"] = best
        out["normalize_cpu"] = cpu_best
        out["normalize_floor"] = sum(floor_of(c, r) for c, r in zip(calls, norm_results))

    if only in (None, "interpret"):
        best = cpu_best = float("inf")
        results = []
        for _ in range(repeat):
            core.clear()
            gc.collect()
            total = cpu = 0.0
            results = []
            for chunk, mapping in zip(calls, mappings):
                core.normalize(src, chunk)
                c = time.thread_time()
                t = time.perf_counter()
                results.append(core.interpret(mapping))
                total += time.perf_counter() - t
                cpu += time.thread_time() - c
            best = min(best, total)
            cpu_best = min(cpu_best, cpu)
        out["interpret"] = best
        out["interpret_cpu"] = cpu_best
        out["interpret_floor"] = sum(floor_of(m, r) for m, r in zip(mappings, results))
    return out


def loop_case(workers: int, size: int, raws: list[dict], loops: int, only: str | None) -> None:
    """Runs the calls without timing, for a profiler."""
    core = make_core(workers)
    src = workload.SOURCE
    calls = [raws[i:i + size] for i in range(0, len(raws), size)]
    storage = workload.AppIdentityStorage()
    mappings = []
    for chunk in calls:
        res = core.normalize(src, chunk)
        mappings.append(workload.resolve_mapping(res["ledger_rows"], storage=storage)[0])
    for _ in range(loops):
        core.clear()
        for chunk, mapping in zip(calls, mappings):
            core.normalize(src, chunk)
            if only != "normalize":
                core.interpret(mapping)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--events", type=int, default=20_000)
    ap.add_argument("--case", action="append", metavar="WORKERS:SIZE",
                    help="workers and events per call (default 2:5000, 1:500, 1:1)")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--only", choices=("normalize", "interpret"))
    ap.add_argument("--loop", type=int, help="run the calls this many times untimed (profiling)")
    args = ap.parse_args()
    cases = [tuple(int(x) for x in c.split(":")) for c in (args.case or ["2:5000", "1:500", "1:1"])]
    raws = workload.raw_events(args.events)
    if args.loop:
        for workers, size in cases:
            loop_case(workers, size, raws, args.loop, args.only)
        return
    print(f"{args.events} events, best of {args.repeat}")
    print(f"{'workers':>7} {'per call':>8}  {'method':<10} {'time (s)':>9} {'floor (s)':>9} "
          f"{'ratio':>6} {'us/call':>8} {'caller cpu (s)':>14} {'ratio':>6}")
    for workers, size in cases:
        events = raws if size > 1 else raws[:2000]
        r = run_case(workers, size, events, args.repeat, args.only)
        n_calls = (len(events) + size - 1) // size
        for m in ("normalize", "interpret"):
            if m not in r:
                continue
            t, f, c = r[m], r[m + "_floor"], r[m + "_cpu"]
            print(f"{workers:>7} {size:>8}  {m:<10} {t:9.4f} {f:9.4f} {t / f:6.2f} "
                  f"{1e6 * t / n_calls:8.1f} {c:14.4f} {c / f:6.2f}")


if __name__ == "__main__":
    main()
