"""Conversions between Python objects and engine values, observed through the
methods that use them: raw events reach ledger rows by the JSON conversion,
entity properties reach snapshots by the value conversion."""

import collections
import datetime
import decimal
import enum
import json
import math
import sys

import pytest

from conftest import T0, echo, entity


def same(a, b):
    """Equal with equal types at every level, dict key order and float signs included."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a):
            return math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def nested_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def nested_dict(depth):
    value = {}
    for _ in range(depth):
        value = {"k": value}
    return value


class MyList(list):
    pass


class MyDict(dict):
    pass


class MyStr(str):
    pass


class Color(enum.IntEnum):
    RED = 3


class Custom:
    def __str__(self):
        return "custom text"


class Broken:
    def __str__(self):
        raise ValueError("no text for you")


def raw_payload(core, value):
    """The payload as it comes back in the ledger row of a normalized event."""
    out = core.normalize("shop", [echo(value)])
    assert out["failures"] == []
    return out["ledger_rows"][0]["raw"]["payload"]


# ---------------------------------------------------------------- py_to_json

JSON_CASES = [
    ("none", None, None),
    ("true", True, True),
    ("false", False, False),
    ("int", -5, -5),
    ("int max", 2**63 - 1, 2**63 - 1),
    ("int min", -(2**63), -(2**63)),
    ("int subclass", Color.RED, 3),
    ("float", 1.5, 1.5),
    ("negative zero", -0.0, -0.0),
    ("nan", float("nan"), None),
    ("inf", float("inf"), None),
    ("-inf", float("-inf"), None),
    ("str", "h\u00e9llo \U0001f600", "h\u00e9llo \U0001f600"),
    ("str subclass", MyStr("s"), "s"),
    ("list", [1, "a", None, [True]], [1, "a", None, [True]]),
    ("list subclass", MyList([1, 2]), [1, 2]),
    ("dict sorted", {"b": 1, "a": [True, None, 1.5]}, {"a": [True, None, 1.5], "b": 1}),
    ("dict subclass", MyDict(z=1, y=2), {"y": 2, "z": 1}),
    ("ordered dict", collections.OrderedDict([("b", 1), ("a", 2)]), {"a": 2, "b": 1}),
    ("tuple", (1, 2), "(1, 2)"),
    ("set", {7}, "{7}"),
    ("bytes", b"x", "b'x'"),
    ("datetime", datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05"),
    ("decimal", decimal.Decimal("1.10"), "1.10"),
    ("custom str", Custom(), "custom text"),
    ("nested fallback", {"t": (1,), "l": [{"x": {1, 2}.__class__.__name__}]}, {"l": [{"x": "set"}], "t": "(1,)"}),
    ("deep but allowed", nested_list(200), nested_list(200)),
]


@pytest.mark.parametrize("value,expected", [c[1:] for c in JSON_CASES], ids=[c[0] for c in JSON_CASES])
def test_py_to_json(active, value, expected):
    assert same(raw_payload(active, value), expected)


JSON_ERRORS = [
    ("int too large", 2**63, OverflowError),
    ("int too small", -(2**63) - 1, OverflowError),
    ("lone surrogate", "a\ud800", UnicodeEncodeError),
    ("lone surrogate key", {"\udc80": 1}, UnicodeEncodeError),
    ("int key", {1: "x"}, TypeError),
    ("str() raises", Broken(), ValueError),
    ("failing item inside list", [1, 2, 2**64], OverflowError),
    ("deep list", nested_list(100_000), RecursionError),
    ("deep dict", nested_dict(100_000), RecursionError),
]


@pytest.mark.parametrize("value,error", [c[1:] for c in JSON_ERRORS], ids=[c[0] for c in JSON_ERRORS])
def test_py_to_json_errors_leave_held_events(active, value, error):
    active.normalize("shop", [{"kind": "placed", "at": T0, "ref": "A", "total": 1}])
    with pytest.raises(error):
        active.normalize("shop", [echo(1), echo(value)])
    # the call failed before normalizing: the earlier event is still held
    out = active.interpret([(0, "o1", "order")])
    assert [s["entity_id"] for s in out["snapshots"]] == ["o1"]


def test_py_to_json_str_error_message_propagates(active):
    with pytest.raises(ValueError, match="no text for you"):
        active.normalize("shop", [Broken()])


def test_list_changed_by_str_callback(active):
    """A str() that empties the list being converted neither crashes nor reads freed items."""
    payload = []

    class Shrinker:
        def __str__(self):
            payload.clear()
            return "shrunk"

    payload.extend([Shrinker(), "gone", "gone"])
    assert raw_payload(active, payload) == ["shrunk"]


def test_dict_changed_by_str_callback(active):
    payload = {}

    class Grower:
        def __str__(self):
            payload["zz"] = 1
            return "grown"

    payload["a"] = Grower()
    with pytest.raises(RuntimeError, match="changed size"):
        active.normalize("shop", [echo(payload)])


def test_dict_keys_sharing_a_text_keep_the_later_value(active):
    """str subclasses can be distinct dict keys with the same text: the object
    gets the text once, with the value of the later key."""

    class Key(str):
        def __hash__(self):
            return id(self)

        def __eq__(self, other):
            return self is other

    payload = {"b": 0, Key("a"): 1, "c": 2, Key("a"): 3}
    assert raw_payload(active, payload) == {"a": 3, "b": 0, "c": 2}
    out = active.normalize("shop", [{"kind": "nope", **payload}])
    assert out["failures"][0]["raw"] == '{"a":3,"b":0,"c":2,"kind":"nope"}'


def test_raw_of_failure_is_compact_sorted_text(active):
    out = active.normalize("shop", [{"kind": "nope", "b": [1.0, None, "\u00e9"], "a": {"y": 1, "x": -0.0}}])
    assert out["failures"][0]["raw"] == '{"a":{"x":-0.0,"y":1},"b":[1.0,null,"\u00e9"],"kind":"nope"}'


# ---------------------------------------------------------------- ledger rows

FLOATS = [
    0.0, -0.0, 1.0, 5.0, 2.5, -2.5, 0.1, 1 / 3, 5e-324, 2.2250738585072014e-308, 1e-7, 1.5e-7, 1e-6, 0.00001,
    123456.789, 1e15, 1e16, 1.25e20, 2.0**53 + 2, 2.0**63, 2.0**64, 1.7976931348623157e308, -1.7976931348623157e308,
]
INTS = [0, -1, 1, 2**53 + 1, 2**63 - 1, -(2**63)]
STRINGS = [
    "", "\x00", "\x01\x1f", "\b\t\n\f\r", "\x7f", "/", '"\\', "\u00e9", "\u2028\u2029", "\U0001f600", "\uffff",
    "tab\there", "\u0000\u0000x",
]
NESTED = [
    [],
    {},
    [[[]]],
    [1, [2.5, ["x", [None, [True, {}]]]]],
    {"z": {"b": [1, {"y": 2, "x": 1}]}, "a": []},
    {"": 1, "a\x00": 2, "a": 3, "ab": 4, "B": 5},
    {"\u00e9": 1, "z": 2, "\U0001f600": 3, "~": 4},
    {"k": [{"nan": float("nan"), "inf": float("-inf")}]},
]
LEDGER_CASES = FLOATS + INTS + STRINGS + NESTED + [None, True, False, FLOATS, INTS, STRINGS, NESTED]


def test_ledger_rows_equal_json_loads_of_their_compact_text(active):
    """Each row is built straight from the engine's JSON; the engine's own
    compact text of the same payload, read back by json.loads, must give an
    equal object: same types, values and key order at every level."""
    good = [echo({"v": v, "w": [v]}, n=v) for v in LEDGER_CASES]
    bad = [{"kind": "unknown", "payload": {"v": v, "w": [v]}} for v in LEDGER_CASES]
    out = active.normalize("shop", good + bad)
    rows = out["ledger_rows"]
    failures = out["failures"]
    assert len(rows) == len(failures) == len(LEDGER_CASES)
    for v, row, failure in zip(LEDGER_CASES, rows, failures):
        loaded = json.loads(failure["raw"])["payload"]
        assert same(row["raw"]["payload"], loaded), (v, row["raw"]["payload"], loaded)
        # the mapped data field goes value -> JSON; objects become null there
        assert row["data"]["n"] is None or type(row["data"]["n"]) in (bool, int, float, str, list)


def test_whole_ledger_row_round_trips_through_compact_text(active):
    """The row dict's own keys (at every level) come in the order the engine's
    writer puts them, which is what json.loads of the row's text gives."""
    out = active.normalize(
        "shop",
        [
            {"kind": "placed", "at": "2024-05-01T12:00:00.5+02:00", "ref": "Ab", "total": "12.50"},
            {"kind": "paid", "at": 1700000000, "ref": "Ab", "paid_at": "2024-05-01T10:00:00.000001Z"},
            echo({"z": [1e16, -0.0], "a": "\x1f"}, n=[1, 2.0, "x", {"o": 1}]),
        ],
    )
    rows = out["ledger_rows"]
    assert len(rows) == 3
    for row in rows:
        assert list(row) == ["data", "event_id", "event_type", "raw", "resolution_hints", "source", "timestamp"]
        echoed = active.normalize("shop", [{"kind": "unknown", "row": row}])["failures"][0]["raw"]
        assert same(json.loads(echoed)["row"], row)
    assert rows[0]["timestamp"] == "2024-05-01T10:00:00.500+00:00"
    assert same(rows[0]["data"], {"ref": "Ab", "total": 12.5})
    assert rows[0]["resolution_hints"] == {"order": {"ref": "ab"}}
    assert rows[1]["data"]["at"] == "2024-05-01T10:00:00.000001+00:00"
    assert same(rows[2]["data"]["n"], [1, 2.0, "x", None])


# ---------------------------------------------------------------- py_to_value

def stored_properties(core, properties):
    core.load_entities([entity("e1", properties=properties)])
    return core.merge("nobody", "e1")["properties"]


VALUE_CASES = [
    ("none", None, None),
    ("true", True, True),
    ("int", 7, 7),
    ("int min", -(2**63), -(2**63)),
    ("float", 1.5, 1.5),
    ("nan kept", float("nan"), float("nan")),
    ("inf kept", float("inf"), float("inf")),
    ("datetime text stays str", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"),
    ("list", [1, "x", {"a": 1}], [1, "x", None]),
    ("list subclass", MyList([True]), [True]),
    ("dict", {"a": 1}, None),
    ("tuple", (1, 2), None),
    ("object", object(), None),
    ("custom str ignored", Custom(), None),
    ("nested", [[1.0, [None]], []], [[1.0, [None]], []]),
]


@pytest.mark.parametrize("value,expected", [c[1:] for c in VALUE_CASES], ids=[c[0] for c in VALUE_CASES])
def test_py_to_value(core, value, expected):
    assert same(stored_properties(core, {"p": value})["p"], expected)


VALUE_ERRORS = [
    ("int too large", {"p": 2**63}, OverflowError),
    ("int key", {1: 1}, TypeError),
    ("lone surrogate", {"p": "\udfff"}, UnicodeEncodeError),
    ("deep list", {"p": nested_list(100_000)}, RecursionError),
]


@pytest.mark.parametrize("properties,error", [c[1:] for c in VALUE_ERRORS], ids=[c[0] for c in VALUE_ERRORS])
def test_py_to_value_errors(core, properties, error):
    with pytest.raises(error):
        core.load_entities([entity("e1", properties=properties)])
    assert core.entity_count() == 0


# ---------------------------------------------------------------- engine -> Python

def test_snapshot_shape(core):
    core.load_entities([entity("e1", properties={"a": 1})])
    snap = core.merge("nobody", "e1")
    assert list(snap) == [
        "entity_id", "entity_type", "state", "properties", "relationships",
        "last_event_time", "state_entered_time", "created_time",
    ]
    assert snap == {
        "entity_id": "e1", "entity_type": "order", "state": "open", "properties": {"a": 1},
        "relationships": [], "last_event_time": None, "state_entered_time": None, "created_time": None,
    }


def test_engine_values_to_python(active):
    active.normalize(
        "shop",
        [
            {"kind": "placed", "at": "2024-05-01T08:30:00Z", "ref": "A", "total": 3},
            {"kind": "paid", "at": "2024-05-01T09:00:00Z", "ref": "A", "paid_at": "2024-05-01T10:30:00+02:00"},
        ],
    )
    snaps = active.interpret([(0, "A", "order"), (1, "A", "order")])["snapshots"]
    first, last = snaps[0], snaps[-1]
    assert same(first["properties"]["total"], 3.0)  # "number" coercion gives a float
    assert same(first["properties"]["wait"], 5400.0)  # a Duration reaches Python as float seconds
    assert first["created_time"] == "2024-05-01T08:30:00+00:00"
    assert last["properties"]["paid_at"] == "2024-05-01T08:30:00+00:00"  # a DateTime as offset-form text
    assert last["state"] == "paid"


def test_recursion_limit_is_respected_when_raised(active):
    """With a higher recursion limit deeper objects convert, on a guarded C stack."""
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(60_000)
    try:
        out = raw_payload(active, nested_list(50_000))
    finally:
        sys.setrecursionlimit(old)
    depth = 0
    while out:  # walked iteratively: comparing with == would recurse in C
        assert type(out) is list and len(out) == 1
        out, depth = out[0], depth + 1
    assert depth == 50_000


def test_recursion_limit_is_respected_when_raised_for_values(core):
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(60_000)
    try:
        out = stored_properties(core, {"p": nested_list(50_000)})["p"]
    finally:
        sys.setrecursionlimit(old)
    depth = 0
    while out:
        out, depth = out[0], depth + 1
    assert depth == 50_000
