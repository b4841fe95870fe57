"""No method keeps a reference it should not: every success and error path
leaves the argument objects, the singletons and the heap as they were."""

import gc
import sys

import pytest

from conftest import echo, entity, placed

ROUNDS = 200


class Broken:
    def __str__(self):
        raise ValueError("no text")


RAW_OK = [placed("A"), {"kind": "nope"}, echo({"a": [1, 2.5, "s", None, True]}), (1, 2)]
RAW_BAD = [echo([1, {"k": Broken()}])]
ROWS_OK = [{"sequence": 2, "source": "shop", "raw": placed("A")}, {"sequence": 1, "source": "ghost", "raw": {}}]
ROWS_BAD = [{"sequence": 1, "source": "shop"}]
EVENTS_OK = [{"event_id": "a", "event_type": "placed", "timestamp": "2024-01-01T00:00:00Z", "source": "shop",
              "data": {"x": [1, None]}, "raw": {"r": [1]}, "resolution_hints": {"order": {"ref": "a"}}}]
EVENTS_BAD = [dict(EVENTS_OK[0], timestamp="2024-13-01T00:00:00Z")]
ENTITIES_OK = [entity("q", properties={"a": [1, "x", None]}, created_time="2024-01-01T00:00:00Z")]
ENTITIES_BAD = [entity("r", properties={"a": 1}, created_time="yesterday")]
PAIRS = [("order", "a"), ("order", "b")]
TRIPLES = [("order", "a", "id-1")]
DEFS_BAD = {"entities": {"x": {"starts": None}}}

CALLS = {
    "normalize": lambda c: c.normalize("shop", RAW_OK),
    "normalize error": lambda c: c.normalize("shop", RAW_BAD),
    "renormalize": lambda c: c.renormalize(ROWS_OK),
    "renormalize error": lambda c: c.renormalize(ROWS_BAD),
    "load_events": lambda c: c.load_events(EVENTS_OK),
    "load_events error": lambda c: c.load_events(EVENTS_BAD),
    "interpret": lambda c: c.interpret([(0, "A", "order"), (0, "B", "ghost")]),
    "interpret error": lambda c: c.interpret([(0, "A")]),
    "load_entities": lambda c: c.load_entities(ENTITIES_OK),
    "load_entities error": lambda c: c.load_entities(ENTITIES_BAD),
    "merge": lambda c: c.merge("nobody", "q"),
    "tick": lambda c: c.tick("2024-06-01T00:00:00Z"),
    "tick error": lambda c: c.tick("yesterday"),
    "tick_entities": lambda c: c.tick_entities(["q", "z"], "2024-06-01T00:00:00Z"),
    "update_cache": lambda c: c.update_cache(TRIPLES),
    "resolve_cache": lambda c: c.resolve_cache(PAIRS),
    "resolve_cache error": lambda c: c.resolve_cache(TRIPLES),
    "compile error": lambda c: c.compile("v2", DEFS_BAD),
    "definition_hashes": lambda c: c.definition_hashes("v1"),
    "keyword error": lambda c: c.tick(as_of=None),
}
WATCHED = [RAW_OK, RAW_BAD, ROWS_OK, ROWS_BAD, EVENTS_OK, EVENTS_BAD, ENTITIES_OK, ENTITIES_BAD, PAIRS, TRIPLES,
           DEFS_BAD]


def refcounts():
    """Reference counts of the argument containers and everything they hold
    that is not a shared constant (small ints, literals and singletons have
    counts that other code changes)."""
    objs, stack = [], list(WATCHED)
    while stack:
        o = stack.pop()
        if isinstance(o, (list, tuple, dict)):
            objs.append(o)
            stack.extend(o.values() if isinstance(o, dict) else o)
        elif isinstance(o, Broken):
            objs.append(o)
    return [sys.getrefcount(o) for o in objs]


def call(core, fn):
    try:
        fn(core)
    except Exception:
        pass


@pytest.mark.parametrize("name", list(CALLS))
def test_no_reference_is_leaked(active, name):
    fn = CALLS[name]
    active.normalize("shop", [placed("A")])
    for _ in range(ROUNDS):  # fills caches and free lists
        call(active, fn)
    gc.collect()
    counts = refcounts()
    growth = []
    for _ in range(3):
        before = sys.getallocatedblocks()
        for _ in range(ROUNDS):
            call(active, fn)
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    assert refcounts() == counts
    # a leak of one object per call shows in every phase; caches settle
    assert min(growth) < ROUNDS // 2, growth


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("name", ["normalize", "renormalize", "interpret", "tick", "tick_entities"])
def test_garbage_collector_state_is_restored(active, name, enabled):
    # Building a large result pauses the collector; the caller's setting must
    # survive the call, whichever it was.
    active.load_entities(ENTITIES_OK)
    active.normalize("shop", RAW_OK)
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        CALLS[name](active)
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()
