"""Properties over random definitions and random raw events.

Hypothesis builds definitions documents (entity state machines with random
handlers, guards, effects, time rules and computed properties; one source
whose events map random raw fields through every coercion) and batches of
raw events with values of every JSON kind. Whatever it builds:

- `compile` succeeds or raises RuntimeError with the Definition text;
- every result has exactly the documented shape (keys, key order, types);
- no event is lost: rows plus failures account for every raw event;
- normalizing the same events twice, or one at a time, gives the same ids
  and the same ledger rows;
- `renormalize` agrees with `normalize` and marks repeated ids;
- interpretation and ticks report per-entity failures as Build errors and
  leave the store holding exactly the entities they created.
"""

import json
import os
import re

import pytest
from hypothesis import HealthCheck, assume, event, given, settings
from hypothesis import strategies as st

from tavelin import TavelinCore

EXAMPLES = int(os.environ.get("TAVELIN_PROPERTY_EXAMPLES", "25" if os.environ.get("TAVELIN_SANITIZED") else "80"))
SETTINGS = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

EVENT_ID = re.compile(r"^e_[0-9a-f]{64}$")
OFFSET_FORM = re.compile(r"^[+-]?\d{4,}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
ROW_KEYS = ["data", "event_id", "event_type", "raw", "resolution_hints", "source", "timestamp"]
SNAPSHOT_KEYS = [
    "entity_id",
    "entity_type",
    "state",
    "properties",
    "relationships",
    "last_event_time",
    "state_entered_time",
    "created_time",
]
STATES = ["a", "b", "c"]
EVENTS = ["e1", "e2", "e3"]
FIELDS = ["x", "y", "z", "items", "who"]
PROPS = ["p", "q", "r"]

# ------------------------------------------------------------ expressions

atoms = st.sampled_from(
    [
        "1", "0", "-3", "2.5", "0.0", "'a'", '"B c"', "true", "false", "null", "24h", "90m",
        "event.x", "event.y", "event.z", "event.items", "event.who", "entity.p", "entity.q", "entity.r",
        "value", "9223372036854775807",
    ]
)  # fmt: skip


def _extend(inner):
    binary = st.tuples(inner, st.sampled_from(["+", "-", "*", "/", "**", "==", "!=", "<", ">=", "and", "or"]), inner)
    calls1 = st.tuples(
        st.sampled_from(
            [
                "len", "to_string", "to_int", "to_float", "str::trim", "str::to_uppercase", "math::abs", "round",
                "year_of", "day_of_week", "coalesce", "floor", "days_since",
            ]
        ),
        inner,
    )  # fmt: skip
    calls2 = st.tuples(
        st.sampled_from(["contains", "split", "join", "min", "max", "starts_with", "regex_match", "date_trunc"]),
        inner,
        inner,
    )
    return st.one_of(
        binary.map(lambda t: f"({t[0]} {t[1]} {t[2]})"),
        inner.map(lambda e: f"not {e}"),
        inner.map(lambda e: f"-{e}"),
        calls1.map(lambda t: f"{t[0]}({t[1]})"),
        calls2.map(lambda t: f"{t[0]}({t[1]}, {t[2]})"),
        st.tuples(inner, inner, inner).map(lambda t: f"if {t[0]} then {t[1]} else {t[2]}"),
        st.tuples(inner, inner).map(lambda t: f"{t[0]}[{t[1]}]"),
    )


expressions = st.recursive(atoms, _extend, max_leaves=8)

json_scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**63), max_value=2**63 - 1),
    st.floats(allow_nan=False, allow_infinity=False),
    st.text(max_size=8),
)


def definitions_strategy(faults):
    """Definitions documents; with `faults`, some of their expressions,
    time-rule types and thresholds are broken, so many fail to compile."""
    if faults:
        expression_text = st.one_of(expressions, st.sampled_from(["(1", "a b", "if then", "", "1 +"]))
        rule_types = st.sampled_from(["inactivity", "expiration", "state_duration", "sometimes"])
        thresholds = st.sampled_from(["1s", "90m", "+2d", "0s", "18446744073709551615s", "1h30m", "5 x"])
    else:
        expression_text = expressions
        rule_types = st.sampled_from(["inactivity", "expiration", "state_duration"])
        thresholds = st.sampled_from(["1s", "90m", "24h", "+2d", "0s", "18446744073709551615s"])
    some_guard = st.one_of(
        st.sampled_from(["true", "event.x > 1", "entity.p == null", "1", "event.y != 'no'", "not false"]),
        expression_text,
    )
    guard_text = st.one_of(st.none(), st.none(), some_guard)
    condition = st.one_of(st.just({}), st.just({}), st.builds(lambda e: {"condition": e}, some_guard))
    effect = st.one_of(
        st.just("create"),
        st.builds(lambda to, c: {"transition": {"to": to, **c}}, st.sampled_from(STATES + ["zz"]), condition),
        st.builds(
            lambda p, src, c: {"set": {"property": p, **src, **c}},
            st.sampled_from(PROPS + ["extra"]),
            st.one_of(
                st.builds(lambda f: {"from": f}, st.sampled_from(["event.x", "entity.q", "x", "event.items.0"])),
                st.builds(lambda v: {"value": v}, json_scalars),
                st.builds(lambda e: {"compute": e}, expression_text),
            ),
            condition,
        ),
        st.builds(
            lambda p, by, c: {"increment": {"property": p, **by, **c}},
            st.sampled_from(PROPS + ["n"]),
            st.one_of(st.just({}), st.builds(lambda b: {"by": b}, json_scalars)),
            condition,
        ),
        st.builds(
            lambda t: {"relate": {"type": "knows", "target": t, "hints": {"h": ["who", "x"]}}},
            st.sampled_from(["thing", "other"]),
        ),
    )
    handler = st.builds(
        lambda g, effs: {"effects": effs, **({"guard": g} if g is not None else {})},
        guard_text,
        st.lists(effect, max_size=4),
    )
    time_rule = st.builds(
        lambda kind, threshold, effs: {"type": kind, "threshold": threshold, "effects": effs},
        rule_types,
        thresholds,
        st.lists(effect, max_size=3),
    )
    state_def = st.one_of(
        st.none(),
        st.builds(
            lambda when, after: {"when": when, "after": after},
            st.dictionaries(st.sampled_from(EVENTS), handler, max_size=3),
            st.lists(time_rule, max_size=2),
        ),
    )
    prop_def = st.builds(
        lambda d, c: {"type": "any", **d, **c},
        st.one_of(st.just({}), st.builds(lambda v: {"default": v}, json_scalars)),
        st.one_of(st.just({}), st.just({}), st.builds(lambda e: {"compute": e}, expression_text)),
    )

    def with_creators(states, starts, creating, effects):
        # Most event types can create an entity in the starting state, so
        # that the state machines have something to work on.
        start = states.get(starts) or {"when": {}, "after": []}
        for ev in creating:
            start["when"][ev] = {"effects": ["create", *effects]}
        return {**states, starts: start}

    entity_def = st.builds(
        lambda starts, states, creating, effects, props, always, norm: {
            "starts": starts,
            "identity": {"who": {"normalize": norm}} if norm else {"who": {}},
            "states": with_creators(states, starts, creating, effects),
            "properties": props,
            "always": always,
        },
        st.sampled_from(STATES),
        st.dictionaries(st.sampled_from(STATES), state_def, max_size=3),
        st.one_of(st.just(EVENTS), st.sets(st.sampled_from(EVENTS), min_size=1)),
        st.lists(effect, max_size=2),
        st.dictionaries(st.sampled_from(PROPS), prop_def, max_size=3),
        st.dictionaries(st.sampled_from(EVENTS), handler, max_size=2),
        st.one_of(st.none(), st.just("str::to_lowercase(value)"), expression_text),
    )
    plain_from = st.builds(lambda f: {"from": f}, st.sampled_from(FIELDS + ["items.0", "items.1.k", "deep.a.b"]))
    typed_from = st.builds(
        lambda f, t, d: {"from": f, "type": t, **d},
        st.sampled_from(FIELDS + ["items.0"]),
        st.sampled_from(["string", "number", "integer", "boolean", "datetime", "Number"]),
        st.one_of(st.just({}), st.builds(lambda v: {"default": v}, json_scalars)),
    )
    safe_compute = st.sampled_from(
        ["coalesce(event.x, 1)", "to_string(event.y)", "len(to_string(event.z))", "event.who", "'k'"]
    )
    mapping_def = st.one_of(
        plain_from,
        plain_from,
        typed_from,
        st.builds(lambda e: {"compute": e}, safe_compute),
        st.builds(lambda e: {"compute": e}, expression_text),
    )
    source_def = st.builds(
        lambda events, event_id: {
            "event_type": "kind",
            "timestamp": "at",
            "events": events,
            **({"event_id": event_id} if event_id is not None else {}),
        },
        st.dictionaries(
            st.sampled_from(EVENTS),
            st.builds(
                lambda mappings, hints, raw_type: {
                    "mappings": mappings,
                    "hints": hints,
                    **({"raw_type": raw_type} if raw_type else {}),
                },
                st.dictionaries(st.sampled_from(FIELDS), mapping_def, max_size=4),
                st.dictionaries(st.sampled_from(["thing", "other"]), st.lists(st.sampled_from(FIELDS), max_size=3)),
                st.sampled_from([None, None, "E1", "e2"]),
            ),
            min_size=1,
            max_size=3,
        ),
        st.one_of(st.none(), st.lists(st.sampled_from(FIELDS), max_size=3)),
    )
    return st.builds(
        lambda entities, source: {"entities": entities, "sources": {"src": source}},
        st.dictionaries(st.sampled_from(["thing", "other"]), entity_def, min_size=1, max_size=2),
        source_def,
    )


definitions = definitions_strategy(faults=False)
faulty_definitions = definitions_strategy(faults=True)

# ------------------------------------------------------------ raw events

json_values = st.recursive(
    st.one_of(json_scalars, st.floats(), st.integers(min_value=-(2**63), max_value=2**63 - 1)),
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(st.text(max_size=4), inner, max_size=3)),
    max_leaves=6,
)
timestamps = st.one_of(
    st.sampled_from(["2024-05-01T10:00:00Z", "2024-05-01T11:30:00.5+02:00", "2024-05-03 00:00:00z", 1714560000]),
    st.sampled_from(["2024-05-01T10:00:00Z", "2024-05-01T11:30:00.5+02:00", "2024-05-03 00:00:00z", 1714560000]),
    st.sampled_from(
        [
            "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5+02:00", "2024-05-02 00:00:00z", "2024-13-01T00:00:00Z",
            "yesterday", "", 1700000000, 1700000000.25, -1.5, 2**63 - 1, None, [], {},
        ]
    ),
    st.integers(min_value=0, max_value=2**40),
)  # fmt: skip
raw_event = st.builds(
    lambda kind, at, fields: {"kind": kind, "at": at, **fields},
    st.one_of(st.sampled_from(EVENTS), st.sampled_from(EVENTS), st.sampled_from(EVENTS + ["E1", "unknown", 7, None])),
    timestamps,
    st.dictionaries(st.sampled_from(FIELDS + ["deep"]), json_values, max_size=5),
)
# Mostly events of the source; now and then any JSON value in their midst.
raw_events = st.builds(
    lambda events, junk, at: events[:at] + junk + events[at:],
    st.lists(raw_event, min_size=1, max_size=8),
    st.lists(json_values, max_size=1),
    st.integers(min_value=0, max_value=8),
)

# ------------------------------------------------------------ shape checks


def check_value(v):
    if isinstance(v, list):
        for item in v:
            check_value(item)
    else:
        assert v is None or isinstance(v, (str, int, float, bool)), type(v)


def check_time(t):
    assert t is None or OFFSET_FORM.match(t), t


def check_snapshot(s, known_types):
    assert list(s) == SNAPSHOT_KEYS
    assert isinstance(s["entity_id"], str) and s["entity_type"] in known_types and isinstance(s["state"], str)
    assert isinstance(s["properties"], dict)
    for k, v in s["properties"].items():
        assert isinstance(k, str)
        check_value(v)
    for rel in s["relationships"]:
        assert list(rel) == ["relationship_type", "target_entity_id", "properties"]
        assert rel["relationship_type"] == "knows" and isinstance(rel["target_entity_id"], str)
    for key in SNAPSHOT_KEYS[5:]:
        check_time(s[key])


def check_row(row):
    assert list(row) == ROW_KEYS
    assert EVENT_ID.match(row["event_id"]) and row["event_type"] in EVENTS and row["source"] == "src"
    check_time(row["timestamp"])
    assert row["timestamp"] is not None
    assert list(row["data"]) == sorted(row["data"], key=lambda k: k.encode())
    for entity_type, hints in row["resolution_hints"].items():
        assert entity_type in ("thing", "other") and hints
        assert all(isinstance(k, str) and isinstance(v, str) for k, v in hints.items())


def check_normalized(result, raws):
    assert list(result) == ["ledger_rows", "failures", "count"]
    assert result["count"] == len(result["ledger_rows"])
    assert len(result["ledger_rows"]) + len(result["failures"]) == len(raws)
    for row in result["ledger_rows"]:
        check_row(row)
    for f in result["failures"]:
        assert list(f) == ["raw", "error", "source", "handler", "field"]
        assert isinstance(f["raw"], str) and isinstance(f["error"], str) and f["error"]
        json.loads(f["raw"])
        assert f["source"] == "src"
        assert f["handler"] is None or f["handler"] in EVENTS
        assert f["field"] is None or isinstance(f["field"], str)


def compiled(defs):
    core = TavelinCore(2)
    try:
        core.compile("v", defs)
    except RuntimeError as e:
        assert str(e).startswith("Definition error: "), str(e)
        assume(False)
    core.activate("v")
    hashes = core.definition_hashes("v")
    assert list(hashes) == ["definition_hash", "source_hash", "identity_hash"]
    assert all(re.fullmatch(r"[0-9a-f]{64}", h) for h in hashes.values())
    return core


def same_rows(a, b):
    """Rows compare equal, NaN-free by construction (NaN becomes null)."""
    return json.dumps(a, sort_keys=True) == json.dumps(b, sort_keys=True)


# ------------------------------------------------------------ properties


@SETTINGS
@given(defs=faulty_definitions)
def test_compile_is_total_and_deterministic(defs):
    core = TavelinCore()
    try:
        core.compile("v", defs)
    except RuntimeError as e:
        assert str(e).startswith("Definition error: ")
        with pytest.raises(ValueError):
            core.definition_hashes("v")
        return
    first = core.definition_hashes("v")
    core.compile("w", json.loads(json.dumps(defs)))
    assert core.definition_hashes("w") == first


@SETTINGS
@given(defs=definitions, raws=raw_events)
def test_normalize_shapes_and_determinism(defs, raws):
    core = compiled(defs)
    first = core.normalize("src", raws)
    check_normalized(first, raws)
    second = core.normalize("src", raws)
    assert same_rows(first, second)
    # One at a time: the same ids and rows, in the same order.
    alone = []
    for raw in raws:
        one = core.normalize("src", [raw])
        alone.extend(one["ledger_rows"])
    assert same_rows(alone, first["ledger_rows"])

    seqs = list(range(len(raws) - 1, -1, -1))
    again = core.renormalize([{"sequence": s, "source": "src", "raw": r} for s, r in zip(seqs, raws)])
    assert list(again) == ["successes", "failures"]
    sequences = [s for s, _ in again["successes"]]
    assert sequences == sorted(sequences)
    assert len(again["successes"]) == first["count"]
    assert len(again["failures"]) == len(first["failures"])
    first_seen = {}
    for seq, row in again["successes"]:
        assert list(row) == ROW_KEYS[:1] + ["duplicate_of"] + ROW_KEYS[1:]
        assert row["duplicate_of"] == first_seen.get(row["event_id"])
        first_seen.setdefault(row["event_id"], seq)


@SETTINGS
@given(defs=definitions, raws=raw_events, ids=st.lists(st.sampled_from(["i1", "i2", "i3"]), min_size=1, max_size=3))
def test_interpret_and_tick_shapes(defs, raws, ids):
    core = compiled(defs)
    types = list(defs["entities"])
    core.update_cache([(t, "A", "i1") for t in ("thing", "other")])
    result = core.normalize("src", raws)
    n = result["count"]
    mapping = [(i, ids[i % len(ids)], types[i % len(types)]) for i in range(n)] + [(n, "i9", types[0])]
    out = core.interpret(mapping)
    assert list(out) == ["snapshots", "failures"]
    event(f"events normalized: {min(n, 3)}+, snapshots: {min(len(out['snapshots']), 3)}+, "
          f"failures: {min(len(out['failures']), 1)}+")
    for s in out["snapshots"]:
        check_snapshot(s, types)
    failed = set()
    for f in out["failures"]:
        assert list(f) == ["entity_id", "entity_type", "error"]
        assert f["error"].startswith("Build error: ")
        failed.add(f["entity_id"])
    # The store holds at most the mapped entities, and every entity with a
    # snapshot from a group that did not fail.
    created = {s["entity_id"] for s in out["snapshots"]}
    assert created <= {e for _, e, _ in mapping}
    assert core.entity_count() <= len({e for _, e, _ in mapping[:-1]})
    for e in created - failed:
        assert core.merge("\0none", e)["entity_id"] == e
    count = core.entity_count()

    for as_of in ["2024-05-01T10:00:00Z", "2030-01-01T00:00:00Z", "+99999-01-01T00:00:00Z"]:
        try:
            ticked = core.tick(as_of)
        except ValueError:
            continue  # an instant text the parser does not take
        except RuntimeError as e:
            assert str(e).startswith("Build error: ")
            continue
        for s in ticked:
            check_snapshot(s, types)
    assert core.entity_count() == count
    try:
        ticked = core.tick_entities(["i1", "nobody", "i2"], "2100-01-01T00:00:00Z")
    except RuntimeError as e:
        assert str(e).startswith("Build error: ")
        ticked = []
    for s in ticked:
        check_snapshot(s, types)
    assert core.entity_count() == count
