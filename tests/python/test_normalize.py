"""normalize and renormalize: result shapes, held events, argument errors."""

import pytest

from tavelin import TavelinCore

from conftest import T0, echo, placed

ROW_KEYS = ["data", "event_id", "event_type", "raw", "resolution_hints", "source", "timestamp"]
RENORMALIZED_KEYS = ["data", "duplicate_of", "event_id", "event_type", "raw", "resolution_hints", "source", "timestamp"]


def held_count(core):
    """How many events are held: interpret them all onto throw-away entities."""
    out = core.interpret([(i, f"probe-{i}", "order") for i in range(64)])
    return len(out["snapshots"]) + len(out["failures"])


# ---------------------------------------------------------------- normalize

def test_normalize_rows_failures_and_count(active):
    out = active.normalize("shop", [placed("A"), {"kind": "placed", "ref": "B"}, placed("C", total="7")])
    assert list(out) == ["ledger_rows", "failures", "count"]
    assert out["count"] == 2
    rows = out["ledger_rows"]
    assert [r["data"]["ref"] for r in rows] == ["A", "C"]
    assert all(list(r) == ROW_KEYS for r in rows)
    assert rows[0]["event_id"].startswith("e_") and len(rows[0]["event_id"]) == 66
    assert rows[0]["source"] == "shop" and rows[0]["event_type"] == "placed"
    assert rows[0]["timestamp"] == "2024-05-01T10:00:00+00:00"
    assert rows[1]["data"]["total"] == 7.0
    [failure] = out["failures"]
    assert list(failure) == ["raw", "error", "source", "handler", "field"]
    assert failure == {
        "raw": '{"kind":"placed","ref":"B"}',
        "error": "Missing timestamp field 'at'",
        "source": "shop",
        "handler": "placed",
        "field": "at",
    }
    assert held_count(active) == 2


def test_failure_without_handler(active):
    [failure] = active.normalize("shop", [(1, 2)])["failures"]
    assert failure["raw"] == '"(1, 2)"'
    assert failure["error"] == "Missing or non-string event type field 'kind'"
    assert failure["handler"] is None and failure["field"] == "kind"


def test_normalize_replaces_held_events(active):
    active.normalize("shop", [placed("A"), placed("B")])
    active.normalize("shop", [placed("C")])
    out = active.interpret([(0, "c", "order"), (1, "x", "order")])
    assert [s["entity_id"] for s in out["snapshots"]] == ["c"]


def test_normalize_empty_list_empties_held_events(active):
    active.normalize("shop", [placed("A")])
    assert active.normalize("shop", []) == {"ledger_rows": [], "failures": [], "count": 0}
    assert held_count(active) == 0


def test_normalize_accepts_any_sequence(active):
    assert active.normalize("shop", (placed("A"),))["count"] == 1
    assert active.normalize(source="shop", raw_events=[placed("A")])["count"] == 1


@pytest.mark.parametrize(
    "source,raw_events,error",
    [
        (1, [], TypeError),
        (None, [], TypeError),
        ("shop", "abc", TypeError),
        ("shop", {"a": 1}, TypeError),
        ("shop", (x for x in []), TypeError),
        ("shop", None, TypeError),
        ("nope", [], ValueError),
    ],
)
def test_normalize_argument_errors_keep_held_events(active, source, raw_events, error):
    active.normalize("shop", [placed("A")])
    with pytest.raises(error):
        active.normalize(source, raw_events)
    assert held_count(active) == 1


def test_unknown_source_message(active):
    with pytest.raises(ValueError) as e:
        active.normalize("nope", [placed("A")])
    assert e.value.args == ("Source 'nope' not found in current definitions",)


@pytest.mark.parametrize("method,args", [("normalize", ("shop", [])), ("renormalize", ([],)), ("interpret", ([],))])
def test_active_version_messages(definitions, method, args):
    core = TavelinCore()
    with pytest.raises(RuntimeError) as e:
        getattr(core, method)(*args)
    assert e.value.args == ("No active version \u2014 call activate() first",)
    core.compile("base", definitions)
    core.activate("base")
    core.close()
    with pytest.raises(RuntimeError) as e:
        getattr(core, method)(*args)
    assert e.value.args == ("Active version 'base' not found in compiled definitions",)


def test_same_raw_event_same_id_and_row(active):
    one = active.normalize("shop", [placed("A")])["ledger_rows"][0]
    many = active.normalize("shop", [placed("Z"), placed("A"), placed("Y")])["ledger_rows"][1]
    assert one == many


# ---------------------------------------------------------------- renormalize

def rows(*items):
    return [{"sequence": s, "source": src, "raw": raw} for s, src, raw in items]


def test_renormalize_sorts_by_sequence_and_marks_duplicates(active):
    out = active.renormalize(
        rows((7, "shop", echo(1, n=7)), (9, "shop", echo(1, n=1)), (3, "shop", echo(1, n=3)),
             (4, "shop", echo(2, n=1)), (5, "shop", echo(1, n=5)), (12, "shop", echo(3, n=1)))
    )
    assert list(out) == ["successes", "failures"]
    assert out["failures"] == []
    got = [(seq, row["duplicate_of"]) for seq, row in out["successes"]]
    assert got == [(3, None), (4, None), (5, None), (7, None), (9, 4), (12, 4)]
    for seq, row in out["successes"]:
        assert type(seq) is int
        assert list(row) == RENORMALIZED_KEYS


def test_renormalized_row_is_the_normalized_row_plus_duplicate_of(active):
    [row] = active.normalize("shop", [placed("A", total="2.5")])["ledger_rows"]
    [(seq, again)] = active.renormalize(rows((1, "shop", placed("A", total="2.5"))))["successes"]
    assert seq == 1
    assert again.pop("duplicate_of") is None
    assert again == row


def test_renormalize_equal_sequences_are_stable(active):
    out = active.renormalize(rows((5, "shop", echo("a", n=1)), (5, "shop", echo("b", n=2))))
    assert [row["raw"]["payload"] for _, row in out["successes"]] == ["a", "b"]


def test_renormalize_failures_and_unknown_sources(active):
    out = active.renormalize(
        rows((1, "shop", placed("A")), (2, "ghost", placed("B")), (3, "shop", {"kind": "placed"}),
             (4, "ghost", placed("C")), (5, "other", {"t": "x", "ts": T0}))
    )
    assert [seq for seq, _ in out["successes"]] == [1, 5]
    failures = sorted(out["failures"])
    assert failures == [
        (2, "Source 'ghost' not found in current definitions"),
        (3, "Missing timestamp field 'at'"),
        (4, "Source 'ghost' not found in current definitions"),
    ]
    ghost = [f for f in out["failures"] if f[0] in (2, 4)]
    assert ghost == [failures[0], failures[2]]  # input order within one source


def test_renormalize_leaves_held_events(active):
    active.normalize("shop", [placed("A")])
    active.renormalize(rows((1, "shop", placed("B"))))
    assert held_count(active) == 1


def test_renormalize_empty(active):
    assert active.renormalize([]) == {"successes": [], "failures": []}


RENORMALIZE_ERRORS = [
    ("not a dict", [("seq", "shop", {})], TypeError, None),
    ("missing sequence", [{"source": "shop", "raw": {}}], KeyError, "Missing 'sequence'"),
    ("missing source", [{"sequence": 1, "raw": {}}], KeyError, "Missing 'source'"),
    ("missing raw", [{"sequence": 1, "source": "shop"}], KeyError, "Missing 'raw'"),
    ("keys read in order", [{}], KeyError, "Missing 'sequence'"),
    ("sequence as str", [{"sequence": "1", "source": "shop", "raw": {}}], TypeError, None),
    ("sequence as float", [{"sequence": 1.0, "source": "shop", "raw": {}}], TypeError, None),
    ("sequence as bool", [{"sequence": True, "source": "shop", "raw": {}}], TypeError, None),
    ("sequence too large", [{"sequence": 2**63, "source": "shop", "raw": {}}], OverflowError, None),
    ("source not str", [{"sequence": 1, "source": None, "raw": {}}], TypeError, None),
    ("raw not convertible", [{"sequence": 1, "source": "shop", "raw": {"a": 2**64}}], OverflowError, None),
    ("later item bad", [{"sequence": 1, "source": "shop", "raw": {}}, {"sequence": 2}], KeyError, "Missing 'source'"),
    ("events as str", "abc", TypeError, None),
]


@pytest.mark.parametrize(
    "events,error,message", [c[1:] for c in RENORMALIZE_ERRORS], ids=[c[0] for c in RENORMALIZE_ERRORS]
)
def test_renormalize_errors(active, events, error, message):
    with pytest.raises(error) as e:
        active.renormalize(events)
    if message is not None:
        assert e.value.args == (message,)
