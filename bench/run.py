"""Benchmarks of tavelin._core against a pickle floor, on two workloads.

Every figure is measured on each profile of workload.py ("standard" and
"messy": more malformed events, larger raw events, fewer hints), in one run:

* normalize and interpret over the workload (100,000 raw events) split into
  calls of one size: 2 workers with 5,000-event calls, 1 worker with
  500-event calls, and 1 worker with 1-event calls (over the first tenth of
  the events; reported per call). Each call is normalize of the call's raw
  events, then interpret of the entity mapping an application resolves from
  those events' hints (skipped when the call's events concern no entity);
  the identity cache holds the whole workload's hints throughout.
* tick with 10% of 1,000,000 stored entities due: one tick call over the
  whole store, with 2 workers and with 1 worker (a tick is one call over the
  store, so the batch-size split has no counterpart); the per-call overhead
  is reported with tick_entities of one due entity per call (1 worker, over
  a tenth of the due entities).
* engine side with 2 workers against 1, for a normalize and an interpret
  call of 20,000 events and the tick call, beside a memory-bound probe
  measured in the same run: two threads each copying a 64 MiB file in memory
  into its own buffer with os.preadv, which releases the interpreter lock,
  against one thread doing both copies. The engine's goal is the probe's
  speedup: the limit this machine's memory sets. Inside a module call the
  engine works beside the Python side (reading the input, building the
  results), so its own time cannot be told from the call's; the engine side
  is timed by bench/engine/engine_side (built by `make build`), which runs
  the module's engine work on the same inputs with no Python side at all.
* bytes per stored entity (5 scalar properties, 3 timestamps), from the
  resident-memory growth of a child process over load_entities.
* load_entities of 1,000,000 entities into a fresh engine (a restart), in
  calls of 10,000 entity dicts.

The floor of a call is pickle.dumps of its input plus pickle.loads of its
pickled result; for load_entities, a call with no result, it is pickle.dumps
plus pickle.loads of its input. Module calls and floors are timed call by call
in the same way: the cyclic collector is disabled around each timed region
(the module pauses it itself while it builds its results) and nothing is
freed inside one. The floors of normalize and interpret are taken in a pass
of their own that follows the module's pass call for call (normalize floor,
then interpret floor), so that each floor meets the heap in the state the
call meets it; the floors of the same loads repeated back to back, on a heap
warmed by the previous identical load, are written to the JSON file as
"floor_back_to_back". A figure compares the total over all calls of a split
with the total floor of the same calls; each total is the smallest of
--repeat runs, and the module's runs and the floor's alternate (module,
floor, module, floor, ...), so that a machine whose speed drifts during the
run moves both totals alike.

Every module result is checked equal to bench/reference.py's pure-Python
results for both workloads (normalize rows and failures, interpret snapshots
and failures of every split, tick snapshots). Prints one table, figure |
workload | measured | goal | met?, and writes bench/results.json.

    python bench/run.py                            # full size
    python bench/run.py --scale 0.05 --skip-memory # quick try
"""

from __future__ import annotations

import argparse
import bisect
import contextlib
import gc
import json
import os
import pickle
import re
import platform
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import reference  # noqa: E402
import workload  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")
ENGINE_SIDE_PROGRAM = HERE.parent / "build" / "release" / "bench" / "engine" / "engine_side"
ENGINE_SIDE_EVENTS = 20_000
SOURCE = workload.SOURCE
DUE_AT = workload.TICK_DUE_AT
clock = time.perf_counter


def paused_call(fn: Callable[..., Any], *args: Any) -> tuple[Any, float]:
    """fn(*args) timed with the cyclic collector paused, as the module pauses
    it for its own calls; returns the result and the seconds."""
    gc.disable()
    try:
        t0 = clock()
        r = fn(*args)
        t1 = clock()
    finally:
        gc.enable()
    return r, t1 - t0


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def import_core():
    try:
        from tavelin import _core
    except ImportError as e:
        sys.exit(f"cannot import tavelin._core ({e}); install the package or set PYTHONPATH "
                 "to a development build's python directory")
    return _core


def new_core(workers: int, profile: str):
    core = import_core().TavelinCore(workers)
    core.compile(workload.VERSION, workload.definitions(profile))
    core.activate(workload.VERSION)
    return core


# ---------------------------------------------------------------------------
# Timing

def floor_total(inputs: list, pickled_results: list[bytes]) -> float:
    """Total over calls of pickle.dumps(input) + pickle.loads(pickled result),
    timed like a module call."""
    return sum(floor_op(inp, pr) for inp, pr in zip(inputs, pickled_results))


def best_floor(repeat: int, inputs: list, results: list) -> float:
    pickled = [pickle.dumps(r) for r in results]
    return min(floor_total(inputs, pickled) for _ in range(repeat))


def floor_op(inp: Any, pickled_result: bytes) -> float:
    """pickle.dumps(input) + pickle.loads(pickled result), timed like a
    module call; the loaded copy is freed afterwards, untimed, as the bench
    frees a call's result."""
    gc.disable()
    t0 = clock()
    pickle.dumps(inp)
    out = pickle.loads(pickled_result)
    t1 = clock()
    gc.enable()
    del out
    return t1 - t0


def bandwidth_probe(repeat: int, size: int = 64 << 20, passes: int = 4) -> dict:
    """Memory-bound work that releases the interpreter lock: copying a file
    held in memory (a memfd) into a buffer with os.preadv, 2 copies of
    ``size`` bytes ``passes`` times, on one thread and split over two."""
    fds, views, files = [], [], []
    for i in range(2):
        try:
            fd = os.memfd_create(f"bench-probe-{i}")
        except (AttributeError, OSError):        # no memfd: a file in the page cache
            files.append(tempfile.TemporaryFile())
            fd = os.dup(files[-1].fileno())
        block = bytes([0x5A + i]) * (1 << 20)
        for off in range(0, size, len(block)):
            os.pwrite(fd, block, off)
        fds.append(fd)
        views.append(memoryview(bytearray(size)))

    def stream(i: int) -> None:
        for _ in range(passes):
            done = 0
            while done < size:
                n = os.preadv(fds[i], [views[i][done:]], done)
                if n <= 0:
                    raise OSError("short read from the probe's memfd")
                done += n

    def one() -> None:
        stream(0)
        stream(1)

    def two() -> None:
        ts = [threading.Thread(target=stream, args=(i,)) for i in range(2)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    try:
        one()                                   # fault the buffers in
        t1 = t2 = float("inf")
        for _ in range(repeat):
            for fn in (one, two):
                t0 = clock()
                fn()
                t = clock() - t0
                if fn is one:
                    t1 = min(t1, t)
                else:
                    t2 = min(t2, t)
    finally:
        for fd in fds:
            os.close(fd)
        for f in files:
            f.close()
    gib = 2 * size * passes / (1 << 30)
    return {"one_thread": t1, "two_threads": t2, "speedup": t1 / t2,
            "gib_per_s_1": gib / t1, "gib_per_s_2": gib / t2}


def engine_alone(args: list[str], repeat: int) -> dict:
    """Runs the engine-side program (see bench/engine/engine_side.cpp) with
    these arguments; its JSON figures, or {"missing": why} when it cannot
    run."""
    program = ENGINE_SIDE_PROGRAM
    if not program.exists():
        return {"missing": f"{program.relative_to(HERE.parent)} not built: make build"}
    done = subprocess.run([str(program), *args, str(max(repeat, 10))], capture_output=True, text=True)
    if done.returncode != 0:
        return {"missing": f"engine_side failed: {done.stderr.strip()[-200:]}"}
    return json.loads(done.stdout)


@contextlib.contextmanager
def scratch_dir() -> Iterator[Path]:
    """A temporary folder for the engine-side program's inputs, in memory
    where the machine has a tmpfs (written out to disk, the files would go
    on being flushed while later figures are timed)."""
    shm = Path("/dev/shm")
    with tempfile.TemporaryDirectory(prefix="tavelin-bench-",
                                     dir=shm if shm.is_dir() else None) as tmp:
        yield Path(tmp)


def write_lines(path: Path, values: Iterable[Any]) -> None:
    with open(path, "w") as f:
        for v in values:
            f.write(json.dumps(v))
            f.write("\n")


# ---------------------------------------------------------------------------
# Equality

def text(x: Any) -> str:
    """Comparable form: JSON text with sorted keys keeps 1, 1.0 and True apart
    and ignores dict order."""
    return json.dumps(x, sort_keys=True, ensure_ascii=False)


# Descriptions of RFC 3339 parse errors are the date-time parser's own wording.
_PARSE_DESC = [re.compile(r"(as ISO 8601: ).*?(\. Use a compute mapping)"),
               re.compile(r"(as datetime \(ISO 8601\): ).*$")]


def mask_failure(f: dict) -> dict:
    f = dict(f)
    for rx in _PARSE_DESC:
        f["error"] = rx.sub(lambda m: m.group(1) + "<description>" + (
            m.group(2) if m.lastindex and m.lastindex > 1 else ""), f["error"])
    return f


class Check:
    """Results of the comparisons with the pure-Python reference."""

    def __init__(self, profile: str) -> None:
        self.profile = profile
        self.results: dict[str, dict] = {}

    def record(self, name: str, mismatches: list[str], compared: int) -> None:
        self.results[name] = {"equal": not mismatches, "compared": compared,
                              "mismatches": len(mismatches), "examples": mismatches[:5]}
        status = "equal" if not mismatches else f"{len(mismatches)} MISMATCHES"
        print(f"  check {name}: {compared} compared, {status}")
        for m in mismatches[:5]:
            print("     ", m[:600])

    @property
    def equal(self) -> bool:
        return all(r["equal"] for r in self.results.values())

    def normalize(self, name: str, rows: list[dict], failures: list[dict],
                  ref_row_texts: list[str], ref_failures: list[dict]) -> None:
        bad = []
        if len(rows) != len(ref_row_texts):
            bad.append(f"{len(rows)} rows != {len(ref_row_texts)}")
        for i, (a, b) in enumerate(zip(rows, ref_row_texts)):
            if text(a) != b:
                b = json.loads(b)
                keys = [k for k in a if text(a.get(k)) != text(b.get(k))]
                bad.append(f"row {i} differs in {keys}: module {[a.get(k) for k in keys]!r} "
                           f"python {[b.get(k) for k in keys]!r}")
        self.record(f"normalize rows, {name}", bad, len(ref_row_texts))
        bad = []
        if len(failures) != len(ref_failures):
            bad.append(f"{len(failures)} failures != {len(ref_failures)}")
        for a, b in zip(failures, ref_failures):
            a, b = mask_failure(a), mask_failure(b)
            if text(a) != text(b):
                bad.append(f"module {a!r} python {b!r}")
        self.record(f"normalize failures, {name}", bad, len(ref_failures))

    def snapshots(self, name: str, mod: list[dict], ref: list[dict]) -> None:
        """Snapshot lists compared per entity, in order within an entity."""
        def per_entity(snaps: list[dict]) -> dict[str, list[str]]:
            out: dict[str, list[str]] = {}
            for s in snaps:
                out.setdefault(s["entity_id"], []).append(text(s))
            return out
        a, b = per_entity(mod), per_entity(ref)
        bad = []
        if len(mod) != len(ref):
            bad.append(f"{len(mod)} snapshots != {len(ref)}")
        for eid in sorted(set(a) | set(b)):
            if a.get(eid) != b.get(eid):
                bad.append(f"entity {eid}: module {a.get(eid)!r} python {b.get(eid)!r}")
        self.record(f"{name} snapshots", bad, len(ref))

    def failures(self, name: str, mod: list[dict], ref: list[dict]) -> None:
        fa, fb = sorted(map(text, mod)), sorted(map(text, ref))
        self.record(f"{name} failures", [] if fa == fb else [f"module {fa[:3]!r} python {fb[:3]!r}"],
                    len(fb))


# ---------------------------------------------------------------------------
# Events: the workload split into calls

@dataclass
class Calls:
    """The first ``limit`` raw events of a workload split into calls of ``size``."""
    name: str
    workers: int
    size: int
    limit: int
    goal: float | None
    raw: list[list[dict]] = field(default_factory=list)          # normalize input of each call
    rows: list[tuple[int, int]] = field(default_factory=list)    # its rows in the whole workload
    mapping: list[list[tuple[int, str, str]]] = field(default_factory=list)   # interpret input


def split(calls: Calls, raws: list[dict], rows_before: list[int],
          mapping: list[tuple[int, str, str]], mapped_rows: list[int]) -> Calls:
    for a in range(0, calls.limit, calls.size):
        b = min(calls.limit, a + calls.size)
        ra, rb = rows_before[a], rows_before[b]
        lo, hi = bisect.bisect_left(mapped_rows, ra), bisect.bisect_left(mapped_rows, rb)
        calls.raw.append(raws[a:b])
        calls.rows.append((ra, rb))
        calls.mapping.append([(i - ra, eid, etype) for i, eid, etype in mapping[lo:hi]])
    return calls


def event_pass(core, calls: Calls, cache: list[tuple[str, str, str]], keep: bool
               ) -> tuple[float, float, list[dict], list[dict]]:
    """One pass over the calls from an empty store: normalize each call's raw
    events, then interpret its mapping (when it has one). Returns the total
    time of each method and, if ``keep``, their results."""
    core.clear()
    core.clear_identity_cache()
    core.update_cache(cache)
    normalize, interpret = core.normalize, core.interpret
    t_norm = t_interp = 0.0
    norm_results: list[dict] = []
    interp_results: list[dict] = []
    for raw, mapping in zip(calls.raw, calls.mapping):
        r, t = paused_call(normalize, SOURCE, raw)
        t_norm += t
        if keep:
            norm_results.append(r)
        del r
        if mapping:
            r, t = paused_call(interpret, mapping)
            t_interp += t
            if keep:
                interp_results.append(r)
            del r
    return t_norm, t_interp, norm_results, interp_results


def floor_pass(calls: Calls, pickled_n: list[bytes], pickled_i: list[bytes]
               ) -> tuple[float, float]:
    """The floors of one event pass, taken in the pass's own order: each
    call's normalize floor, then its interpret floor (from the pickled
    results of each call). A call's floor then runs on a heap in the state
    the call itself meets (just after the previous step's result was built
    and freed), not on one warmed by repeating the same load back to back."""
    pickled_i = iter(pickled_i)
    f_norm = f_interp = 0.0
    for raw, mapping, pn in zip(calls.raw, calls.mapping, pickled_n):
        f_norm += floor_op(raw, pn)
        if mapping:
            f_interp += floor_op(mapping, next(pickled_i))
    return f_norm, f_interp


def reference_normalize(normalizer: reference.Normalizer, raws: list[dict]
                        ) -> tuple[list[dict], list[dict], list, list[int]]:
    """Rows, failures and normalized events of the reference, and for each
    raw event position the number of rows before it."""
    rows, failures, events, rows_before = [], [], [], [0]
    for raw in raws:
        result, evs = normalizer.normalize((raw,))
        rows += result["ledger_rows"]
        failures += result["failures"]
        events += evs
        rows_before.append(len(rows))
    return rows, failures, events, rows_before


def reference_interpret(engine: reference.Engine, calls: Calls, events: list
                        ) -> tuple[list[dict], list[dict]]:
    engine.entities.clear()
    snapshots, failures = [], []
    for (ra, rb), mapping in zip(calls.rows, calls.mapping):
        if mapping:
            out = engine.interpret(events[ra:rb], mapping)
            snapshots += out["snapshots"]
            failures += out["failures"]
    return snapshots, failures


def run_events(profile: str, n_events: int, repeat: int, check: Check, out: dict,
               figures: list[dict]) -> None:
    raws = workload.raw_events(n_events, profile=profile)
    normalizer = reference.Normalizer(workload.definitions(profile))
    t = clock()
    ref_rows, ref_failures, ref_events, rows_before = reference_normalize(normalizer, raws)
    ref_row_texts = [text(r) for r in ref_rows]
    ref_engine = reference.Engine()
    mapping, cache = workload.resolve_mapping(ref_rows, ref_engine.resolve_cache,
                                              ref_engine.update_cache)
    mapped_rows = [m[0] for m in mapping]
    print(f"  reference normalize: {len(ref_rows)} rows, {len(ref_failures)} failures, "
          f"{sum(1 for r in ref_rows if not r['resolution_hints'])} rows without hints, "
          f"{len(mapping)} mapping tuples ({clock() - t:.1f} s)")
    cores = {w: new_core(w, profile) for w in (1, 2)}
    via_module, _ = workload.resolve_mapping(ref_rows, cores[2].resolve_cache, cores[2].update_cache)
    check.record("mapping resolved through the module's identity cache",
                 [] if via_module == mapping else ["the mappings differ"], len(mapping))
    del via_module

    one_event_limit = max(10, n_events // 10)
    splits = [Calls("2 workers, 5,000-event calls", 2, 5000, n_events, 1.0),
              Calls("1 worker, 500-event calls", 1, 500, n_events, 1.3),
              Calls("1 worker, 1-event calls", 1, 1, min(n_events, one_event_limit), None)]
    out["splits"] = {}
    for calls in splits:
        split(calls, raws, rows_before, mapping, mapped_rows)
        core = cores[calls.workers]
        best_n = best_i = floor_n = floor_i = float("inf")
        pickled_n: list[bytes] = []
        pickled_i: list[bytes] = []
        for rep in range(repeat):
            # Module pass and floor pass alternate, so that both totals are
            # the best of runs spread over the same stretch of time (a
            # machine whose speed drifts moves them together).
            tn, ti, norm_results, interp_results = event_pass(core, calls, cache,
                                                              rep in (0, repeat - 1))
            best_n, best_i = min(best_n, tn), min(best_i, ti)
            if rep == 0:
                pickled_n = [pickle.dumps(r) for r in norm_results]
                pickled_i = [pickle.dumps(r) for r in interp_results]
            if rep != repeat - 1:
                del norm_results, interp_results  # only the last pass's are checked
            fn, fi = floor_pass(calls, pickled_n, pickled_i)
            floor_n, floor_i = min(floor_n, fn), min(floor_i, fi)
        del pickled_n, pickled_i
        interp_inputs = [m for m in calls.mapping if m]
        n_calls = {"normalize": len(calls.raw), "interpret": len(interp_inputs)}
        out["splits"][calls.name] = {
            "events": calls.limit, "calls": n_calls,
            "normalize": {"module": best_n, "floor": floor_n,
                          "floor_back_to_back": best_floor(repeat, calls.raw, norm_results)},
            "interpret": {"module": best_i, "floor": floor_i,
                          "floor_back_to_back": best_floor(repeat, interp_inputs, interp_results)}}
        for op, t_mod, t_floor in (("normalize", best_n, floor_n), ("interpret", best_i, floor_i)):
            ratio = t_mod / t_floor
            name = f"{op}, {calls.name}: time / floor"
            if calls.goal is None:
                per = t_mod / n_calls[op] * 1e6
                per_floor = t_floor / n_calls[op] * 1e6
                figures.append({"figure": name, "workload": profile, "value": ratio,
                                "measured": f"{ratio:.2f}x ({per:.1f} us/call, floor {per_floor:.1f})",
                                "goal": "reported", "met": None})
            else:
                figures.append({"figure": name, "workload": profile, "value": ratio,
                                "measured": f"{ratio:.2f}x", "goal": f"<= {calls.goal:.1f}x",
                                "met": ratio <= calls.goal})
        print(f"  {calls.name}: normalize {best_n:.3f} s (floor {floor_n:.3f}), interpret "
              f"{best_i:.3f} s (floor {floor_i:.3f}), {n_calls['normalize']} calls")

        k = rows_before[calls.limit]
        check.normalize(calls.name, [r for res in norm_results for r in res["ledger_rows"]],
                        [f for res in norm_results for f in res["failures"]],
                        ref_row_texts[:k], ref_failures[:calls.limit - k])
        ref_snaps, ref_fails = reference_interpret(ref_engine, calls, ref_events)
        check.snapshots(f"interpret, {calls.name},",
                        [s for res in interp_results for s in res["snapshots"]], ref_snaps)
        check.failures(f"interpret, {calls.name},",
                       [f for res in interp_results for f in res["failures"]], ref_fails)
        del norm_results, interp_results, ref_snaps, ref_fails
    del ref_rows, ref_row_texts, ref_events, ref_engine, splits
    gc.collect()

    # -- engine side: one call of the first ENGINE_SIDE_EVENTS events --------
    probe = bandwidth_probe(repeat)
    out["probe"] = probe
    print(f"  memory-bound probe: 1 thread {probe['gib_per_s_1']:.1f} GiB/s, 2 threads "
          f"{probe['gib_per_s_2']:.1f} GiB/s, speedup {probe['speedup']:.2f}x")
    figures.append({"figure": "memory-bound probe, 2 threads vs 1", "workload": profile,
                    "value": probe["speedup"], "measured": f"{probe['speedup']:.2f}x",
                    "goal": "reported", "met": None})
    k = min(n_events, ENGINE_SIDE_EVENTS)
    part_mapping = mapping[:bisect.bisect_left(mapped_rows, rows_before[k])]
    with scratch_dir() as d:
        (d / "definitions.json").write_text(json.dumps(workload.definitions(profile)))
        write_lines(d / "events.jsonl", raws[:k])
        write_lines(d / "mapping.jsonl", part_mapping)
        write_lines(d / "cache.jsonl", cache)
        engine = out["engine_side"] = engine_alone(
            ["events", str(d / "definitions.json"), SOURCE, str(d / "events.jsonl"),
             str(d / "mapping.jsonl"), str(d / "cache.jsonl")], repeat)
    for op in ("normalize", "interpret"):
        engine_figure(figures, f"engine side, 2 workers vs 1: {op} of {k:,} events", profile,
                      engine, op, probe)


def engine_figure(figures: list[dict], name: str, profile: str, engine: dict, op: str,
                  probe: dict) -> None:
    goal = f">= probe {probe['speedup']:.2f}x"
    if "missing" in engine:
        figures.append({"figure": name, "workload": profile, "value": None,
                        "measured": f"n/a ({engine['missing']})", "goal": goal, "met": None})
        return
    t1, t2 = engine[op]["1"], engine[op]["2"]
    speedup = t1 / t2
    figures.append({"figure": name, "workload": profile, "value": speedup,
                    "measured": f"{speedup:.2f}x ({t1 * 1e3:.1f} ms with 1 worker, "
                                f"{t2 * 1e3:.1f} ms with 2)",
                    "goal": goal, "met": speedup >= probe["speedup"]})


# ---------------------------------------------------------------------------
# Stored entities: load_entities, tick, memory

def load_floor(chunks: list[list[dict]]) -> float:
    """pickle.dumps + pickle.loads of each call's input, timed like the call."""
    dumps, loads = pickle.dumps, pickle.loads
    total = 0.0
    for chunk in chunks:
        gc.disable()
        t0 = clock()
        out = loads(dumps(chunk))
        t1 = clock()
        gc.enable()
        del out
        total += t1 - t0
    return total


def timed_load(core, chunks: list[list[dict]]) -> float:
    load = core.load_entities
    total = 0.0
    for chunk in chunks:
        total += paused_call(load, chunk)[1]
    return total


def run_entities(profile: str, n_entities: int, repeat: int, check: Check, out: dict,
                 figures: list[dict], probe: dict) -> None:
    t = clock()
    chunks = list(workload.entity_chunks(n_entities, profile=profile))
    due = [e for chunk in chunks for e in workload.due_entities(chunk)]
    print(f"  {n_entities} stored entities, {len(due)} due ({clock() - t:.1f} s to build)")

    # The engine side first, while the files it reads need no room beside
    # the module's stores (its figure is listed with the others below).
    with scratch_dir() as d:
        (d / "definitions.json").write_text(json.dumps(workload.definitions(profile)))
        write_lines(d / "entities.jsonl", (e for chunk in chunks for e in chunk))
        write_lines(d / "due.jsonl", due)
        engine_tick = out["engine_side_tick"] = engine_alone(
            ["tick", str(d / "definitions.json"), str(d / "entities.jsonl"), str(d / "due.jsonl"),
             DUE_AT], repeat)

    # -- load_entities into a fresh engine (a restart) --------------------------
    core_mod = import_core()
    t_load, f_load, core2 = float("inf"), float("inf"), None
    for _ in range(repeat):
        core2 = None                        # the previous store is freed here, untimed
        gc.collect()
        core2 = core_mod.TavelinCore(2)
        t_load = min(t_load, timed_load(core2, chunks))
        f_load = min(f_load, load_floor(chunks))  # alternating, as for events
    ratio = t_load / f_load
    out["load_entities"] = {"module": t_load, "floor": f_load, "calls": len(chunks)}
    figures.append({"figure": f"load_entities of {n_entities:,} entities: time / floor",
                    "workload": profile, "value": ratio, "measured": f"{ratio:.2f}x",
                    "goal": "<= 1.0x", "met": ratio <= 1.0})
    print(f"  load_entities: {t_load:.3f} s (floor {f_load:.3f}), {len(chunks)} calls")
    core2.compile(workload.VERSION, workload.definitions(profile))
    core2.activate(workload.VERSION)
    core1 = new_core(1, profile)
    ref = reference.Engine()
    for chunk in chunks:
        core1.load_entities(chunk)
        ref.load_entities(chunk)
    del chunks, chunk
    cores = {2: core2, 1: core1}
    ref_due = ref.tick(DUE_AT)
    del ref
    gc.collect()
    if len(ref_due) != len(due):
        check.record("tick 10% due count", [f"{len(ref_due)} due, expected {len(due)}"], 1)

    # -- tick over the whole store ------------------------------------------------
    out["tick"] = {}
    for w, goal in ((2, 1.0), (1, 1.3)):
        core, best, floor, last, pickled = cores[w], float("inf"), float("inf"), None, b""
        for rep in range(repeat):
            core.load_entities(due)         # the due entities back as they were
            res, t = paused_call(core.tick, DUE_AT)
            last = res                      # the previous result is freed here, untimed
            del res
            best = min(best, t)
            if rep == 0:
                pickled = pickle.dumps(last)
            floor = min(floor, floor_op(DUE_AT, pickled))  # alternating, as for events
        del pickled
        ratio = best / floor
        out["tick"][f"{w} workers"] = {"module": best, "floor": floor, "snapshots": len(last)}
        label = "worker" if w == 1 else "workers"
        figures.append({"figure": f"tick, 10% of {n_entities:,} due, {w} {label}: time / floor",
                        "workload": profile, "value": ratio, "measured": f"{ratio:.2f}x",
                        "goal": f"<= {goal:.1f}x", "met": ratio <= goal})
        print(f"  tick, {w} {label}: {best:.3f} s (floor {floor:.3f}), {len(last)} snapshots")
        check.snapshots(f"tick, {w} {label},", last, ref_due)
        del last

    # -- per-call overhead: tick_entities of one due entity per call -----------
    ids = [e["entity_id"] for e in due[:max(1, len(due) // 10)]]
    args = [[eid] for eid in ids]
    tick_entities, best, results = core1.tick_entities, float("inf"), []
    for rep in range(repeat):
        core1.load_entities(due)
        keep = rep == repeat - 1
        total = 0.0
        for a in args:
            res, t = paused_call(tick_entities, a, DUE_AT)
            if keep:
                results.append(res)
            del res
            total += t
        best = min(best, total)
    floor = best_floor(repeat, [(a, DUE_AT) for a in args], results)
    ratio = best / floor
    out["tick_entities"] = {"module": best, "floor": floor, "calls": len(args)}
    figures.append({"figure": "tick_entities, 1-entity calls, 1 worker: time / floor",
                    "workload": profile, "value": ratio,
                    "measured": f"{ratio:.2f}x ({best / len(args) * 1e6:.1f} us/call, "
                                f"floor {floor / len(args) * 1e6:.1f})",
                    "goal": "reported", "met": None})
    by_id = {s["entity_id"]: s for s in ref_due}
    check.snapshots("tick_entities, 1-entity calls,", [s for r in results for s in r],
                    [by_id[i] for i in ids if i in by_id])
    del results, by_id, ref_due

    # -- engine side --------------------------------------------------------------
    engine_figure(figures, "engine side, 2 workers vs 1: tick, 10% due", profile, engine_tick,
                  "tick", probe)


def memory_child(n: int, profile: str) -> None:
    gc.collect()
    # Build and drop a few chunks first: the allocator then holds the memory
    # the chunks need, and the growth while loading is what the store keeps.
    for i, chunk in enumerate(workload.entity_chunks(n, profile=profile)):
        if i == 2:
            break
    del chunk
    gc.collect()
    core = import_core().TavelinCore(1)
    base = rss()
    for chunk in workload.entity_chunks(n, profile=profile):
        core.load_entities(chunk)
    count = core.entity_count()
    del chunk
    gc.collect()
    after = rss()
    print(json.dumps({"entities": count, "rss_base": base, "rss_after": after,
                      "bytes_per_entity": (after - base) / count}))


def measure_memory(n: int, profile: str) -> dict:
    out = subprocess.run([sys.executable, __file__, "--memory-child", str(n), profile],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------

def print_table(figures: list[dict]) -> None:
    """One row per figure and workload; the workloads of a figure side by side."""
    order: dict[str, int] = {}
    for f in figures:
        order.setdefault(f["figure"], len(order))
    figures = sorted(figures, key=lambda f: order[f["figure"]])
    w_fig = max(len(f["figure"]) for f in figures)
    w_meas = max(len(f["measured"]) for f in figures)
    w_goal = max(len(f["goal"]) for f in figures)
    print(f"\n{'figure':{w_fig}s}  {'workload':8s}  {'measured':{w_meas}s}  {'goal':{w_goal}s}  met?")
    for f in figures:
        met = "-" if f["met"] is None else "yes" if f["met"] else "NO"
        print(f"{f['figure']:{w_fig}s}  {f['workload']:8s}  {f['measured']:{w_meas}s}  "
              f"{f['goal']:{w_goal}s}  {met}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--scale", type=float, default=1.0,
                    help="fraction of the full sizes (100,000 events, 1,000,000 entities)")
    ap.add_argument("--repeat", type=int, default=3, help="timed runs per figure (the best counts)")
    ap.add_argument("--workload", choices=["all", *workload.PROFILES], default="all")
    ap.add_argument("--json", default=str(HERE / "results.json"), help="where to write results")
    ap.add_argument("--skip-memory", action="store_true")
    ap.add_argument("--memory-child", nargs=2, metavar=("N", "PROFILE"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.memory_child:
        memory_child(int(args.memory_child[0]), args.memory_child[1])
        return

    core_mod = import_core()
    started, load_before = clock(), os.getloadavg()
    n_events = max(100, int(100_000 * args.scale))
    n_entities = max(1000, int(1_000_000 * args.scale))
    R = args.repeat
    profiles = list(workload.PROFILES) if args.workload == "all" else [args.workload]
    print(f"tavelin._core {core_mod.__version__} from {Path(core_mod.__file__).parent}")
    print(f"python {platform.python_version()}, {os.cpu_count()} cpus, {n_events} events, "
          f"{n_entities} entities, best of {R}, workloads {', '.join(profiles)}")

    figures: list[dict] = []
    per_workload: dict[str, dict] = {}
    checks: dict[str, Check] = {}
    for profile in profiles:
        print(f"\n{profile} workload: normalize and interpret")
        check = checks[profile] = Check(profile)
        out = per_workload[profile] = {}
        t = clock()
        run_events(profile, n_events, R, check, out, figures)
        gc.collect()
        print(f"  ({clock() - t:.0f} s)\n{profile} workload: stored entities")
        t = clock()
        run_entities(profile, n_entities, R, check, out, figures, out["probe"])
        gc.collect()
        print(f"  ({clock() - t:.0f} s)")
        if not args.skip_memory:
            memory = out["memory"] = measure_memory(n_entities, profile)
            b = memory["bytes_per_entity"]
            figures.append({"figure": "bytes per stored entity", "workload": profile,
                            "value": b, "measured": f"{b:.0f} B", "goal": "<= 160 B",
                            "met": b <= 160})
            print(f"  memory: {b:.0f} bytes per stored entity")
        figures.append({"figure": "module results equal the pure-Python reference's",
                        "workload": profile, "value": check.equal,
                        "measured": "yes" if check.equal else "NO", "goal": "yes",
                        "met": check.equal})

    print_table(figures)
    print("\n(engine side: the engine's work alone, no Python side, timed by "
          "bench/engine/engine_side on the same inputs.)")
    load_after = os.getloadavg()
    if max(load_before[0], load_after[0]) > 1.5:
        print(f"WARNING: the machine was busy (load {load_before[0]:.1f} before, "
              f"{load_after[0]:.1f} after); timings are not reliable")
    equal = all(c.equal for c in checks.values())
    print(f"results equal to the pure-Python reference: {'yes' if equal else 'NO'}; "
          f"{clock() - started:.0f} s in all")

    report = {
        "scale": args.scale, "events": n_events, "entities": n_entities, "repeat": R,
        "environment": {"python": platform.python_version(), "cpus": os.cpu_count(),
                        "machine": platform.machine(), "module": core_mod.__version__,
                        "load_before": load_before, "load_after": load_after},
        "figures": figures, "workloads": per_workload,
        "equality": {p: c.results for p, c in checks.items()}, "all_equal": equal,
    }
    Path(args.json).write_text(json.dumps(report, indent=2, ensure_ascii=False) + "\n")
    print(f"written {args.json}")
    if not equal:
        sys.exit(1)


if __name__ == "__main__":
    main()
