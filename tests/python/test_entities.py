"""load_entities, tick, tick_entities, merge and delete."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

from tavelin import TavelinCore

from conftest import entity


def snapshot(core, entity_id):
    """The stored state of an entity as a snapshot, without changing anything."""
    return core.merge("\x00nobody", entity_id)


def stored(core, entity_id):
    snap = snapshot(core, entity_id)
    return None if snap["state"] == "" else snap


# ---------------------------------------------------------------- load_entities

def test_load_entities_counts_and_replaces(core):
    assert core.load_entities([entity("a"), entity("b", properties={"x": 1})]) == 2
    assert core.entity_count() == 2
    assert core.load_entities((entity("b", state="paid"), entity("c"), entity("c"))) == 3
    assert core.entity_count() == 3
    assert stored(core, "b")["state"] == "paid"
    assert stored(core, "b")["properties"] == {}
    assert core.load_entities([]) == 0


def test_load_entities_times(core):
    core.load_entities(
        [
            entity("a", last_event_time=None),
            entity("b", last_event_time="2024-05-01T10:00:00+02:00", state_entered_time="2024-05-01T09:00:00.25Z",
                   created_time="2024-05-01T07:00:00z"),
            {**entity("c"), "unrelated": object()},
        ]
    )
    a = stored(core, "a")
    assert (a["last_event_time"], a["state_entered_time"], a["created_time"]) == (None, None, None)
    b = stored(core, "b")
    assert b["last_event_time"] == "2024-05-01T08:00:00+00:00"
    assert b["state_entered_time"] == "2024-05-01T09:00:00.250+00:00"
    assert b["created_time"] == "2024-05-01T07:00:00+00:00"
    assert stored(core, "c")["entity_type"] == "order"


def test_times_stay_right_when_instants_repeat_and_crowd(core):
    # More instants sharing their seconds, and more sharing their fraction,
    # than are kept as recently made texts; read back with those sharing their
    # seconds one after another, then with those sharing their fraction.
    n = 66
    times = {}
    for secs in range(n):
        for frac in range(n):
            fraction = f".{frac * 1_000_003:09d}" if frac else ""
            times[secs, frac] = f"2024-05-01T07:{secs // 60:02d}:{secs % 60:02d}{fraction}+00:00"
    first = times[0, 0]
    core.load_entities([entity(f"e{s}.{f}", last_event_time=t, created_time=first) for (s, f), t in times.items()])
    for order in (sorted(times), sorted(times, key=lambda k: (k[1], k[0]))):
        for s, f in order:
            snap = stored(core, f"e{s}.{f}")
            assert (snap["last_event_time"], snap["created_time"]) == (times[s, f], first), (s, f)


def test_load_entities_accepts_any_type_and_state(core):
    core.load_entities([{"entity_id": "x", "entity_type": "nothing", "state": "nowhere", "properties": {}}])
    assert stored(core, "x")["entity_type"] == "nothing"



def test_load_entities_list_emptied_by_a_key_comparison(core):
    """A dict key whose __eq__ empties the list being loaded neither crashes
    nor reads freed items: loading stops after the item being read."""
    items = []

    class Clearing:
        def __hash__(self):
            return hash("entity_id")

        def __eq__(self, other):
            items.clear()
            return False

    first = {Clearing(): 0, **entity("a")}
    items.extend([first, entity("b"), entity("c")])
    assert core.load_entities(items) == 1
    assert core.entity_count() == 1
    assert stored(core, "a")["entity_type"] == "order"

def broken(key, value=None, drop=False):
    d = entity("bad", last_event_time="2024-01-01T00:00:00Z")
    if drop:
        del d[key]
    else:
        d[key] = value
    return d


LOAD_ERRORS = [
    ("not a dict", [("a", "order", "open", {})], TypeError, None),
    ("missing entity_id", [broken("entity_id", drop=True)], KeyError, "Missing 'entity_id'"),
    ("missing entity_type", [broken("entity_type", drop=True)], KeyError, "Missing 'entity_type'"),
    ("missing state", [broken("state", drop=True)], KeyError, "Missing 'state'"),
    ("missing properties", [broken("properties", drop=True)], KeyError, "Missing 'properties'"),
    ("empty dict", [{}], KeyError, "Missing 'entity_id'"),
    ("entity_id int", [broken("entity_id", 5)], TypeError, None),
    ("state None", [broken("state", None)], TypeError, None),
    ("properties list", [broken("properties", [])], TypeError, None),
    ("properties int key", [broken("properties", {1: 1})], TypeError, None),
    ("time int", [broken("created_time", 1700000000)], TypeError, None),
    ("time text", [broken("created_time", "yesterday")], ValueError, "Invalid timestamp for 'created_time': "),
    ("time no offset", [broken("last_event_time", "2024-01-01T00:00:00")], ValueError,
     "Invalid timestamp for 'last_event_time': "),
    ("entities as str", "abc", TypeError, None),
]


@pytest.mark.parametrize("items,error,message", [c[1:] for c in LOAD_ERRORS], ids=[c[0] for c in LOAD_ERRORS])
def test_load_entities_errors_keep_earlier_items(core, items, error, message):
    with pytest.raises(error) as e:
        core.load_entities([entity("first")] + items if isinstance(items, list) else items)
    if error is KeyError:
        assert e.value.args == (message,)
    elif message is not None:
        assert e.value.args[0].startswith(message) and len(e.value.args[0]) > len(message)
    expected = 1 if isinstance(items, list) else 0
    assert core.entity_count() == expected
    assert stored(core, "bad") is None


# ---------------------------------------------------------------- tick

def test_tick_argument_checked_before_active_version(core):
    with pytest.raises(ValueError) as e:
        core.tick("yesterday")
    assert e.value.args[0].startswith("Invalid ISO 8601 timestamp 'yesterday': ")
    with pytest.raises(TypeError):
        core.tick(1700000000)
    with pytest.raises(RuntimeError) as e:
        core.tick_entities(["a"], "2024-01-01T00:00:00Z")
    assert e.value.args == ("No active version",)
    with pytest.raises(ValueError) as e:
        core.tick_entities(["a"], "2024-01-01")
    assert e.value.args[0].startswith("Invalid ISO 8601 timestamp '2024-01-01': ")


def test_tick_fires_strictly_after_the_threshold(active):
    active.load_entities([entity("a", last_event_time="2024-05-01T10:00:00Z", created_time="2024-05-01T10:00:00Z")])
    assert active.tick("2024-05-01T11:00:00Z") == []
    assert active.tick("2024-05-01T08:00:00Z") == []
    [snap] = active.tick("2024-05-01T13:00:00.000000001+02:00")
    assert snap["entity_id"] == "a" and snap["state"] == "stale"
    assert snap["state_entered_time"] == "2024-05-01T11:00:00+00:00"
    assert snap["last_event_time"] == "2024-05-01T10:00:00+00:00"
    assert snap["relationships"] == []
    assert stored(active, "a")["state"] == "stale"
    assert active.tick("2024-06-01T00:00:00Z") == []  # "stale" has no rules


def test_tick_skips_entities_without_reference_time(active):
    active.load_entities([entity("a")])
    assert active.tick("2030-01-01T00:00:00Z") == []
    assert active.tick("2030-01-01T00:00:00Z") == []


def test_tick_on_empty_store(active):
    assert active.tick("2024-01-01T00:00:00Z") == []


def test_tick_engine_error_is_runtime_error(active):
    active.load_entities([entity("a", state="broken", last_event_time="2024-01-01T00:00:00Z")])
    with pytest.raises(RuntimeError) as e:
        active.tick("2024-02-01T00:00:00Z")
    assert e.value.args[0].startswith("Build error: Entity 'order': time rule compute expression failed: ")
    with pytest.raises(RuntimeError):
        active.tick_entities(["a"], "2024-02-01T00:00:00Z")


def test_tick_over_many_entities_is_all_or_nothing(active):
    """tick walks the store in pieces while it builds the snapshots: a failure
    in any piece leaves every entity as it was, and otherwise the snapshots
    are those tick_entities gives, one per changed entity."""
    t, later = "2024-05-01T10:00:00Z", "2024-06-01T00:00:00Z"
    ids = [f"e{i:04d}" for i in range(3000)]
    due = [entity(i, last_event_time=t, created_time=t) for i in ids]
    for broken in ("e0000", "e1500", "e2999"):
        active.load_entities(due + [entity(broken, state="broken", last_event_time=t)])
        with pytest.raises(RuntimeError) as e:
            active.tick(later)
        assert e.value.args[0].startswith("Build error: Entity 'order': time rule compute expression failed: ")
        assert all(stored(active, i)["state"] == ("broken" if i == broken else "open") for i in ids)
    active.load_entities(due)
    snaps = active.tick(later)
    assert sorted(s["entity_id"] for s in snaps) == ids
    assert all(stored(active, i)["state"] == "stale" for i in ids)
    assert active.tick(later) == []
    active.load_entities(due)
    by_id = {s["entity_id"]: s for s in active.tick_entities(ids, later)}
    assert snaps == [by_id[s["entity_id"]] for s in snaps]


# Failing allocations is process-wide: any other thread that runs Python code
# meanwhile (a server or client thread that an earlier test left running)
# fails too, and may never give the interpreter lock back. So the test runs
# in a fresh interpreter of its own.
_OUT_OF_MEMORY_TICK = """
import json, sys
import _testcapi
from tavelin import TavelinCore
sys.path.insert(0, sys.argv[1])
from conftest import entity
from test_entities import stored

workers, definitions = json.load(sys.stdin)
core = TavelinCore(workers)
core.compile("v1", definitions)
core.activate("v1")
t, later = "2024-05-01T10:00:00Z", "2024-06-01T00:00:00Z"
ids = [f"e{i:04d}" for i in range(3000)]
core.load_entities([entity(i, last_event_time=t, created_time=t) for i in ids])
fail_after, restore, tick = _testcapi.set_nomemory, _testcapi.remove_mem_hooks, core.tick
for allocations in (0, 10, 5000):  # fails at the list, at the first snapshots, midway
    try:
        fail_after(allocations)
        try:
            tick(later)
        finally:
            restore()
    except MemoryError:
        pass
    else:
        sys.exit(f"no MemoryError after {allocations} allocations")
    assert all(stored(core, i)["state"] == "open" for i in ids), allocations
assert len(core.tick(later)) == len(ids)
assert all(stored(core, i)["state"] == "stale" for i in ids)
print("ok")
"""


@pytest.mark.parametrize("workers", [1, 2])
def test_tick_out_of_memory_while_building_snapshots_changes_nothing(definitions, workers):
    """The store takes each changed entity as its part of the store is walked;
    a tick that cannot build its snapshots puts every entity back."""
    pytest.importorskip("_testcapi")
    done = subprocess.run([sys.executable, "-c", _OUT_OF_MEMORY_TICK, str(Path(__file__).parent)],
                          input=json.dumps([workers, definitions]), capture_output=True, text=True,
                          timeout=300)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr


def test_tick_any_rule_of_a_state_can_make_an_entity_due(definitions):
    """A state's rules differ in threshold and in the time they count from:
    an entity is due as soon as any one of them is, whichever that is, and
    tick finds it among entities of the same state that none is due for."""
    rule = lambda kind, threshold, name: {  # noqa: E731
        "type": kind, "threshold": threshold, "effects": [{"set": {"property": name, "value": True}}]}
    definitions["entities"]["order"]["properties"].update(
        {name: {"type": "boolean", "default": False} for name in ("idle", "long_idle", "in_state", "old")})
    definitions["entities"]["order"]["states"]["open"]["after"] = [
        rule("inactivity", "3h", "long_idle"), rule("inactivity", "1h", "idle"),
        rule("state_duration", "1d", "in_state"), rule("expiration", "30d", "old")]
    c = TavelinCore()
    c.compile("v1", definitions)
    c.activate("v1")
    now, hour, day = "2024-05-10T12:00:00Z", "2024-05-10T10:30:00Z", "2024-05-09T06:00:00Z"
    recent, month = "2024-05-10T11:30:00Z", "2024-04-01T00:00:00Z"
    cases = {  # entity id: (last event, state entered, created), what fires
        "none": ((recent, recent, recent), set()),
        "idle": ((hour, recent, recent), {"idle"}),
        "in_state": ((recent, day, recent), {"in_state"}),
        "old": ((recent, recent, month), {"old"}),
        "all": ((month, month, month), {"idle", "long_idle", "in_state", "old"}),
    }
    loaded = [entity(i, last_event_time=t[0], state_entered_time=t[1], created_time=t[2])
              for i, (t, _) in cases.items()]
    c.load_entities(loaded)
    snaps = {s["entity_id"]: s for s in c.tick(now)}
    assert set(snaps) == {i for i, (_, fired) in cases.items() if fired}
    for i, (_, fired) in cases.items():
        if fired:
            assert {k for k, v in snaps[i]["properties"].items() if v is True} == fired, i
    c.load_entities(loaded)
    assert {s["entity_id"]: s for s in c.tick_entities(list(cases), now)} == snaps


def test_tick_entities_order_and_missing_ids(active):
    t = "2024-01-01T00:00:00Z"
    active.load_entities([entity(i, state="busy", last_event_time=t) for i in ("a", "b", "c")])
    snaps = active.tick_entities(["c", "missing", "a"], "2024-01-02T00:00:00Z")
    assert [s["entity_id"] for s in snaps] == ["c", "a"]
    assert all(s["properties"] == {"seen": True} for s in snaps)
    assert active.tick_entities([], "2024-01-02T00:00:00Z") == []
    assert active.tick_entities(("nobody",), "2024-01-02T00:00:00Z") == []
    assert sorted(s["entity_id"] for s in active.tick("2024-01-02T00:00:00Z")) == ["a", "b", "c"]


@pytest.mark.parametrize(
    "ids,as_of,error",
    [("abc", "bad", TypeError), ([1], "2024-01-01T00:00:00Z", TypeError), ([("a",)], "bad", TypeError),
     (None, "2024-01-01T00:00:00Z", TypeError), (["a"], None, TypeError), (["a"], "bad", ValueError)],
)
def test_tick_entities_argument_errors(active, ids, as_of, error):
    with pytest.raises(error):
        active.tick_entities(ids, as_of)


# ---------------------------------------------------------------- merge, delete

def test_merge_combines_timing_fields(core):
    core.load_entities(
        [
            entity("A", state="paid", properties={"x": 1}, last_event_time="2024-05-01T10:00:00Z",
                   created_time="2024-05-01T08:00:00Z", state_entered_time="2024-05-01T08:30:00Z"),
            entity("B", properties={"y": 2}, last_event_time="2024-05-01T09:00:00Z",
                   created_time="2024-05-01T09:30:00Z", state_entered_time="2024-05-01T09:45:00Z"),
        ]
    )
    snap = core.merge("A", "B")
    assert snap == {
        "entity_id": "B", "entity_type": "order", "state": "open", "properties": {"y": 2}, "relationships": [],
        "last_event_time": "2024-05-01T10:00:00+00:00", "state_entered_time": "2024-05-01T09:45:00+00:00",
        "created_time": "2024-05-01T08:00:00+00:00",
    }
    assert stored(core, "B") == snap
    assert stored(core, "A") is None
    assert core.entity_count() == 1


@pytest.mark.parametrize(
    "from_times,into_times,expected",
    [
        ({}, {"last_event_time": "2024-05-01T09:00:00Z", "created_time": "2024-05-01T09:30:00Z"},
         ("2024-05-01T09:00:00+00:00", "2024-05-01T09:30:00+00:00")),
        ({"last_event_time": "2024-05-01T09:00:00Z", "created_time": "2024-05-01T09:30:00Z"}, {},
         ("2024-05-01T09:00:00+00:00", "2024-05-01T09:30:00+00:00")),
        ({}, {}, (None, None)),
        ({"last_event_time": "2024-05-01T09:00:00.000000002Z"}, {"last_event_time": "2024-05-01T09:00:00.000000001Z"},
         ("2024-05-01T09:00:00.000000002+00:00", None)),
        ({"created_time": "1969-12-31T23:59:59Z"}, {"created_time": "1970-01-01T00:00:00Z"},
         (None, "1969-12-31T23:59:59+00:00")),
    ],
)
def test_merge_time_rules(core, from_times, into_times, expected):
    core.load_entities([entity("A", **from_times), entity("B", **into_times)])
    snap = core.merge("A", "B")
    assert (snap["last_event_time"], snap["created_time"]) == expected


def test_merge_into_absent_entity_gives_placeholder(core):
    core.load_entities([entity("A", properties={"x": 1}, last_event_time="2024-05-01T09:00:00Z")])
    snap = core.merge("A", "C")
    assert snap == {
        "entity_id": "C", "entity_type": "order", "state": "", "properties": {}, "relationships": [],
        "last_event_time": None, "state_entered_time": None, "created_time": None,
    }
    assert core.entity_count() == 0
    assert core.merge("nobody", "C")["entity_type"] == ""


def test_merge_unknown_into_existing_changes_nothing(core):
    core.load_entities([entity("B", properties={"y": 2}, created_time="2024-05-01T09:30:00Z")])
    before = stored(core, "B")
    assert core.merge("ghost", "B") == before
    assert core.entity_count() == 1


def test_merge_into_itself_keeps_the_entity(core):
    core.load_entities([entity("A", properties={"x": 1}, created_time="2024-05-01T09:30:00Z")])
    before = stored(core, "A")
    assert core.merge("A", "A") == before
    assert stored(core, "A") == before
    assert core.merge("Z", "Z")["state"] == ""
    assert core.entity_count() == 1


def test_delete(core):
    core.load_entities([entity("A"), entity("B")])
    assert core.delete("A") is None
    assert core.delete("A") is None
    assert core.delete("unknown") is None
    assert core.entity_count() == 1
    assert stored(core, "B") is not None


@pytest.mark.parametrize("call", [lambda c: c.merge(1, "a"), lambda c: c.merge("a", None), lambda c: c.delete(b"a")])
def test_merge_delete_types(core, call):
    with pytest.raises(TypeError):
        call(core)


def test_entity_methods_need_no_version():
    core = TavelinCore()
    core.load_entities([entity("A")])
    assert core.merge("A", "B")["entity_type"] == "order"
    core.delete("B")
    assert core.entity_count() == 0
