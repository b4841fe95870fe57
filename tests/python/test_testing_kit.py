"""tavelin.testing itself: events raw and typed, time rules told apart from
handlers, expectations that fail with the entity's path, and failures."""

from __future__ import annotations

from datetime import datetime, timezone
from typing import Any

import pytest

pytest.importorskip("tavelin._core")

from tavelin.testing import Scenario, ScenarioError  # noqa: E402

DESK: dict[str, Any] = {
    "entities": {"ticket": {
        "starts": "open",
        "identity": {"ref": {"normalize": "str::to_uppercase(str::trim(value))"}},
        "properties": {"touches": {"type": "integer", "default": 0}, "note": {"type": "string"},
                       "late": {"type": "boolean", "default": False},
                       "weight": {"type": "number", "default": 1.0}},
        "states": {
            "open": {
                "when": {
                    "opened": {"effects": ["create", {"set": {"property": "note", "from": "event.note"}}]},
                    "touched": {"effects": [{"increment": {"property": "touches"}}]},
                    "closed": {"effects": [{"transition": {"to": "closed"}}]},
                    "weighed": {"effects": [{"set": {"property": "weight", "compute": "entity.weight / event.by"}}]},
                },
                "after": [
                    {"type": "state_duration", "threshold": "1h", "effects": [{"transition": {"to": "waiting"}}]},
                    {"type": "expiration", "threshold": "2h", "effects": [{"set": {"property": "late", "value": True}}]},
                ],
            },
            "waiting": {"when": {"touched": {"effects": [{"transition": {"to": "open"}},
                                                          {"increment": {"property": "touches"}}]}}},
            "closed": None,
        },
    }},
    "sources": {"desk": {"event_type": "kind", "timestamp": "at", "events": {
        "opened": {"mappings": {"ref": {"from": "id", "type": "string"}, "note": {"from": "note"}},
                   "hints": {"ticket": ["ref"]}},
        "touched": {"mappings": {"ref": {"from": "id", "type": "string"}}, "hints": {"ticket": ["ref"]}},
        "closed": {"mappings": {"ref": {"from": "id", "type": "string"}}, "hints": {"ticket": ["ref"]}},
        "weighed": {"mappings": {"ref": {"from": "id", "type": "string"}, "by": {"from": "by", "type": "number"}},
                    "hints": {"ticket": ["ref"]}},
    }}},
}


def open_ticket(desk: Scenario, ref: str = "t-1", at: str = "2024-01-01T10:00:00Z") -> None:
    desk.raw("desk", {"kind": "opened", "at": at, "id": ref, "note": "printer"})


@pytest.fixture
def desk() -> Scenario:
    return Scenario(DESK)


def test_raw_and_typed_events_drive_the_same_entity(desk: Scenario) -> None:
    open_ticket(desk, ref=" t-1 ")
    desk.event("touched", {"ref": "t-1"}, at="2024-01-01T10:10:00Z")
    desk.raw("desk", {"kind": "touched", "id": "T-1"}, at=datetime(2024, 1, 1, 10, 20, tzinfo=timezone.utc))
    desk.expect("ticket", "T-1", state="open", properties={"touches": 2, "note": "printer"}, fired=[])
    desk.expect("ticket", "t-1", state="open")       # a hint is also found in another letter case


def test_time_rules_before_an_event_are_a_step_of_their_own(desk: Scenario) -> None:
    open_ticket(desk)
    desk.event("touched", {"ref": "t-1"}, at="2024-01-01T11:30:00Z")
    steps = desk.history("ticket", "T-1")
    assert [(step.cause.split(" ")[0], step.state) for step in steps] == [
        ("opened", "open"), ("time", "waiting"), ("touched", "open")]
    assert [str(f) for f in steps[1].firings] == ["open: state_duration 1h"]
    assert steps[1].firings[0].at == "2024-01-01T11:00:00+00:00"


def test_rules_of_one_state_fire_in_list_order_in_one_pass(desk: Scenario) -> None:
    open_ticket(desk)
    desk.tick("2024-01-01T13:00:00Z")
    desk.expect("ticket", "T-1", state="waiting", properties={"late": True},
                fired=["open: state_duration 1h", "open: expiration 2h"])


@pytest.mark.parametrize("as_of, fired", [
    ("2024-01-01T11:00:00Z", []),                                   # exactly the threshold: not yet
    ("2024-01-01T11:00:00.000000001Z", ["open: state_duration 1h"]),
    ("2024-01-01T12:00:00+01:00", []),                               # the same instant as 11:00Z
])
def test_the_threshold_must_be_passed(desk: Scenario, as_of: str, fired: list[str]) -> None:
    open_ticket(desk)
    desk.tick(as_of)
    desk.expect("ticket", "T-1", fired=fired)


def test_a_failed_expectation_shows_the_path_through_the_states(desk: Scenario) -> None:
    open_ticket(desk)
    desk.tick("2024-01-01T11:30:00Z")
    desk.event("touched", {"ref": "t-1"}, at="2024-01-01T11:40:00Z")
    with pytest.raises(AssertionError) as failure:
        desk.expect("ticket", "T-1", state="closed", properties={"touches": 5, "missing": 1})
    message = str(failure.value)
    assert "state is 'open', expected 'closed'" in message
    assert "property 'touches' is 1, expected 5" in message and "property 'missing' is missing" in message
    path = message.split("its path through its states:\n", 1)[1]
    assert [line.strip() for line in path.splitlines() if line.strip().startswith("->")] == [
        "-> open  late=false, note=\"printer\", touches=0, weight=1.0", "-> waiting", "-> open  touches=1"]
    assert "tick 2024-01-01T11:30:00+00:00: open: state_duration 1h (passed 2024-01-01T11:00:00+00:00)" in path


@pytest.mark.parametrize("call, words", [
    (lambda d: d.event("touched", {"ref": "t-1", "bogus": 1}, at="2024-01-01T10:00:00Z"), ["no data field 'bogus'"]),
    (lambda d: d.event("reopened", {"ref": "t-1"}, at="2024-01-01T10:00:00Z"), ["no event named 'reopened'"]),
    (lambda d: d.raw("phone", {"kind": "opened"}), ["no source 'phone'"]),
    (lambda d: d.raw("desk", {"kind": "opened", "at": "yesterday", "id": "x"}), ["did not normalize"]),
    (lambda d: d.raw("desk", {"kind": "teleported", "at": "2024-01-01T10:00:00Z"}), ["did not normalize",
                                                                                   "teleported"]),
    (lambda d: d.tick(datetime(2024, 1, 1)), ["no time zone"]),
])
def test_events_that_cannot_be_played_say_why(desk: Scenario, call: Any, words: list[str]) -> None:
    with pytest.raises(ScenarioError) as failure:
        call(desk)
    assert all(word in str(failure.value) for word in words), str(failure.value)


def test_an_entity_failure_stops_a_strict_scenario_with_the_entity_path(desk: Scenario) -> None:
    open_ticket(desk)
    with pytest.raises(ScenarioError) as failure:
        desk.event("weighed", {"ref": "t-1", "by": 0.0}, at="2024-01-01T10:05:00Z")
    message = str(failure.value)
    assert "ticket ticket:T-1: Build error: Entity 'ticket': compute expression failed" in message
    assert "Division by zero" in message and "-> open" in message


def test_a_lenient_scenario_keeps_failures_to_expect(desk: Scenario) -> None:
    lenient = Scenario(DESK, strict=False)
    open_ticket(lenient)
    assert lenient.event("weighed", {"ref": "t-1", "by": 0.0}, at="2024-01-01T10:05:00Z") == []
    assert lenient.raw("desk", {"kind": "opened", "at": "soon", "id": "t-2"}) == []
    lenient.expect_failure("ticket", "T-1", contains="Division by zero")
    lenient.expect("ticket", "T-1", properties={"weight": 1.0})
    lenient.expect("ticket", "T-2", exists=False)
    assert len(lenient.rejects) == 1
    with pytest.raises(AssertionError, match="its failures"):
        lenient.expect_failure("ticket", "T-1", contains="something else")


def test_expecting_an_absent_or_unexpected_entity(desk: Scenario) -> None:
    open_ticket(desk)
    with pytest.raises(AssertionError, match="expected a ticket 'T-9', but none exists .*T-1"):
        desk.expect("ticket", "T-9")
    with pytest.raises(AssertionError, match="expected no ticket 'T-1'"):
        desk.expect("ticket", "T-1", exists=False)
    with pytest.raises(AssertionError, match="no entity type 'tickets'"):
        desk.expect("tickets", "T-1")


def test_definitions_that_do_not_compile_are_refused() -> None:
    with pytest.raises(ScenarioError, match="do not compile: Entity 'x': error: missing required string field"):
        Scenario({"entities": {"x": {"identity": {}, "states": {}}}})
