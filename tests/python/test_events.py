"""load_events and interpret."""

import pytest

from conftest import T0, placed


def event(event_id="ev-1", event_type="placed", timestamp=T0, data=None, **overrides):
    d = {
        "event_id": event_id,
        "event_type": event_type,
        "timestamp": timestamp,
        "source": "shop",
        "data": {"ref": "A", "total": 5.0} if data is None else data,
        "raw": {"kind": event_type},
        "resolution_hints": {"order": {"ref": "a"}},
    }
    d.update(overrides)
    return d


def without(key):
    d = event()
    del d[key]
    return d


def held_ids(core, n=8):
    """Entity ids created by interpreting the first n held events onto ids 0..n-1."""
    out = core.interpret([(i, str(i), "order") for i in range(n)])
    return [s["entity_id"] for s in out["snapshots"]]


# ---------------------------------------------------------------- load_events

def test_loaded_events_drive_interpretation(active):
    assert active.load_events([event(timestamp="2024-05-01T10:00:00+02:00", data={"total": 12.5}, extra="ignored")]) is None
    [snap] = active.interpret([(0, "A", "order")])["snapshots"]
    assert snap["properties"]["total"] == 12.5
    assert snap["created_time"] == snap["last_event_time"] == "2024-05-01T08:00:00+00:00"


@pytest.mark.parametrize("at", [1700000000000, -100000000000, "9999-12-31T23:59:60.5Z"])
def test_ledger_rows_of_any_instant_load_back(active, at):
    # A ledger row the engine wrote can be replayed, also when its timestamp
    # lies outside the years 0000..9999 and is written in the expanded form.
    [row] = active.normalize("shop", [dict(placed("A"), at=at)])["ledger_rows"]
    active.load_events([row])
    [snap] = active.interpret([(0, "A", "order")])["snapshots"]
    assert snap["created_time"] == row["timestamp"]


def test_load_events_replaces_and_empties(active):
    active.load_events([event(), event()])
    active.load_events([event()])
    assert held_ids(active) == ["0"]
    active.load_events([event()])
    active.load_events([])
    assert held_ids(active) == []


def test_load_events_accepts_tuple_and_keyword(active):
    active.load_events(events=(event(), event()))
    assert held_ids(active) == ["0", "1"]


LOAD_ERRORS = [
    ("not a dict", [[1]], TypeError, None),
    ("missing event_id", [without("event_id")], KeyError, "Missing 'event_id'"),
    ("missing event_type", [without("event_type")], KeyError, "Missing 'event_type'"),
    ("missing timestamp", [without("timestamp")], KeyError, "Missing 'timestamp'"),
    ("missing source", [without("source")], KeyError, "Missing 'source'"),
    ("missing data", [without("data")], KeyError, "Missing 'data'"),
    ("missing raw", [without("raw")], KeyError, "Missing 'raw'"),
    ("missing resolution_hints", [without("resolution_hints")], KeyError, "Missing 'resolution_hints'"),
    ("empty dict", [{}], KeyError, "Missing 'event_id'"),
    ("event_id None", [event(event_id=None)], TypeError, None),
    ("source int", [event(source=1)], TypeError, None),
    ("timestamp not str", [event(timestamp=1700000000)], TypeError, None),
    ("bad month", [event(timestamp="2024-13-01T00:00:00Z")], ValueError, "Invalid timestamp '2024-13-01T00:00:00Z': "),
    ("no offset", [event(timestamp="2024-05-01T00:00:00")], ValueError, "Invalid timestamp '2024-05-01T00:00:00': "),
    ("data list", [event(data=[1])], TypeError, None),
    ("data int key", [event(data={1: 2})], TypeError, None),
    ("data int too big", [event(data={"a": 2**63})], OverflowError, None),
    ("raw int too big", [event(raw=[2**63])], OverflowError, None),
    ("hints list", [event(resolution_hints=[])], TypeError, None),
    ("hints inner not dict", [event(resolution_hints={"order": "a"})], TypeError, None),
    ("hints key not str", [event(resolution_hints={1: {}})], TypeError, None),
    ("hint value not str", [event(resolution_hints={"order": {"ref": 1}})], TypeError, None),
    ("hint field not str", [event(resolution_hints={"order": {2: "x"}})], TypeError, None),
    ("second item bad", [event(), without("raw")], KeyError, "Missing 'raw'"),
    ("events as str", "events", TypeError, None),
]


@pytest.mark.parametrize("events,error,message", [c[1:] for c in LOAD_ERRORS], ids=[c[0] for c in LOAD_ERRORS])
def test_load_events_all_or_nothing(active, events, error, message):
    active.load_events([event(), event()])
    with pytest.raises(error) as e:
        active.load_events(events)
    if error is KeyError:
        assert e.value.args == (message,)
    elif message is not None:
        assert e.value.args[0].startswith(message) and len(e.value.args[0]) > len(message)
    assert held_ids(active) == ["0", "1"]


def test_load_events_hints_are_accepted_in_any_shape_of_strings(active):
    active.load_events([event(resolution_hints={}), event(resolution_hints={"order": {}, "x": {"a": "1", "b": "2"}})])
    assert held_ids(active) == ["0", "1"]


# ---------------------------------------------------------------- interpret

def test_interpret_result_shape_and_consumption(active):
    active.normalize("shop", [placed("A", total=3), placed("B")])
    out = active.interpret([(0, "order-a", "order"), (1, "order-b", "order"), (2, "ignored", "order")])
    assert list(out) == ["snapshots", "failures"]
    assert sorted(s["entity_id"] for s in out["snapshots"]) == ["order-a", "order-b"]
    assert out["failures"] == []
    assert active.entity_count() == 2
    # the events were consumed
    assert active.interpret([(0, "order-c", "order")]) == {"snapshots": [], "failures": []}


def test_interpret_empty_mapping_consumes(active):
    active.normalize("shop", [placed("A")])
    assert active.interpret([]) == {"snapshots": [], "failures": []}
    assert held_ids(active) == []


def test_interpret_failures(active):
    active.normalize("shop", [placed("A"), {"kind": "placed", "at": T0, "ref": "B", "total": 1}])
    active.interpret([(0, "a", "order")])
    active.load_events([event(event_type="poke"), event()])
    out = active.interpret([(0, "a", "order"), (1, "g", "ghost"), (1, "b", "order")])
    assert [s["entity_id"] for s in out["snapshots"]] == ["b"]
    failures = sorted(out["failures"], key=lambda f: f["entity_id"])
    assert all(list(f) == ["entity_id", "entity_type", "error"] for f in failures)
    assert failures == [
        {"entity_id": "a", "entity_type": "order",
         "error": "Build error: Entity 'order' handler 'poke': guard must evaluate to boolean, got Int"},
        {"entity_id": "g", "entity_type": "ghost",
         "error": "Build error: Entity type 'ghost' not found in compiled definitions"},
    ]
    assert active.merge("nobody", "a")["state"] == "open"  # failed entity untouched


INTERPRET_ERRORS = [
    ("list item", [[0, "a", "order"]], TypeError, None),
    ("short tuple", [(0, "a")], ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ("long tuple", [(0, "a", "order", 1)], ValueError, "expected tuple of length 3, but got tuple of length 4"),
    ("negative index", [(-1, "a", "order")], OverflowError, None),
    ("huge index", [(2**64, "a", "order")], OverflowError, None),
    ("float index", [(0.0, "a", "order")], TypeError, None),
    ("str index", [("0", "a", "order")], TypeError, None),
    ("id not str", [(0, 1, "order")], TypeError, None),
    ("type not str", [(0, "a", None)], TypeError, None),
    ("later item bad", [(0, "a", "order"), (1, "b")], ValueError, None),
    # long mappings are grouped while they are read: a bad item stops that
    ("long, first item bad", [(0, 1, "order")] + [(0, "a", "order")] * 300, TypeError, None),
    ("long, last item bad", [(i % 2, f"e{i}", "order") for i in range(300)] + [(1, "b")], ValueError, None),
    ("mapping as str", "abc", TypeError, None),
]


@pytest.mark.parametrize("mapping,error,message", [c[1:] for c in INTERPRET_ERRORS], ids=[c[0] for c in INTERPRET_ERRORS])
def test_interpret_argument_errors_keep_held_events(active, mapping, error, message):
    active.normalize("shop", [placed("A"), placed("B")])
    with pytest.raises(error) as e:
        active.interpret(mapping)
    if message is not None:
        assert e.value.args == (message,)
    assert held_ids(active) == ["0", "1"]
    assert active.entity_count() == 2  # only the probe entities


def test_interpret_without_version_keeps_held_events(active, definitions):
    active.normalize("shop", [placed("A")])
    active.close()
    active.load_events([event()])
    for mapping in ([(0, "a", "order")], [(0, "a", "order")] * 300, [(0, "a", "order")] * 300 + [(0, "a")]):
        with pytest.raises(RuntimeError if len(mapping) <= 300 else ValueError):
            active.interpret(mapping)
    active.compile("v1", definitions)
    assert held_ids(active) == ["0"]


class IndexLike:
    def __index__(self):
        return 0


class IntSubclass(int):
    pass


@pytest.mark.parametrize("index", [IndexLike(), True, False], ids=["__index__ object", "True", "False"])
def test_interpret_index_must_be_an_int(active, index):
    active.normalize("shop", [placed("A")])
    with pytest.raises(TypeError, match="event index must be int"):
        active.interpret([(index, "a", "order")])
    assert held_ids(active) == ["0"]


def test_interpret_accepts_int_subclasses(active):
    active.normalize("shop", [placed("A")])
    out = active.interpret([(IntSubclass(0), "a", "order")])
    assert [s["entity_id"] for s in out["snapshots"]] == ["a"]


def test_snapshots_of_one_entity_share_unchanged_immutable_values():
    # Each snapshot is its own set of dicts and lists; a str, int or float
    # that did not change since the entity's snapshot before may be the
    # same object, and must then equal what a fresh one would be.
    from tavelin import TavelinCore
    props = {p: {"type": "string"} for p in ("name", "score", "tags", "n")}
    effects = ["create"] + [{"set": {"property": p, "from": f"event.{p}"}} for p in props]
    late = effects + [{"set": {"property": "late", "from": "event.n"}}]  # a key the others lack
    c = TavelinCore(1)
    c.compile("v1", {"entities": {"acct": {"starts": "open", "identity": {}, "properties": props, "states": {
        "open": {"when": {"upd": {"effects": effects}, "late": {"effects": late}}}}}}, "sources": {}})
    c.activate("v1")
    datas = [{"name": "ann", "score": 0.0, "tags": ["x"], "n": 7},
             {"name": "ann", "score": -0.0, "tags": ["x"], "n": 7},   # -0.0 is not 0.0
             {"name": "bob", "score": -0.0, "tags": ["x"], "n": 2**40}]
    for size in (3, 200):  # in one go, and in pieces
        c.clear()
        c.load_events([event(event_id=str(i), event_type="late" if i % 3 == 2 else "upd", data=datas[i % 3])
                       for i in range(size)])
        snaps = c.interpret([(i, f"a{i // 3}", "acct") for i in range(size)])["snapshots"]
        assert len(snaps) == size
        for i, s in enumerate(snaps):
            assert s["properties"] == dict(datas[i % 3], **({"late": 2**40} if i % 3 == 2 else {}))
        for first, second, third in zip(snaps[::3], snaps[1::3], snaps[2::3]):
            p1, p2, p3 = first["properties"], second["properties"], third["properties"]
            assert p2["name"] is p1["name"] and p2["n"] is p1["n"] and p3["score"] is p2["score"]
            assert str(p2["score"]) == "-0.0" and str(p1["score"]) == "0.0"
            assert second["entity_id"] is first["entity_id"]
            # nothing that can change is shared
            assert len({id(first), id(second), id(third)}) == len({id(p1), id(p2), id(p3)}) == 3
            assert p2["tags"] is not p1["tags"] and first["relationships"] is not second["relationships"]
            p1["tags"].append("y")
            p2["name"] = "changed"
            second["state"] = "changed"
            assert p1["name"] == "ann" and p2["tags"] == ["x"] and first["state"] == "open"
