"""TavelinCore.normalize_for_storage: normalize()'s result plus the ledger rows'
compact JSON texts and the input position of every failure."""

from __future__ import annotations

import json

import pytest

from tavelin import TavelinCore

from runtime.rtkit import DOC as DEFINITIONS

PLACED = {"kind": "opened", "at": "2024-01-01T10:00:00+02:00", "number": 1, "email": "A@x", "owner": "ann"}


@pytest.fixture
def core() -> TavelinCore:
    engine = TavelinCore(2)
    engine.compile("v", DEFINITIONS)
    engine.activate("v")
    return engine


@pytest.mark.parametrize("raws", [
    [],
    [PLACED],
    [{"kind": "nope"}, PLACED, [1], dict(PLACED, email="Ü", number=2.5), "text", dict(PLACED, at="yesterday")],
    [dict(PLACED, number=i, note="\u2014" * i) for i in range(300)],
])
def test_same_rows_as_normalize_and_texts_that_read_back_to_them(core: TavelinCore, raws: list[object]) -> None:
    plain = core.normalize("bank", raws)
    stored = core.normalize_for_storage("bank", raws)
    assert list(stored) == ["ledger_rows", "failures", "count", "ledger_texts"]
    assert stored["ledger_rows"] == plain["ledger_rows"] and stored["count"] == plain["count"]
    assert [json.loads(text) for text in stored["ledger_texts"]] == stored["ledger_rows"]
    failures = stored["failures"]
    assert [{k: v for k, v in f.items() if k != "position"} for f in failures] == plain["failures"]
    # Positions name the failed inputs; the rows are the others, in input order.
    positions = [f["position"] for f in failures]
    assert positions == sorted(positions)
    assert [json.loads(failures[i]["raw"]) for i in range(len(failures))] == [raws[p] for p in positions]
    kept = [raws[i] for i in range(len(raws)) if i not in positions]
    assert [row["raw"] for row in stored["ledger_rows"]] == kept


def test_holds_the_events_for_interpret_like_normalize(core: TavelinCore) -> None:
    stored = core.normalize_for_storage("bank", [{"kind": "nope"}, PLACED])
    assert stored["failures"][0]["position"] == 0
    result = core.interpret([(0, "account-1", "account")])
    assert [s["state"] for s in result["snapshots"]] == ["open"]


@pytest.mark.parametrize(("args", "error"), [
    (("nosuch", []), ValueError),
    ((1, []), TypeError),
    (("bank", "not a list"), TypeError),
])
def test_bad_arguments_raise_like_normalize(core: TavelinCore, args: tuple[object, object], error: type) -> None:
    with pytest.raises(error):
        core.normalize_for_storage(*args)  # type: ignore[arg-type]
