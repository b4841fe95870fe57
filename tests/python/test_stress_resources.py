"""Resource safety: no reference is kept or leaked, on success or failure.

- The objects handed to the methods come back with the reference counts
  they had, after successful calls and after every kind of failed call.
- Every object in a result is owned by its container alone, so dropping the
  result frees all of it (reference counts checked object by object).
- A workload that calls every method, failures included, repeated many
  times, keeps Python's traced memory and the process's resident memory
  flat once warmed up.
"""

import ctypes
import gc
import json
import os
import sys
import tracemalloc

import pytest

from tavelin import TavelinCore

SANITIZED = bool(os.environ.get("TAVELIN_SANITIZED"))
T0 = "2024-05-01T10:00:00Z"

DEFINITIONS = {
    "entities": {
        "item": {
            "starts": "new",
            "identity": {"ref": {"normalize": "str::to_lowercase(value)"}},
            "properties": {
                "n": {"type": "integer", "default": 0},
                "seen": {"type": "datetime"},
                "wait": {"type": "duration"},
                "tags": {"type": "array"},
            },
            "states": {
                "new": {
                    "when": {
                        "seen": {
                            "effects": [
                                "create",
                                {"increment": {"property": "n"}},
                                {"set": {"property": "seen", "from": "event.at"}},
                                {"set": {"property": "wait", "compute": "90m"}},
                                {"set": {"property": "tags", "compute": "split(event.ref, \"-\")"}},
                                {"relate": {"type": "twin", "target": "item", "hints": {"r": ["ref"]}}},
                            ]
                        },
                        "bad": {"effects": [{"set": {"property": "n", "compute": "1 / 0"}}]},
                    },
                    "after": [{"type": "inactivity", "threshold": "1h", "effects": [{"transition": {"to": "idle"}}]}],
                },
                "idle": None,
            },
        }
    },
    "sources": {
        "feed": {
            "event_type": "kind",
            "timestamp": "ts",
            "events": {
                "seen": {
                    "mappings": {
                        "ref": {"from": "ref"},
                        "at": {"from": "ts", "type": "datetime"},
                        "size": {"from": "size", "type": "number"},
                        "payload": {"from": "payload"},
                    },
                    "hints": {"item": ["ref"]},
                },
                "bad": {"mappings": {"ref": {"from": "ref"}}},
            },
        }
    },
}


class Boom:
    def __str__(self):
        raise ZeroDivisionError("no text")


def raw(k, kind="seen"):
    return {"kind": kind, "ts": T0, "ref": f"R-{k}", "size": k * 1.5, "payload": [k, f"p{k}", {"x": [k]}]}


def workload(core, n=40):
    """Every method once or more, with a failing call of each kind."""
    core.compile("v1", DEFINITIONS)
    core.activate("v1")
    core.definition_hashes("v1")
    core.load_entities([{"entity_id": f"L{k}", "entity_type": "item", "state": "new", "properties": {"n": k},
                         "last_event_time": T0} for k in range(n)])
    rows = core.normalize("feed", [raw(k) for k in range(n)] + [{"kind": "nope"}, raw(0, "bad")])
    core.update_cache([("item", f"r-{k}", f"I{k}") for k in range(n)])
    core.interpret([(k, f"I{k % 10}", "item") for k in range(n + 1)] + [(n + 1, "B", "item"), (0, "x", "ghost")])
    core.resolve_cache([("item", f"r-{k}") for k in range(0, 2 * n, 2)])
    core.renormalize([{"sequence": k, "source": "feed" if k % 5 else "gone", "raw": r["raw"]}
                      for k, r in enumerate(rows["ledger_rows"])])
    core.load_events([{**r, "resolution_hints": {"item": r["resolution_hints"].get("item", {})}}
                      for r in rows["ledger_rows"][:10]])
    core.interpret([(k, f"E{k}", "item") for k in range(10)])
    core.tick("2024-05-01T12:00:00Z")
    core.tick_entities([f"L{k}" for k in range(n)] + ["nobody"], "2024-05-02T00:00:00Z")
    core.merge("L1", "L2")
    core.merge("L3", "nowhere")
    core.delete("L4")
    core.remove_from_cache([("item", f"r-{k}") for k in range(5)])
    core.entity_count()
    failing = [
        lambda: core.compile("v2", {"entities": {"x": {}}}),
        lambda: core.compile("v2", {"x": Boom()}),
        lambda: core.activate("nope"),
        lambda: core.normalize("nope", []),
        lambda: core.normalize("feed", [raw(1), [Boom()]]),
        lambda: core.normalize("feed", [{"ref": 2**70}]),
        lambda: core.load_events([{"event_id": "x"}]),
        lambda: core.load_events([{**rows["ledger_rows"][0], "timestamp": "bad"}]),
        lambda: core.interpret([(0, "x")]),
        lambda: core.interpret([(-1, "x", "item")]),
        lambda: core.tick("yesterday"),
        lambda: core.tick_entities("abc", T0),
        lambda: core.update_cache([("a", "b", 3)]),
        lambda: core.resolve_cache([["a", "b"]]),
        lambda: core.load_entities([{"entity_id": "z", "entity_type": "item", "state": "s", "properties": {1: 2}}]),
        lambda: core.load_entities([{"entity_id": "z", "entity_type": "item", "state": "s", "properties": {},
                                     "created_time": "soon"}]),
        lambda: core.renormalize([{"sequence": 1, "source": "feed"}]),
        lambda: core.merge(1, "x"),
        lambda: core.definition_hashes("nope"),
    ]
    for f in failing:
        try:
            f()
        except (RuntimeError, ValueError, TypeError, KeyError, OverflowError, ZeroDivisionError):
            pass
        else:
            raise AssertionError("a failing call succeeded")
    core.clear()
    core.clear_identity_cache()
    core.close()


def test_arguments_keep_their_reference_counts():
    core = TavelinCore(2)
    definitions = {"entities": dict(DEFINITIONS["entities"]), "sources": dict(DEFINITIONS["sources"])}
    events = [raw(k) for k in range(5)]
    boom = Boom()
    bad_events = events + [[boom]]
    entity = {"entity_id": "e" + str(id(core)), "entity_type": "item", "state": "new", "properties": {"v": [1.5]}}
    triple = ("item", "h" + str(id(core)), "x" + str(id(core)))
    mapping = [(0, "m" + str(id(core)), "item")]
    tracked = [definitions, events, boom, bad_events, entity, triple, mapping, *events, *entity.values(), *triple]
    before = [sys.getrefcount(o) for o in tracked]

    for _ in range(3):
        core.compile("v1", definitions)
        core.activate("v1")
        core.normalize("feed", events)
        with pytest.raises(ZeroDivisionError):
            core.normalize("feed", bad_events)
        core.interpret(mapping)
        core.load_entities([entity])
        with pytest.raises(TypeError):
            core.load_entities([entity, {**entity, "properties": {1: 1}}])
        core.update_cache([triple])
        core.resolve_cache([triple[:2]])
        with pytest.raises(ValueError):
            core.update_cache([triple, triple[:2]])
        core.renormalize([{"sequence": 1, "source": "feed", "raw": events[0]}])
        core.merge(entity["entity_id"], triple[2])
        core.delete(entity["entity_id"])
    core.close()
    del core
    gc.collect()
    assert [sys.getrefcount(o) for o in tracked] == before


def children(obj):
    if isinstance(obj, dict):
        return list(obj)
    if isinstance(obj, (list, tuple)):
        return range(len(obj))
    return ()


def places_of(obj):
    """How many places inside obj hold each object, by id."""
    uses = {}
    stack = [obj]
    while stack:
        o = stack.pop()
        for key in children(o):
            uses[id(o[key])] = uses.get(id(o[key]), 0) + 1
            stack.append(o[key])
    return uses


def owned_alone(obj, path="result", uses=None):
    """Asserts that every container inside obj is referenced by its parent
    alone, and every fresh number by the places in obj that hold it (a
    number may stand in several places, as an unchanged value does in the
    snapshots of one entity), so that each is freed with obj."""
    if uses is None:
        uses = places_of(obj)
    for key in children(obj):
        child = obj[key]
        if isinstance(child, (dict, list, tuple, float)) or (isinstance(child, int) and abs(child) > 1000):
            places = 1 if isinstance(child, (dict, list, tuple)) else uses[id(child)]
            # its places + the local name `child` + getrefcount's argument
            assert sys.getrefcount(child) == places + 2, f"{path}[{key!r}] has extra references"
        owned_alone(child, f"{path}[{key!r}]", uses)
        del child


def test_results_are_owned_by_their_containers():
    # The checker itself, on objects built in Python.
    sample = json.loads('{"a": [1.5, {"b": [2.5, 1000000]}]}')
    sample["a"][1]["c"] = tuple(sample["a"][1]["b"])
    del sample["a"][1]["b"]
    owned_alone(sample)
    shared = json.loads("[3.5]")
    with pytest.raises(AssertionError):
        owned_alone({"x": shared})

    core = TavelinCore(2)
    core.compile("v1", DEFINITIONS)
    core.activate("v1")
    core.update_cache([("item", "r-1", "I1")])
    results = {
        "normalize": core.normalize("feed", [raw(k) for k in range(5)] + [{"kind": "nope"}]),
        "interpret": core.interpret([(k, f"I{k % 2}", "item") for k in range(5)] + [(0, "g", "ghost")]),
        "tick": core.tick("2024-05-01T12:00:00Z"),
        "resolve_cache": core.resolve_cache([("item", "r-1"), ("item", "r-2")]),
        "renormalize": core.renormalize([{"sequence": k, "source": "feed", "raw": raw(k)} for k in (3, 1, 1)]),
        "definition_hashes": core.definition_hashes("v1"),
        "merge": core.merge("I0", "I1"),
        "tick_entities": core.tick_entities(["I1"], "2030-01-01T00:00:00Z"),
    }
    assert results["interpret"]["snapshots"] and results["interpret"]["failures"]
    for name in list(results):
        result = results.pop(name)
        assert sys.getrefcount(result) == 2, name
        owned_alone(result, name)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def trim():
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass


def test_repeated_workload_keeps_memory_flat():
    core = TavelinCore(2)
    for _ in range(5):
        workload(core)
    rounds = 30 if SANITIZED else 300

    tracemalloc.start()
    trim()
    traced_before = tracemalloc.get_traced_memory()[0]
    rss_before = rss_bytes()
    for _ in range(rounds):
        workload(core)
    trim()
    traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
    rss_growth = rss_bytes() - rss_before
    tracemalloc.stop()

    # Python objects: nothing kept per round.
    assert traced_growth < 64 * 1024, f"traced Python memory grew by {traced_growth} bytes in {rounds} rounds"
    if not SANITIZED:  # the sanitizer's quarantine holds freed memory back
        # Engine memory: one round handles ~150 events and ~100 entities; a
        # leak of even one small record per round would add up to more.
        assert rss_growth < 4 * 1024 * 1024, f"resident memory grew by {rss_growth} bytes in {rounds} rounds"
