"""Many Python threads on one engine object at once, for a bounded time.

Two runs:
- every one of the nineteen methods in a random mix from every thread: the
  only exceptions are the access conflicts ("Already borrowed", "Already
  mutably borrowed") and, once some thread has called `close`, the missing
  version errors that `close` implies; afterwards the object still works;
- the entity and cache methods on disjoint id ranges per thread, next to
  batch calls (normalize, interpret, tick) from all threads: besides the
  access conflicts nothing fails, and at the end the store holds exactly the
  entities and the cache exactly the hints that each thread's own record of
  its calls says it should (no entity lost, none left over, counts add up).
"""

import os
import random
import sys
import threading
import time

import pytest

from tavelin import TavelinCore

THREADS = int(os.environ.get("TAVELIN_STRESS_THREADS", "8"))
SECONDS = float(os.environ.get("TAVELIN_STRESS_SECONDS", "3"))
T0 = "2024-05-01T10:00:00Z"
BORROW = {"Already borrowed", "Already mutably borrowed"}
AFTER_CLOSE = {
    "Active version 'v1' not found in compiled definitions",
    "Active version not found",
    "Version 'v1' has not been compiled",
}

# Time rules exist but never fire before year 3000, so `tick` only reads:
# a tick's write-back cannot race with a delete and bring an entity back.
DEFINITIONS = {
    "entities": {
        "item": {
            "starts": "new",
            "identity": {"ref": {}},
            "properties": {"n": {"type": "integer", "default": 0}, "double": {"type": "integer", "compute": "entity.n * 2"}},
            "states": {
                "new": {
                    "when": {
                        "seen": {"effects": ["create", {"increment": {"property": "n"}}]},
                        "moved": {"effects": [{"transition": {"to": "moved"}}]},
                    },
                    "after": [{"type": "inactivity", "threshold": "365000d", "effects": [{"transition": {"to": "old"}}]}],
                },
                "moved": {"when": {"seen": {"effects": [{"increment": {"property": "n", "by": 10}}]}}},
                "old": None,
            },
        }
    },
    "sources": {
        "feed": {
            "event_type": "kind",
            "timestamp": "at",
            "events": {
                "seen": {"mappings": {"ref": {"from": "ref"}, "payload": {"from": "payload"}}, "hints": {"item": ["ref"]}},
                "moved": {"mappings": {"ref": {"from": "ref"}}},
            },
        }
    },
}


def raw(ref, kind="seen"):
    return {"kind": kind, "at": T0, "ref": ref, "payload": [ref, 1, 2.5, None]}


def entity(eid, n=0):
    return {"entity_id": eid, "entity_type": "item", "state": "new", "properties": {"n": n}, "last_event_time": T0}


def ledger(ref):
    return {
        "event_id": f"e_{ref}",
        "event_type": "seen",
        "timestamp": T0,
        "source": "feed",
        "data": {"ref": ref},
        "raw": raw(ref),
        "resolution_hints": {"item": {"ref": ref}},
    }


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.ok = 0
        self.rejected = 0
        self.by_method = {}

    def add(self, method, ok):
        with self.lock:
            if ok:
                self.ok += 1
            else:
                self.rejected += 1
            self.by_method[method] = self.by_method.get(method, 0) + 1


def run_threads(worker, n=THREADS):
    """Runs worker(index, deadline) on n threads started together; re-raises
    the first exception any of them hit."""
    errors = []
    barrier = threading.Barrier(n)

    def body(i):
        try:
            barrier.wait()
            worker(i, time.monotonic() + SECONDS)
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            errors.append(e)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=body, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=SECONDS + 120)
        assert not any(t.is_alive() for t in threads), "a thread did not finish"
    finally:
        sys.setswitchinterval(old)
    if errors:
        raise errors[0]


def call(stats, allowed, method, fn, *args):
    """One call: (True, its result), or (False, None) when it was refused
    with one of the allowed messages; any other exception propagates."""
    try:
        result = fn(*args)
    except (RuntimeError, ValueError) as e:
        if type(e) not in (RuntimeError, ValueError) or str(e) not in allowed:
            raise
        stats.add(method, False)
        return False, None
    stats.add(method, True)
    return True, result


def new_core():
    core = TavelinCore(2)
    core.compile("v1", DEFINITIONS)
    core.activate("v1")
    return core


def test_every_method_from_many_threads():
    core = new_core()
    stats = Stats()
    allowed = BORROW | AFTER_CLOSE

    def worker(i, deadline):
        rng = random.Random(i)
        ids = [f"t{i}-{k}" for k in range(20)]
        methods = [
            ("compile", lambda: core.compile("v1", DEFINITIONS)),
            ("activate", lambda: core.activate("v1")),
            ("normalize", lambda: core.normalize("feed", [raw(rng.choice(ids)) for _ in range(rng.randint(0, 30))])),
            ("renormalize", lambda: core.renormalize([{"sequence": k, "source": "feed", "raw": raw(x)}
                                                      for k, x in enumerate(rng.sample(ids, 5))])),
            ("load_events", lambda: core.load_events([ledger(x) for x in rng.sample(ids, 3)])),
            ("interpret", lambda: core.interpret([(k, rng.choice(ids), "item") for k in range(rng.randint(0, 40))])),
            ("tick", lambda: core.tick("2024-06-01T00:00:00Z")),
            ("tick_entities", lambda: core.tick_entities(rng.sample(ids, 4), "2024-06-01T00:00:00Z")),
            ("resolve_cache", lambda: core.resolve_cache([("item", x) for x in rng.sample(ids, 5)])),
            ("update_cache", lambda: core.update_cache([("item", x, x) for x in rng.sample(ids, 5)])),
            ("remove_from_cache", lambda: core.remove_from_cache([("item", x) for x in rng.sample(ids, 2)])),
            ("merge", lambda: core.merge(rng.choice(ids), rng.choice(ids))),
            ("delete", lambda: core.delete(rng.choice(ids))),
            ("clear", lambda: core.clear()),
            ("clear_identity_cache", lambda: core.clear_identity_cache()),
            ("load_entities", lambda: core.load_entities([entity(x) for x in rng.sample(ids, 5)])),
            ("entity_count", lambda: core.entity_count()),
            ("definition_hashes", lambda: core.definition_hashes("v1")),
            ("close", lambda: core.close()),
        ]
        # close is rare so that most of the run has a version to work with.
        weights = [3] * (len(methods) - 1) + [0.2]
        while time.monotonic() < deadline:
            name, fn = rng.choices(methods, weights)[0]
            call(stats, allowed, name, fn)

    run_threads(worker)
    print(f"\nstress, every method: {THREADS} threads, {SECONDS:.0f} s, {stats.ok + stats.rejected} calls "
          f"({stats.ok} done, {stats.rejected} refused)")
    assert set(stats.by_method) == {
        "compile", "activate", "normalize", "renormalize", "load_events", "interpret", "tick", "tick_entities",
        "resolve_cache", "update_cache", "remove_from_cache", "merge", "delete", "clear", "clear_identity_cache",
        "load_entities", "entity_count", "definition_hashes", "close",
    }  # fmt: skip
    assert stats.ok > 0

    # The object still works as a fresh one would.
    core.close()
    assert core.entity_count() == 0
    core.compile("v1", DEFINITIONS)
    assert core.load_entities([entity(f"x{k}") for k in range(50)]) == 50
    assert core.entity_count() == 50
    out = core.normalize("feed", [raw("x1"), raw("x2")])
    assert out["count"] == 2
    result = core.interpret([(0, "x1", "item"), (1, "y", "item")])
    assert {s["entity_id"] for s in result["snapshots"]} == {"x1", "y"}
    assert core.entity_count() == 51


def test_store_stays_consistent_under_concurrent_calls():
    core = new_core()
    stats = Stats()
    models = [None] * THREADS
    caches = [None] * THREADS

    def worker(i, deadline):
        rng = random.Random(1000 + i)
        universe = [f"t{i}-{k}" for k in range(40)]
        live = set()
        cache = {}

        def load():
            batch = rng.sample(universe, 6)
            if call(stats, BORROW, "load_entities", core.load_entities, [entity(x) for x in batch])[0]:
                live.update(batch)

        def delete():
            x = rng.choice(universe)
            if call(stats, BORROW, "delete", core.delete, x)[0]:
                live.discard(x)

        def merge():
            a, b = rng.sample(universe, 2)
            done, snap = call(stats, BORROW, "merge", core.merge, a, b)
            if done:
                live.discard(a)
                assert snap["entity_id"] == b
                assert (snap["state"] != "") == (b in live), snap

        def batch():
            refs = [rng.choice(universe) for _ in range(rng.randint(1, 20))]
            done, out = call(stats, BORROW, "normalize", core.normalize, "feed", [raw(r) for r in refs])
            if not done:
                return
            assert out["failures"] == [] and out["count"] == len(refs)
            # Another thread may replace or consume the held events before
            # this interpret runs; the mapping still names only this
            # thread's ids, and the snapshots say which of them now exist.
            mapping = [(k, refs[k], "item") for k in range(len(refs))]
            done, result = call(stats, BORROW, "interpret", core.interpret, mapping)
            if done:
                assert result["failures"] == []
                for s in result["snapshots"]:
                    assert s["entity_id"] in refs
                    live.add(s["entity_id"])

        def tick():
            if rng.random() < 0.5:
                out = call(stats, BORROW, "tick", core.tick, "2024-06-01T00:00:00Z")
            else:
                out = call(stats, BORROW, "tick_entities", core.tick_entities, rng.sample(universe, 5),
                           "2024-06-01T00:00:00Z")
            assert out[1] in (None, [])

        def cache_ops():
            pairs = rng.sample(universe, 4)
            if rng.random() < 0.6:
                if call(stats, BORROW, "update_cache", core.update_cache, [("item", p, p + "!") for p in pairs])[0]:
                    cache.update({p: p + "!" for p in pairs})
            elif call(stats, BORROW, "remove_from_cache", core.remove_from_cache, [("item", p) for p in pairs])[0]:
                for p in pairs:
                    cache.pop(p, None)
            done, got = call(stats, BORROW, "resolve_cache", core.resolve_cache, [("item", p) for p in universe])
            if done:
                assert {h: e for _, h, e in got["resolved"]} == cache
                assert len(got["resolved"]) + len(got["unresolved"]) == len(universe)

        def read():
            call(stats, BORROW, "entity_count", core.entity_count)
            call(stats, BORROW, "definition_hashes", core.definition_hashes, "v1")

        ops = [load, delete, merge, batch, tick, cache_ops, read]
        while time.monotonic() < deadline:
            rng.choice(ops)()
        models[i] = (universe, live)
        caches[i] = (universe, cache)

    run_threads(worker)
    total = stats.ok + stats.rejected
    print(f"\nstress, consistency: {THREADS} threads, {SECONDS:.0f} s, {total} calls "
          f"({stats.ok} done, {stats.rejected} refused)")

    expected = sum(len(live) for _, live in models)
    assert core.entity_count() == expected
    for universe, live in models:
        for x in universe:
            snap = core.merge("\0probe", x)  # reads x without changing anything
            assert (snap["state"] != "") == (x in live), (x, snap)
    for universe, cache in caches:
        got = core.resolve_cache([("item", p) for p in universe])
        assert {h: e for _, h, e in got["resolved"]} == cache
    assert core.entity_count() == expected
