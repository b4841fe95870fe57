"""Benchmarks of tavelin._core against pure Python and a pickle floor.

Measured side by side in one run, on the workload of workload.py:

* normalize of 100,000 raw events (end to end: the method call with its
  conversions) -- module with 1 and 2 workers, the pure-Python reference,
  and the floor (pickle.dumps of the input + pickle.loads of the pickled
  result);
* interpret of those events with the entity mapping an application resolves
  from the ledger rows' hints through the identity cache;
* tick over 1,000,000 stored entities, once with none due and once with 10%
  due;
* engine-side time (interpreter lock released) with 1 and 2 workers;
* bytes per stored entity from resident-memory growth over load_entities.

Every module result is checked equal to the reference's before any figure is
reported. Prints a table of ratios with their goals and writes
bench/results.json.

    python bench/run.py                 # full size
    python bench/run.py --scale 0.05    # quick try
"""

from __future__ import annotations

import argparse
import gc
import itertools
import json
import os
import pickle
import platform
import re
import subprocess
import sys
import threading
import time
from collections import defaultdict
from pathlib import Path
from typing import Any, Callable

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import reference  # noqa: E402
import workload  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")
REALTIME = False          # set in main(): may the lock sampler run real-time?
MIN_ENGINE_SIDE = 0.005   # s: below this a call has no engine-side work to spread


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


# ---------------------------------------------------------------------------
# Timing

class Seconds(float):
    """A wall time that also carries the process CPU time (all threads) of
    the same run, which a busy machine disturbs much less."""
    cpu: float = 0.0


def best_of(repeat: int, fn: Callable[[], Any], setup: Callable[[], Any] | None = None
            ) -> tuple[Seconds, Any]:
    """Smallest wall time of ``repeat`` calls of fn (setup runs untimed before
    each); returns it with the last result."""
    best, result = Seconds("inf"), None
    for _ in range(repeat):
        if setup is not None:
            setup()
        result = None
        gc.collect()
        c = time.process_time()
        t = time.perf_counter()
        result = fn()
        wall = time.perf_counter() - t
        if wall < best:
            best = Seconds(wall)
            best.cpu = time.process_time() - c
    return best, result


class ReleasedClock:
    """Measures how long a call on this thread leaves the interpreter lock free.

    A sampler thread wakes every 0.5 ms and notes the time; it can only run
    while the lock is free, so the short gaps between its notes add up to the
    time the call spent with the lock released, and the long gaps are the
    call's own Python-side work. The sampler asks for real-time scheduling
    (it needs root or CAP_SYS_NICE); without it, a busy machine makes the
    lock-free time come out too short."""

    GAP = 0.002

    def __init__(self) -> None:
        self.samples: list[float] = []
        self._stop = threading.Event()
        self._ready = threading.Event()

    def _run(self) -> None:
        # The sampler must not wait for a core when the machine is busy, or
        # its late wake-ups would pass for time the lock was held.
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
            self.realtime = True
        except (AttributeError, OSError):
            self.realtime = False
        note, sleep, stop = self.samples.append, time.sleep, self._stop.is_set
        self._ready.set()
        while not stop():
            note(time.perf_counter())
            sleep(0.0005)

    def measure(self, fn: Callable[[], Any]) -> tuple[float, float, Any]:
        """(wall time, lock-free time, result) of fn()."""
        th = threading.Thread(target=self._run, daemon=True)
        th.start()
        self._ready.wait()
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        t1 = time.perf_counter()
        self._stop.set()
        th.join()
        inside = [t0] + [s for s in self.samples if t0 < s < t1] + [t1]
        free = sum(b - a for a, b in zip(inside, inside[1:]) if b - a < self.GAP)
        return t1 - t0, free, result


def realtime_available() -> bool:
    """Whether a thread of this process may take real-time scheduling."""
    ok = []

    def probe() -> None:
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
            ok.append(True)
        except (AttributeError, OSError):
            pass
    th = threading.Thread(target=probe)
    th.start()
    th.join()
    return bool(ok)


def engine_side(repeat: int, calls: dict[int, Callable[[], Any]],
                setups: dict[int, Callable[[], Any]] | None = None) -> dict:
    """Engine-side (lock-free) time of a call with 1 and 2 workers, from the
    fastest of ``repeat`` runs each.

    With a real-time sampler both are measured directly. Without one, a
    sampler is only trusted while a core is left for it, i.e. with 1 worker:
    the Python-side part measured there is then taken off the 2-worker wall
    time."""
    out: dict[str, float] = {}
    for w, call in calls.items():
        best = None
        for _ in range(repeat):
            if setups is not None:
                setups[w]()
            wall, free, _ = ReleasedClock().measure(call)
            if best is None or wall < best[0]:
                best = (wall, free)
        out[f"wall_{w}"], out[f"engine_{w}"] = best
    out["python_side"] = out["wall_1"] - out["engine_1"]
    out["direct"] = REALTIME
    if not REALTIME:
        out["engine_2"] = out["wall_2"] - out["python_side"]
    # A difference of two noisy walls that leaves (almost) nothing is no figure.
    reliable = out["engine_2"] > 0.05 * out["wall_2"] and out["engine_1"] > 0
    # Nor is a call whose engine side is too short to spread over workers.
    out["no_work"] = out["engine_1"] < MIN_ENGINE_SIDE
    out["speedup"] = out["engine_1"] / out["engine_2"] if reliable and not out["no_work"] else None
    return out


def floor_time(repeat: int, call_input: Any, result: Any) -> float:
    """pickle.dumps of the input plus pickle.loads of the pickled result."""
    pickled_result = pickle.dumps(result)
    t_in, _ = best_of(repeat, lambda: pickle.dumps(call_input))
    t_out, _ = best_of(repeat, lambda: pickle.loads(pickled_result))
    return t_in + t_out


# ---------------------------------------------------------------------------
# Equality

def canon(x: Any) -> Any:
    """Comparable form that keeps types apart (1, 1.0 and True differ) and
    ignores dict order."""
    if isinstance(x, dict):
        return ("d", tuple(sorted((k, canon(v)) for k, v in x.items())))
    if isinstance(x, (list, tuple)):
        return ("l", tuple(canon(i) for i in x))
    return (type(x).__name__, x)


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
    def __init__(self) -> None:
        self.results: dict[str, dict] = {}

    def record(self, name: str, mismatches: list[str], compared: int) -> None:
        self.results[name] = {"equal": not mismatches, "compared": compared,
                              "mismatches": len(mismatches), "examples": mismatches[:5]}
        status = "equal" if not mismatches else f"{len(mismatches)} MISMATCHES"
        print(f"  check {name}: {compared} compared, {status}")
        for m in mismatches[:5]:
            print("     ", m[:600])

    def normalize(self, mod: dict, ref: dict) -> None:
        bad = []
        if mod["count"] != ref["count"]:
            bad.append(f"count {mod['count']} != {ref['count']}")
        for i, (a, b) in enumerate(zip(mod["ledger_rows"], ref["ledger_rows"])):
            if canon(a) != canon(b):
                keys = [k for k in a if canon(a.get(k)) != canon(b.get(k))]
                bad.append(f"row {i} differs in {keys}: module {[a.get(k) for k in keys]!r} "
                           f"python {[b.get(k) for k in keys]!r}")
        self.record("normalize rows", bad, len(ref["ledger_rows"]))
        bad = []
        if len(mod["failures"]) != len(ref["failures"]):
            bad.append(f"{len(mod['failures'])} failures != {len(ref['failures'])}")
        for a, b in zip(mod["failures"], ref["failures"]):
            a, b = mask_failure(a), mask_failure(b)
            if canon(a) != canon(b):
                bad.append(f"module {a!r} python {b!r}")
        self.record("normalize failures", bad, len(ref["failures"]))

    def interpret(self, mod: dict, ref: dict) -> None:
        def per_entity(snaps):
            out = defaultdict(list)
            for s in snaps:
                out[s["entity_id"]].append(canon(s))
            return out
        a, b = per_entity(mod["snapshots"]), per_entity(ref["snapshots"])
        bad = []
        if len(mod["snapshots"]) != len(ref["snapshots"]):
            bad.append(f"{len(mod['snapshots'])} snapshots != {len(ref['snapshots'])}")
        for eid in sorted(set(a) | set(b)):
            if a.get(eid) != b.get(eid):
                ma = [s for s in mod["snapshots"] if s["entity_id"] == eid]
                mb = [s for s in ref["snapshots"] if s["entity_id"] == eid]
                bad.append(f"entity {eid}: module {ma!r} python {mb!r}")
        self.record("interpret snapshots", bad, len(ref["snapshots"]))
        fa = sorted(canon(f) for f in mod["failures"])
        fb = sorted(canon(f) for f in ref["failures"])
        self.record("interpret failures",
                    [] if fa == fb else [f"module {mod['failures'][:3]!r} python "
                                         f"{ref['failures'][:3]!r}"], len(fb))

    def tick(self, name: str, mod: list, ref: list) -> None:
        a = {s["entity_id"]: canon(s) for s in mod}
        b = {s["entity_id"]: canon(s) for s in ref}
        bad = []
        if len(mod) != len(ref) or len(a) != len(mod):
            bad.append(f"{len(mod)} snapshots != {len(ref)}")
        for eid in sorted(set(a) | set(b)):
            if a.get(eid) != b.get(eid):
                ma = next((s for s in mod if s["entity_id"] == eid), None)
                mb = next((s for s in ref if s["entity_id"] == eid), None)
                bad.append(f"entity {eid}: module {ma!r} python {mb!r}")
        self.record(name, bad, len(ref))


# ---------------------------------------------------------------------------
# Memory (runs in a child process so nothing else is in the heap)

def memory_child(n: int, which: str) -> None:
    gc.collect()
    # Build and drop a few chunks first: the allocator then holds the memory
    # the chunks need, and the growth while loading is what the store keeps.
    for chunk in itertools.islice(workload.entity_chunks(n), 3):
        pass
    del chunk
    gc.collect()
    before = rss()
    if which == "module":
        core = import_core().TavelinCore(1)
        base = rss()
        for chunk in workload.entity_chunks(n):
            core.load_entities(chunk)
        count = core.entity_count()
    else:
        core = reference.Engine()
        base = rss()
        for chunk in workload.entity_chunks(n):
            core.load_entities(chunk)
        count = core.entity_count()
    del chunk
    gc.collect()
    after = rss()
    print(json.dumps({"entities": count, "rss_before": before, "rss_base": base,
                      "rss_after": after, "bytes_per_entity": (after - base) / count}))


def measure_memory(n: int, which: str) -> dict:
    out = subprocess.run([sys.executable, __file__, "--memory-child", str(n), which],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------

def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--scale", type=float, default=1.0,
                    help="fraction of the full sizes (100,000 events, 1,000,000 entities)")
    ap.add_argument("--repeat", type=int, default=3, help="timed runs per module figure")
    ap.add_argument("--ref-repeat", type=int, default=1,
                    help="timed runs per pure-Python figure")
    ap.add_argument("--json", default=str(HERE / "results.json"), help="where to write results")
    ap.add_argument("--skip-memory", action="store_true")
    ap.add_argument("--memory-child", nargs=2, metavar=("N", "WHICH"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.memory_child:
        memory_child(int(args.memory_child[0]), args.memory_child[1])
        return

    core_mod = import_core()
    global REALTIME
    REALTIME = realtime_available()
    load_before = os.getloadavg()
    n_events = max(100, int(100_000 * args.scale))
    n_entities = max(1000, int(1_000_000 * args.scale))
    R, RR = args.repeat, args.ref_repeat
    print(f"tavelin._core {core_mod.__version__} from {Path(core_mod.__file__).parent}")
    print(f"python {platform.python_version()}, {os.cpu_count()} cpus, "
          f"{n_events} events, {n_entities} entities, best of {R} (python: {RR})")

    timings: dict[str, dict] = {}
    engine: dict[str, dict] = {}
    check = Check()

    cores = {}
    for w in (1, 2):
        c = core_mod.TavelinCore(w)
        c.compile(workload.VERSION, workload.definitions())
        c.activate(workload.VERSION)
        cores[w] = c

    # -- normalize ----------------------------------------------------------
    print("\nnormalize")
    raws = workload.raw_events(n_events)
    src = workload.SOURCE
    t1, _ = best_of(R, lambda: cores[1].normalize(src, raws))
    t2, mod_norm = best_of(R, lambda: cores[2].normalize(src, raws))
    normalizer = reference.Normalizer()
    tp, (ref_norm, ref_events) = best_of(RR, lambda: normalizer.normalize(raws))
    tf = floor_time(R, raws, mod_norm)
    timings["normalize"] = {"module_1": t1, "module_2": t2, "python": tp, "floor": tf,
                          "cpu_module_1": t1.cpu, "cpu_python": tp.cpu}
    engine["normalize"] = engine_side(R, {w: (lambda w=w: cores[w].normalize(src, raws))
                                          for w in cores})
    check.normalize(mod_norm, ref_norm)
    rows = mod_norm["ledger_rows"]

    # -- identity resolution and interpret ------------------------------------
    print("interpret")
    ref_engine = reference.Engine()
    t_res_py, (mapping_ref, fresh) = best_of(1, lambda: workload.resolve_mapping(
        ref_norm["ledger_rows"], ref_engine.resolve_cache, ref_engine.update_cache))
    t_res_mod = None
    for w, c in cores.items():
        c.clear_identity_cache()
        t, (mapping, _) = best_of(1, lambda: workload.resolve_mapping(
            rows, c.resolve_cache, c.update_cache))
        t_res_mod = t if t_res_mod is None else min(t, t_res_mod)
        if mapping != mapping_ref:
            sys.exit("the mapping resolved through the module's identity cache differs")
    cache = dict(ref_engine.identity)

    def prepare(w: int) -> Callable[[], None]:
        def setup() -> None:
            cores[w].clear()
            cores[w].normalize(src, raws)
        return setup

    def ref_setup() -> None:
        ref_engine.entities.clear()
        ref_engine.identity = dict(cache)

    t1, _ = best_of(R, lambda: cores[1].interpret(mapping), prepare(1))
    t2, mod_interp = best_of(R, lambda: cores[2].interpret(mapping), prepare(2))
    tp, ref_interp = best_of(RR, lambda: ref_engine.interpret(ref_events, mapping), ref_setup)
    tf = floor_time(R, mapping, mod_interp)
    timings["interpret"] = {"module_1": t1, "module_2": t2, "python": tp, "floor": tf,
                          "cpu_module_1": t1.cpu, "cpu_python": tp.cpu}
    timings["resolve mapping (application side)"] = {"module_cache": t_res_mod,
                                                     "python_cache": t_res_py}
    engine["interpret"] = engine_side(R, {w: (lambda w=w: cores[w].interpret(mapping))
                                          for w in cores}, {w: prepare(w) for w in cores})
    check.interpret(mod_interp, ref_interp)
    if cores[2].entity_count() != ref_engine.entity_count():
        check.record("interpret entity count",
                     [f"{cores[2].entity_count()} != {ref_engine.entity_count()}"], 1)
    del mod_norm, ref_norm, ref_events, mod_interp, ref_interp, rows
    gc.collect()

    # -- tick -----------------------------------------------------------------
    print("tick")
    for c in cores.values():
        c.clear()
    ref_engine = reference.Engine()
    due: list[dict] = []
    t_load = {"module": 0.0, "python": 0.0}
    for chunk in workload.entity_chunks(n_entities):
        for c in cores.values():
            t = time.perf_counter()
            c.load_entities(chunk)
            t_load["module"] += (time.perf_counter() - t) / len(cores)
        t = time.perf_counter()
        ref_engine.load_entities(chunk)
        t_load["python"] += time.perf_counter() - t
        due.extend(workload.due_entities(chunk))
        del chunk
    timings["load_entities"] = t_load
    none_at, due_at = workload.TICK_NONE_AT, workload.TICK_DUE_AT

    t1, _ = best_of(R, lambda: cores[1].tick(none_at))
    t2, mod_none = best_of(R, lambda: cores[2].tick(none_at))
    tp, ref_none = best_of(RR, lambda: ref_engine.tick(none_at))
    tf = floor_time(R, none_at, mod_none)
    timings["tick, none due"] = {"module_1": t1, "module_2": t2, "python": tp, "floor": tf,
                          "cpu_module_1": t1.cpu, "cpu_python": tp.cpu}
    engine["tick, none due"] = engine_side(R, {w: (lambda w=w: cores[w].tick(none_at))
                                               for w in cores})
    check.tick("tick none due", mod_none, ref_none)

    def reload(w: int) -> Callable[[], None]:
        return lambda: cores[w].load_entities(due)

    t1, _ = best_of(R, lambda: cores[1].tick(due_at), reload(1))
    t2, mod_due = best_of(R, lambda: cores[2].tick(due_at), reload(2))
    tp, ref_due = best_of(RR, lambda: ref_engine.tick(due_at),
                          lambda: ref_engine.load_entities(due))
    tf = floor_time(R, due_at, mod_due)
    timings["tick, 10% due"] = {"module_1": t1, "module_2": t2, "python": tp, "floor": tf,
                          "cpu_module_1": t1.cpu, "cpu_python": tp.cpu}
    engine["tick, 10% due"] = engine_side(R, {w: (lambda w=w: cores[w].tick(due_at))
                                              for w in cores}, {w: reload(w) for w in cores})
    check.tick("tick 10% due", mod_due, ref_due)
    if len(ref_due) != len(due):
        check.record("tick 10% due count", [f"{len(ref_due)} due, expected {len(due)}"], 1)
    del cores, ref_engine, due, mod_none, ref_none, mod_due, ref_due
    gc.collect()

    # -- memory ---------------------------------------------------------------
    memory = {}
    if not args.skip_memory:
        print("memory")
        memory["module"] = measure_memory(n_entities, "module")
        memory["python"] = measure_memory(n_entities, "python")

    # -- report ---------------------------------------------------------------
    goals = []

    def goal(name: str, value: float | None, op: str, target: float, unit: str = "x") -> None:
        ok = value is not None and (value >= target if op == ">=" else value <= target)
        goals.append({"measure": name, "value": value, "goal": f"{op} {target:g}{unit}",
                      "met": ok})

    for op in ("normalize", "interpret"):
        t = timings[op]
        goal(f"{op}: faster than pure Python", t["python"] / t["module_2"], ">=", 10)
        goal(f"{op}: time / floor", t["module_2"] / t["floor"], "<=", 1.5)
    for op in ("tick, none due", "tick, 10% due"):
        t = timings[op]
        goal(f"{op}: faster than pure Python", t["python"] / t["module_2"], ">=", 50)
    for op, e in engine.items():
        if e["no_work"]:
            goals.append({"measure": f"{op}: engine side, 2 workers vs 1", "value": None,
                          "goal": ">= 1.8x", "met": None})
        else:
            goal(f"{op}: engine side, 2 workers vs 1", e["speedup"], ">=", 1.8)
    if memory:
        goal("bytes per stored entity", memory["module"]["bytes_per_entity"], "<=", 250, " B")

    print("\nwall time of the call (s)        module w1  module w2  pure Python     floor"
          "  python/floor | cpu: module w1  pure Python  ratio")
    for op, t in timings.items():
        if "module_1" in t:
            print(f"  {op:30s} {t['module_1']:9.4f}  {t['module_2']:9.4f}  {t['python']:11.4f}"
                  f"  {t['floor']:8.4f}  {t['python'] / max(t['floor'], 1e-9):11.1f}x"
                  f" |   {t['cpu_module_1']:11.4f}  {t['cpu_python']:11.4f}"
                  f"  {t['cpu_python'] / max(t['cpu_module_1'], 1e-9):5.1f}x")
    print("  (python/floor bounds the speedup over pure Python of a call that costs "
          "no more than its floor)")
    t = timings["load_entities"]
    print(f"  {'load_entities (per core)':30s} {t['module']:9.4f}  {'':9s}  {t['python']:11.4f}")
    t = timings["resolve mapping (application side)"]
    print(f"  {'resolve mapping via cache':30s} {t['module_cache']:9.4f}  {'':9s}  "
          f"{t['python_cache']:11.4f}")
    how = "measured" if REALTIME else "2 workers: wall less the 1-worker python side"
    print(f"\nengine side, lock released (s)   1 worker  2 workers  speedup   python side  ({how})")
    for op, e in engine.items():
        speedup = "   n/a " if e["speedup"] is None else f"{e['speedup']:6.2f}x"
        print(f"  {op:30s} {e['engine_1']:9.4f}  {e['engine_2']:9.4f}  {speedup}"
              f"  {e['python_side']:9.4f}")
    if memory:
        print("\nresident memory per stored entity: module "
              f"{memory['module']['bytes_per_entity']:.0f} B, pure Python "
              f"{memory['python']['bytes_per_entity']:.0f} B")
    print("\ngoals (module with 2 workers)")
    for g in goals:
        unit = " B" if g["measure"].startswith("bytes") else "x"
        value = "      n/a" if g["value"] is None else f"{g['value']:9.2f}"
        unit = "" if g["value"] is None else unit
        verdict = ("n/a: no engine-side work to spread" if g["met"] is None
                   else "met" if g["met"] else "NOT MET")
        print(f"  {g['measure']:48s} {value}{unit:2s}  goal {g['goal']:9s}  {verdict}")
    load_after = os.getloadavg()
    if max(load_before[0], load_after[0]) > 1.5:
        print(f"\nWARNING: the machine was busy (load {load_before[0]:.1f} before, "
              f"{load_after[0]:.1f} after); timings are not reliable")
    equal = all(r["equal"] for r in check.results.values())
    print(f"\nresults equal to the pure-Python reference: {'yes' if equal else 'NO'}")

    report = {
        "scale": args.scale, "events": n_events, "entities": n_entities, "repeat": R,
        "python_repeat": RR,
        "environment": {"python": platform.python_version(), "cpus": os.cpu_count(),
                        "module": core_mod.__version__,
                        "load_before": load_before, "load_after": os.getloadavg(),
                        "realtime_sampler": REALTIME},
        "timings": timings, "engine_side": engine, "memory": memory, "goals": goals,
        "equality": check.results, "all_equal": equal,
    }
    Path(args.json).write_text(json.dumps(report, indent=2, ensure_ascii=False) + "\n")
    print(f"written {args.json}")
    if not equal:
        sys.exit(1)


if __name__ == "__main__":
    main()
