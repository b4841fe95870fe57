"""normalize of large batches, converted and normalized piece by piece: the
results equal those of one-event calls, errors mid-way keep the held events,
and ledger rows share the input's immutable leaves but no container."""

import math

import pytest

from tavelin import TavelinCore

from conftest import DEFINITIONS, T0, echo, placed


def make(workers):
    c = TavelinCore(workers)
    c.compile("v1", DEFINITIONS)
    c.activate("v1")
    return c


def mixed_batch(n):
    """Rows, duplicates and failures of every step, interleaved."""
    out = []
    for i in range(n):
        r = i % 9
        if r == 0:
            out.append(placed(f"A{i}", total=i * 1.5))
        elif r == 1:
            out.append(placed("DUP"))  # the same event again and again
        elif r == 2:
            out.append({"kind": "placed", "ref": f"B{i}"})  # no timestamp
        elif r == 3:
            out.append({"kind": "nope", "at": T0})  # unknown type
        elif r == 4:
            out.append(placed(f"C{i}", total="not a number"))  # coercion
        elif r == 5:
            out.append(echo({"deep": [{"k": i, "f": 0.25, "s": "é" * (i % 3)}, None, True]}, n=i))
        elif r == 6:
            out.append({"kind": "paid", "at": 1714557600 + i, "ref": f"A{i - 6}", "paid_at": T0})
        elif r == 7:
            out.append(echo([i, float("nan"), "x"]))
        else:
            out.append(placed(f"D{i}", at=1714557600.5))
    return out


def one_by_one(core, method, batch):
    """The result of `method` over `batch` made of one-event calls."""
    rows, failures, texts = [], [], []
    for i, raw in enumerate(batch):
        out = getattr(core, method)("shop", [raw])
        rows += out["ledger_rows"]
        texts += out.get("ledger_texts", [])
        for f in out["failures"]:
            if "position" in f:
                f["position"] = i
            failures.append(f)
    result = {"ledger_rows": rows, "failures": failures, "count": len(rows)}
    if method == "normalize_for_storage":
        result["ledger_texts"] = texts
    return result


@pytest.mark.parametrize("workers", [1, 2, 3])
@pytest.mark.parametrize("method", ["normalize", "normalize_for_storage"])
@pytest.mark.parametrize("n", [1, 31, 33, 300, 2500])
def test_pieces_give_the_results_of_one_event_calls(workers, method, n):
    batch = mixed_batch(n)
    core = make(workers)
    whole = getattr(core, method)("shop", batch)
    # The held events are the whole batch's, in order.
    mapping = [(i, f"e{i}", "order") for i in range(whole["count"])]
    held = core.interpret(mapping)
    assert whole == one_by_one(make(1), method, batch)
    assert list(whole) == list(one_by_one(make(1), method, batch))
    expected = make(1)
    expected.normalize("shop", batch)
    assert held == expected.interpret(mapping)


class Boom:
    def __str__(self):
        raise ZeroDivisionError("boom")


@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize("method", ["normalize", "normalize_for_storage"])
@pytest.mark.parametrize("at", [0, 700, 1999])
def test_an_error_mid_way_raises_and_keeps_the_held_events(workers, method, at):
    core = make(workers)
    core.normalize("shop", [placed("KEEP")])
    batch = mixed_batch(2000)
    batch[at] = echo({"bad": Boom()})
    with pytest.raises(ZeroDivisionError, match="boom"):
        getattr(core, method)("shop", batch)
    out = core.interpret([(0, "k", "order"), (1, "x", "order")])
    assert [s["entity_id"] for s in out["snapshots"]] == ["k"]


def test_a_list_emptied_mid_way_ends_the_batch_there():
    core = make(2)
    batch = [placed(f"A{i}") for i in range(1000)]

    class Clear:
        def __str__(self):
            del batch[600:]
            return "cleared"

    batch[500] = echo(Clear())
    out = core.normalize("shop", batch)
    assert out["count"] == 600
    assert out["ledger_rows"][500]["raw"]["payload"] == "cleared"


class Key(str):
    """A key equal only to itself, so a dict can hold two keys of one text."""

    def __hash__(self):
        return 1

    def __eq__(self, other):
        return self is other


class Sub(str):
    pass


class Big(int):
    pass


def test_rows_share_input_leaves_but_no_containers():
    text, number, ratio = "x" * 40, 10**12, 0.1
    raw = {"kind": "echo", "at": T0, "n": number,
           "payload": {"t": text, "r": ratio, "l": [text, number, None, True], "sub": Sub("s"), "big": Big(5),
                       "nan": math.nan, "after": text}}
    core = make(2)
    rows = core.normalize("shop", [raw] * 70)["ledger_rows"]
    first, second = rows[0]["raw"], rows[69]["raw"]
    payload = first["payload"]
    assert payload["t"] is text and payload["after"] is text and payload["r"] is ratio
    assert payload["l"][0] is text and payload["l"][1] is number and first["n"] is number
    assert payload["nan"] is None
    key = next(k for k in raw["payload"] if k == "after")
    assert next(k for k in payload if k == "after") is key
    assert type(payload["sub"]) is str and payload["sub"] == "s"
    assert type(payload["big"]) is int and payload["big"] == 5
    # Every dict and list is new: changing one changes neither the input nor
    # another row.
    assert payload is not raw["payload"] and payload["l"] is not raw["payload"]["l"]
    assert first is not second and payload is not second["payload"]
    payload["l"].append("more")
    payload["t"] = "changed"
    assert raw["payload"]["l"] == [text, number, None, True] and raw["payload"]["t"] is text
    assert second["payload"]["l"] == [text, number, None, True] and second["payload"]["t"] is text


def test_keys_of_one_text_keep_the_later_value_and_the_rest_in_place():
    payload = {Key("a"): "first", "a": "second", "b": "third", Key("b"): ["fourth"], "c": "fifth"}
    core = make(1)
    [row] = core.normalize("shop", [echo(payload)])["ledger_rows"]
    assert row["raw"]["payload"] == {"a": "second", "b": ["fourth"], "c": "fifth"}
    assert row["raw"]["payload"]["c"] is payload["c"]
    assert all(type(k) is str for k in row["raw"]["payload"])


@pytest.mark.parametrize("workers", [1, 2, 3])
def test_interpret_in_pieces_gives_the_snapshots_of_small_calls(workers):
    """A long mapping runs in pieces; calls of at most 64 entries, each over
    its own entities, run in one go. Per entity, the snapshots and failures
    are the same."""
    batch = [placed(f"R{i % 150}", total=i) for i in range(300)] + [
        {"kind": "paid", "at": "2024-05-01T12:00:00Z", "ref": f"R{i}", "paid_at": T0} for i in range(150)]
    ids = [f"id-{i % 150}" for i in range(450)]
    mapping = [(i, ids[i], "order") for i in range(450)] + [(5, "ghost", "nope")]

    core = make(workers)
    core.normalize("shop", batch)
    whole = core.interpret(mapping)

    small = make(1)
    per_entity, failures = {}, []
    for start in range(0, 150, 20):
        wanted = {f"id-{i}" for i in range(start, start + 20)}
        small.normalize("shop", batch)
        part = small.interpret([m for m in mapping if m[1] in wanted])
        for s in part["snapshots"]:
            per_entity.setdefault(s["entity_id"], []).append(s)
        failures += part["failures"]
    small.normalize("shop", batch)
    failures += small.interpret([(5, "ghost", "nope")])["failures"]

    got = {}
    for s in whole["snapshots"]:
        got.setdefault(s["entity_id"], []).append(s)
    assert got == per_entity
    assert whole["failures"] == failures
    assert all(list(s) == list(whole["snapshots"][0]) for s in whole["snapshots"])
