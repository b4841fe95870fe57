"""Hostile input through the public methods, as one table.

Each case calls one method of an engine object that already holds a compiled
and active version, stored entities, cached identities and held events. The
case either gets its documented result or a clean Python exception, and
whatever the method must leave alone (held events, versions, store, cache)
is checked afterwards against a picture taken before the call.
"""

import collections
import copy
import math
import sys
from dataclasses import dataclass, field
from typing import Any, Callable

import pytest

from tavelin import TavelinCore

DEEP = 100_000
BIG = 10 * 1024 * 1024
T0 = "2024-05-01T10:00:00Z"

DEFINITIONS = {
    "entities": {
        "order": {
            "starts": "open",
            "identity": {"ref": {"normalize": "str::to_lowercase(value)"}},
            "properties": {"total": {"type": "number", "default": 0}},
            "states": {
                "open": {
                    "when": {
                        "placed": {
                            "effects": ["create", {"set": {"property": "total", "from": "event.total"}}]
                        },
                        "poke": {"effects": [{"set": {"property": "poked", "value": True}}]},
                    }
                },
                "closed": None,
            },
        }
    },
    "sources": {
        "shop": {
            "event_type": "kind",
            "timestamp": "at",
            "events": {
                "placed": {
                    "mappings": {
                        "ref": {"from": "ref"},
                        "total": {"from": "total", "type": "number"},
                        "payload": {"from": "payload"},
                        "pick": {"from": "items.18446744073709551616"},
                        "last": {"compute": "split(\"a,b,c\", \",\")[-9223372036854775807 - 1]"},
                    },
                    "hints": {"order": ["ref"]},
                },
                "poke": {"mappings": {"ref": {"from": "ref"}}},
            },
        }
    },
}

ENTITY_IDS = ["o-1", "o-2"]
HINTS = [("order", "r-1"), ("order", "r-2")]


def placed(ref, total=10, **extra):
    return {"kind": "placed", "at": T0, "ref": ref, "total": total, **extra}


def make_world():
    core = TavelinCore(2)
    core.compile("v1", copy.deepcopy(DEFINITIONS))
    core.activate("v1")
    core.load_entities(
        [
            {"entity_id": i, "entity_type": "order", "state": "open", "properties": {"total": n}}
            for n, i in enumerate(ENTITY_IDS)
        ]
    )
    core.update_cache([(t, h, f"id-{h}") for t, h in HINTS])
    result = core.normalize("shop", [placed("held-1"), placed("held-2", 20)])
    assert result["count"] == 2
    return core


def picture(core):
    """Everything observable without changing anything (held events aside)."""
    return {
        "hashes": core.definition_hashes("v1"),
        "count": core.entity_count(),
        # merge of an id that has no state into a stored one changes nothing
        # and returns the stored entity's snapshot.
        "entities": [core.merge("\0nobody", i) for i in ENTITY_IDS],
        "cache": core.resolve_cache(HINTS),
    }


def held_event_refs(core):
    """Consumes the held events: which refs they carried, in order."""
    out = core.interpret([(i, f"probe-{i}", "order") for i in range(4)])
    assert out["failures"] == []
    return [s["entity_id"] for s in out["snapshots"]]


# ------------------------------------------------------------ hostile objects


class Boom:
    def __str__(self):
        raise ZeroDivisionError("no text for you")


class NotText:
    def __str__(self):
        return 42


class Clearing:
    """Empties the list it sits in while that list is being converted."""

    def __init__(self, owner):
        self.owner = owner

    def __str__(self):
        self.owner.clear()
        return "cleared"


class Swapping:
    """Replaces a key of the dict it sits in, keeping the dict's size."""

    def __init__(self, owner):
        self.owner = owner

    def __str__(self):
        self.owner.pop("z", None)
        self.owner["zz"] = 1
        return "swapped"


class LyingDict(dict):
    def items(self):
        raise AssertionError("must not be called")

    def __getitem__(self, key):
        raise AssertionError("must not be called")

    def keys(self):
        return iter(["fake"])


class LyingList(list):
    def __iter__(self):
        raise AssertionError("must not be called")

    def __len__(self):
        return 10**6


class StrKey(str):
    pass


Triple = collections.namedtuple("Triple", "entity_type hint entity_id")


def deep_list(depth):
    root = cur = []
    for _ in range(depth - 1):
        nxt = []
        cur.append(nxt)
        cur = nxt
    return root


def deep_dict(depth):
    root = cur = {}
    for _ in range(depth - 1):
        cur["k"] = {}
        cur = cur["k"]
    return root


def with_guard(text):
    defs = copy.deepcopy(DEFINITIONS)
    defs["entities"]["order"]["states"]["open"]["when"]["poke"]["guard"] = text
    return defs


def with_compute(text):
    defs = copy.deepcopy(DEFINITIONS)
    defs["sources"]["shop"]["events"]["poke"]["mappings"]["calc"] = {"compute": text}
    return defs


def with_threshold(text):
    defs = copy.deepcopy(DEFINITIONS)
    defs["entities"]["order"]["states"]["closed"] = {
        "after": [{"type": "inactivity", "threshold": text, "effects": []}]
    }
    return defs


def ledger_event(**override):
    event = {
        "event_id": "e_x",
        "event_type": "poke",
        "timestamp": T0,
        "source": "shop",
        "data": {"ref": "r"},
        "raw": {},
        "resolution_hints": {},
    }
    event.update(override)
    return event


def entity(**override):
    e = {"entity_id": "new", "entity_type": "order", "state": "open", "properties": {}}
    e.update(override)
    return e


def compile_then_use(defs, calc_event=None):
    """Compiles defs as v2, makes it active, and runs one poke event of o-1
    through normalize and interpret (the deep guard and compute run there)."""

    def run(core):
        core.compile("v2", defs)
        core.activate("v2")
        rows = core.normalize("shop", [{"kind": "poke", "at": T0, "ref": "o-1", **(calc_event or {})}])
        out = core.interpret([(0, "o-1", "order")])
        return rows, out

    return run


# ------------------------------------------------------------ result checks


def is_none(result):
    assert result is None


def ok_rows(n):
    def check(result):
        assert result["count"] == n and len(result["ledger_rows"]) == n and result["failures"] == []

    return check


def one_failure(message_start):
    def check(result):
        assert result["count"] == 0
        [failure] = result["failures"]
        assert failure["error"].startswith(message_start), failure["error"]

    return check


def poked(calc=None):
    """compile_then_use: the poke event normalized and, when its guard held,
    set `poked` on o-1."""

    def check(result):
        rows, out = result
        assert rows["count"] == 1, rows["failures"]
        if calc is not None:
            assert rows["ledger_rows"][0]["data"]["calc"] == calc
        assert out["failures"] == []
        [snap] = out["snapshots"]
        assert snap["properties"]["poked"] is True

    return check


def first_loaded(result):
    assert result == 1


@dataclass
class Case:
    id: str
    call: Callable[[TavelinCore], Any]
    # An exception class (or tuple), or a function checking the result.
    expect: Any
    match: str | None = None
    # What the call is allowed to change.
    changes_events: bool = False
    changes_versions: bool = False
    changes_store: bool = False
    changes_cache: bool = False


def _cases():
    deep_parens = "(" * DEEP + "true" + ")" * DEEP
    deep_not = "not " * DEEP + "true"
    deep_neg = "-" * DEEP + "1"
    long_sum = "1" + " + 1" * DEEP
    deep_pow = "1" + " ** 1" * DEEP
    deep_if = "if true then " * DEEP + "1" + " else 0" * DEEP
    deep_index = '"a"' + "[0]" * DEEP + ' == "a"'
    deep_call = "coalesce(" * DEEP + "1" + ")" * DEEP
    huge = "x" * BIG
    big_list = ["v"] * 10
    clearing = ["a", "b"]
    clearing.append(Clearing(clearing))
    swapping = {"a": 1, "z": 2}
    swapping["s"] = Swapping(swapping)
    use = compile_then_use

    return [
        # --- 100,000-deep nesting: expression text in definitions, compiled
        # and then evaluated by the interpreter and normalizer.
        Case("expr-deep-parentheses-guard", use(with_guard(deep_parens)), poked(),
             changes_versions=True, changes_events=True, changes_store=True),
        Case("expr-deep-not-guard", use(with_guard(deep_not)), poked(),
             changes_versions=True, changes_events=True, changes_store=True),
        Case("expr-deep-if-guard", use(with_guard("(" + deep_if + ") == 1")), poked(),
             changes_versions=True, changes_events=True, changes_store=True),
        Case("expr-deep-index-guard", use(with_guard(deep_index)), poked(),
             changes_versions=True, changes_events=True, changes_store=True),
        Case("expr-deep-negation-compute", use(with_compute(deep_neg)), poked(calc=1),
             changes_versions=True, changes_events=True, changes_store=True),
        Case("expr-long-sum-compute", use(with_compute(long_sum)), poked(calc=DEEP + 1),
             changes_versions=True, changes_events=True, changes_store=True),
        Case("expr-deep-power-compute", use(with_compute(deep_pow)), poked(calc=1),
             changes_versions=True, changes_events=True, changes_store=True),
        Case("expr-deep-call-compute", use(with_compute(deep_call)), poked(calc=1),
             changes_versions=True, changes_events=True, changes_store=True),
        Case("expr-deep-unclosed", lambda c: c.compile("v2", with_guard("(" * DEEP + "true")),
             RuntimeError, "Definition error: "),
        # --- deep Python structures
        Case("compile-deep-dict", lambda c: c.compile("v2", {"entities": deep_dict(DEEP)}), RecursionError),
        Case("normalize-deep-list", lambda c: c.normalize("shop", [placed("d", payload=deep_list(DEEP))]),
             RecursionError),
        Case("normalize-deep-dict", lambda c: c.normalize("shop", [placed("d", payload=deep_dict(DEEP))]),
             RecursionError),
        Case("normalize-deep-raw-itself", lambda c: c.normalize("shop", [deep_list(DEEP)]), RecursionError),
        Case("renormalize-deep-raw",
             lambda c: c.renormalize([{"sequence": 1, "source": "shop", "raw": deep_dict(DEEP)}]), RecursionError),
        Case("load-events-deep-data", lambda c: c.load_events([ledger_event(data={"x": deep_list(DEEP)})]),
             RecursionError),
        Case("load-events-deep-raw", lambda c: c.load_events([ledger_event(raw=deep_dict(DEEP))]), RecursionError),
        Case("load-entities-deep-property", lambda c: c.load_entities([entity(properties={"x": deep_list(DEEP)})]),
             RecursionError),
        # A deep dict inside event data is not a value at all: Null, no error.
        Case("load-events-deep-dict-is-null", lambda c: c.load_events([ledger_event(data={"x": deep_dict(DEEP)})]),
             is_none, changes_events=True),
        # --- integers beyond 64 bits
        Case("normalize-int-2**64", lambda c: c.normalize("shop", [placed("i", total=2**64)]), OverflowError),
        Case("normalize-int-minus-2**63-1", lambda c: c.normalize("shop", [placed("i", total=-(2**63) - 1)]),
             OverflowError),
        Case("normalize-int-minus-2**63", lambda c: c.normalize("shop", [placed("i", total=-(2**63))]),
             ok_rows(1), changes_events=True),
        Case("normalize-timestamp-int64-max", lambda c: c.normalize("shop", [dict(placed("i"), at=2**63 - 1)]),
             one_failure("Invalid Unix timestamp: 9223372036854775807"), changes_events=True),
        Case("compile-int-beyond-64-bits", lambda c: c.compile("v2", dict(DEFINITIONS, schemas={"s": {"fields": {
             "f": {"type": "integer", "min": 2**200, "min_length": 2**70}}}})), is_none, changes_versions=True),
        Case("load-entities-2**63", lambda c: c.load_entities([entity(properties={"x": 2**63})]), OverflowError),
        Case("load-events-2**100", lambda c: c.load_events([ledger_event(data={"x": [1, 2**100]})]), OverflowError),
        Case("renormalize-sequence-2**63", lambda c: c.renormalize([{"sequence": 2**63, "source": "shop", "raw": {}}]),
             OverflowError),
        Case("interpret-index-2**64", lambda c: c.interpret([(2**64, "o-1", "order")]), OverflowError),
        Case("interpret-index-negative", lambda c: c.interpret([(-1, "o-1", "order")]), OverflowError),
        Case("interpret-index-huge-in-range-type",
             lambda c: c.interpret([(2**64 - 1, "o-1", "order"), (10**6, "o-2", "order")]),
             lambda r: r == {"snapshots": [], "failures": []}, changes_events=True),
        Case("constructor-2**64", lambda c: TavelinCore(2**64), OverflowError),
        Case("constructor-negative", lambda c: TavelinCore(-1), (OverflowError, ValueError)),
        Case("constructor-absurd", lambda c: TavelinCore(10**6), RuntimeError),
        Case("constructor-float", lambda c: TavelinCore(1.5), TypeError),
        # --- NaN and infinities
        Case("normalize-nan-total",
             lambda c: c.normalize("shop", [placed("n", total=math.nan), placed("m", total=-math.inf)]),
             lambda r: [row["data"]["total"] for row in r["ledger_rows"]] == [None, None], changes_events=True),
        Case("normalize-nan-timestamp", lambda c: c.normalize("shop", [dict(placed("n"), at=math.nan)]),
             one_failure("Timestamp field 'at' must be an ISO 8601 string or Unix epoch number, got null"),
             changes_events=True),
        Case("compile-nan", lambda c: c.compile("v2", dict(DEFINITIONS, extra=math.nan)), RuntimeError,
             "Definition error: Failed to parse definitions JSON: "),
        Case("compile-inf-default", lambda c: c.compile("v1", with_guard(None) | {"x": [math.inf]}), RuntimeError,
             "Definition error: Failed to parse definitions JSON: "),
        Case("load-entities-nan",
             lambda c: (c.load_entities([entity(entity_id="o-1", properties={"total": math.nan, "i": -math.inf})]),
                        c.merge("\0nobody", "o-1")),
             lambda r: math.isnan(r[1]["properties"]["total"]) and r[1]["properties"]["i"] == -math.inf,
             changes_store=True),
        Case("tick-nan-text", lambda c: c.tick("NaN"), ValueError, "Invalid ISO 8601 timestamp 'NaN': "),
        Case("tick-float", lambda c: c.tick(math.inf), TypeError),
        Case("update-cache-float", lambda c: c.update_cache([("order", math.nan, "x")]), TypeError),
        # --- lone surrogates
        Case("normalize-surrogate-value", lambda c: c.normalize("shop", [placed("\ud800")]), UnicodeEncodeError),
        Case("normalize-surrogate-key", lambda c: c.normalize("shop", [dict(placed("s"), **{"\udfff": 1})]),
             UnicodeEncodeError),
        Case("normalize-surrogate-source", lambda c: c.normalize("sh\ud800op", []), UnicodeEncodeError),
        Case("compile-surrogate", lambda c: c.compile("v1", dict(DEFINITIONS, extra="\ud800")), RuntimeError,
             "Definition error: Failed to parse definitions JSON: "),
        Case("compile-surrogate-version", lambda c: c.compile("\ud800", {}), UnicodeEncodeError),
        Case("update-cache-surrogate", lambda c: c.update_cache([("order", "r-1", "ok"), ("order", "\udc00", "x")]),
             UnicodeEncodeError),
        Case("load-entities-surrogate-id", lambda c: c.load_entities([entity(entity_id="\ud83d")]),
             UnicodeEncodeError),
        Case("delete-surrogate", lambda c: c.delete("o-1\ud800"), UnicodeEncodeError),
        Case("tick-surrogate", lambda c: c.tick("2024-01-01T00:00:00Z\ud800"), (UnicodeEncodeError, ValueError)),
        # --- 10 MB strings
        Case("normalize-10mb-field", lambda c: c.normalize("shop", [placed(huge)]),
             lambda r: r["ledger_rows"][0]["data"]["ref"] == huge and r["ledger_rows"][0]["raw"]["ref"] == huge,
             changes_events=True),
        Case("compile-10mb-string-literal", use(with_compute('"' + huge + '"')), poked(calc=huge),
             changes_versions=True, changes_events=True, changes_store=True),
        Case("compile-10mb-threshold", lambda c: c.compile("v2", with_threshold("1" * BIG + "s")), RuntimeError,
             "Definition error: Entity 'order' state 'closed'"),
        Case("load-entities-10mb-id", lambda c: (c.load_entities([entity(entity_id=huge)]), c.entity_count(),
                                                 c.delete(huge), c.entity_count()),
             lambda r: r == (1, 3, None, 2)),
        Case("tick-10mb-text", lambda c: c.tick(huge), ValueError, "Invalid ISO 8601 timestamp"),
        Case("cache-10mb-hint", lambda c: (c.update_cache([("order", huge, huge)]),
                                           c.resolve_cache([("order", huge)]), c.remove_from_cache([("order", huge)])),
             lambda r: r[1]["resolved"] == [("order", huge, huge)]),
        # --- keys that are not str
        Case("normalize-int-key", lambda c: c.normalize("shop", [{**placed("k"), 1: "x"}]), TypeError),
        Case("normalize-nested-none-key", lambda c: c.normalize("shop", [placed("k", payload={None: 1})]), TypeError),
        Case("normalize-str-subclass-key", lambda c: c.normalize("shop", [{StrKey("kind"): "placed", "at": T0}]),
             ok_rows(1), changes_events=True),
        Case("load-entities-int-key", lambda c: c.load_entities([entity(properties={1: 2})]), TypeError),
        Case("load-events-bytes-key", lambda c: c.load_events([ledger_event(data={b"x": 1})]), TypeError),
        Case("load-events-int-hint-type", lambda c: c.load_events([ledger_event(resolution_hints={1: {"a": "b"}})]),
             TypeError),
        Case("load-events-int-hint-value", lambda c: c.load_events([ledger_event(resolution_hints={"o": {"a": 1}})]),
             TypeError),
        Case("compile-int-keys-become-text", lambda c: c.compile("v2", {"schemas": {1: {"fields": {}}}}), is_none,
             changes_versions=True),
        Case("compile-tuple-key", lambda c: c.compile("v2", {"schemas": {(1, 2): {"fields": {}}}}), TypeError),
        # --- objects whose __str__ raises or misbehaves
        Case("normalize-str-raises", lambda c: c.normalize("shop", [placed("b", payload=[1, Boom()])]),
             ZeroDivisionError),
        Case("normalize-raw-is-boom", lambda c: c.normalize("shop", [placed("ok"), Boom()]), ZeroDivisionError),
        Case("normalize-str-not-text", lambda c: c.normalize("shop", [placed("b", payload=NotText())]), TypeError),
        Case("normalize-str-clears-list", lambda c: c.normalize("shop", [placed("b", payload=clearing)]),
             lambda r: r["count"] == 1, changes_events=True),
        Case("normalize-str-swaps-dict-key", lambda c: c.normalize("shop", [placed("b", payload=swapping)]),
             lambda r: r["count"] == 1, changes_events=True),
        Case("renormalize-str-raises", lambda c: c.renormalize([{"sequence": 1, "source": "shop", "raw": Boom()}]),
             ZeroDivisionError),
        Case("load-events-raw-raises", lambda c: c.load_events([ledger_event(), ledger_event(raw=[Boom()])]),
             ZeroDivisionError),
        Case("load-entities-boom-is-null",
             lambda c: (c.load_entities([entity(entity_id="o-1", properties={"b": Boom()})]),
                        c.merge("\0nobody", "o-1")),
             lambda r: r[1]["properties"] == {"b": None}, changes_store=True),
        Case("compile-unserializable", lambda c: c.compile("v1", dict(DEFINITIONS, x=Boom())), TypeError),
        Case("compile-set", lambda c: c.compile("v1", dict(DEFINITIONS, x={1, 2})), TypeError),
        Case("normalize-tuple-raw-is-text", lambda c: c.normalize("shop", [("kind", "placed")]),
             one_failure("Missing or non-string event type field 'kind'"), changes_events=True),
        # --- dict and list subclasses
        Case("normalize-lying-dict", lambda c: c.normalize("shop", [LyingDict(placed("lie"))]), ok_rows(1),
             changes_events=True),
        # A list subclass given as the argument is read as a sequence, so its
        # own iteration runs, and its failure comes back unchanged.
        Case("normalize-lying-list", lambda c: c.normalize("shop", LyingList([placed("l1"), placed("l2")])),
             AssertionError, "must not be called"),
        Case("normalize-lying-list-payload", lambda c: c.normalize("shop", [placed("l", payload=LyingList([1]))]),
             lambda r: r["ledger_rows"][0]["data"]["payload"] == [1], changes_events=True),
        Case("compile-dict-subclass", lambda c: c.compile("v2", collections.OrderedDict(DEFINITIONS)), is_none,
             changes_versions=True),
        Case("load-entities-dict-subclasses",
             lambda c: c.load_entities([collections.OrderedDict(entity(properties=LyingDict(x=[1])))]),
             first_loaded, changes_store=True),
        Case("load-events-defaultdict-missing-key",
             lambda c: c.load_events([collections.defaultdict(str, {k: v for k, v in ledger_event().items()
                                                                    if k != "resolution_hints"})]),
             KeyError, "Missing 'resolution_hints'"),
        Case("update-cache-namedtuple", lambda c: c.update_cache([Triple("order", "r-9", "id-9")]), is_none,
             changes_cache=True),
        Case("update-cache-list-not-tuple", lambda c: c.update_cache([["order", "r-1", "x"]]), TypeError),
        Case("update-cache-str-not-list", lambda c: c.update_cache("order"), TypeError),
        Case("interpret-list-not-tuple", lambda c: c.interpret([[0, "o-1", "order"]]), TypeError),
        # --- tuples of the wrong length
        Case("update-cache-pair", lambda c: c.update_cache([("order", "r-1", "ok"), ("order", "r-1")]), ValueError,
             "expected tuple of length 3, but got tuple of length 2"),
        Case("resolve-cache-triple", lambda c: c.resolve_cache([("order", "r-1", "x")]), ValueError,
             "expected tuple of length 2, but got tuple of length 3"),
        Case("remove-from-cache-empty-tuple", lambda c: c.remove_from_cache([("order", "r-1"), ()]), ValueError,
             "expected tuple of length 2, but got tuple of length 0"),
        Case("interpret-pair", lambda c: c.interpret([(0, "o-1")]), ValueError,
             "expected tuple of length 3, but got tuple of length 2"),
        Case("interpret-quad", lambda c: c.interpret([(0, "o-1", "order", "x")]), ValueError,
             "expected tuple of length 3, but got tuple of length 4"),
        # --- negative and huge indexes inside expressions and paths: Null
        Case("normalize-extreme-indexes", lambda c: c.normalize("shop", [placed("x", items=big_list)]),
             lambda r: r["ledger_rows"][0]["data"]["pick"] is None and r["ledger_rows"][0]["data"]["last"] is None,
             changes_events=True),
        Case("tick-entities-str-not-list", lambda c: c.tick_entities("o-1", T0), TypeError),
        Case("merge-bytes", lambda c: c.merge(b"o-1", "o-2"), TypeError),
        Case("normalize-bytes-source", lambda c: c.normalize(b"shop", []), TypeError),
    ]


CASES = _cases()


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_bad_input(case):
    core = make_world()
    before = picture(core)
    if isinstance(case.expect, type) or isinstance(case.expect, tuple):
        with pytest.raises(case.expect) as info:
            case.call(core)
        if case.match is not None:
            text = info.value.args[0] if info.value.args else ""
            assert str(text).startswith(case.match), text
    else:
        result = case.call(core)
        outcome = case.expect(result)
        assert outcome is None or outcome is True, f"unexpected result: {str(result)[:500]}"

    after = picture(core)
    if not case.changes_versions:
        assert after["hashes"] == before["hashes"]
    if not case.changes_store:
        assert after["count"] == before["count"]
        assert after["entities"] == before["entities"]
    if not case.changes_cache:
        assert after["cache"] == before["cache"]
    if not case.changes_events:
        assert held_event_refs(core) == ["probe-0", "probe-1"]
