"""The lint of definitions documents: every realistic mistake that compiles
without a word is found, located like a compiler message, and explained."""

from __future__ import annotations

import copy
import json
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

pytest.importorskip("tavelin._core")

from tavelin.check import ERROR, WARNING, Finding, check, has_errors  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]

# A small, clean document: every case below changes one thing in it.
BASE: dict[str, Any] = {
    "entities": {
        "customer": {
            "starts": "active",
            "identity": {"email": {"normalize": "str::to_lowercase(str::trim(value))"}},
            "properties": {"email": {"type": "string"}, "orders": {"type": "integer", "default": 0}},
            "states": {"active": {"when": {"order_placed": {"effects": [
                "create",
                {"set": {"property": "email", "from": "event.email"}},
                {"increment": {"property": "orders"}}]}}}},
        },
        "order": {
            "starts": "placed",
            "identity": {"order_id": {"normalize": "str::to_uppercase(value)"}},
            "properties": {
                "total": {"type": "number", "default": 0.0},
                "paid": {"type": "number", "default": 0.0},
                "balance": {"type": "number", "compute": "entity.total - entity.paid"},
            },
            "states": {
                "placed": {
                    "when": {
                        "order_placed": {"effects": [
                            "create",
                            {"set": {"property": "total", "from": "event.amount"}},
                            {"relate": {"type": "placed_by", "target": "customer", "hints": {"c": ["email"]}}}]},
                        "order_paid": {"guard": "event.amount > 0.0", "effects": [
                            {"set": {"property": "paid", "compute": "entity.paid + event.amount"}},
                            {"transition": {"to": "paid", "condition": "entity.paid >= entity.total"}}]},
                    },
                    "after": [{"type": "state_duration", "threshold": "3d",
                               "effects": [{"transition": {"to": "cancelled"}}]}],
                },
                "paid": {"when": {"order_returned": {"effects": [{"transition": {"to": "returned"}}]}}},
                "returned": None,
                "cancelled": None,
            },
        },
    },
    "sources": {
        "shop": {
            "event_type": "type",
            "timestamp": "at",
            "events": {
                "order_placed": {
                    "raw_type": "order.placed",
                    "mappings": {"order_id": {"from": "id", "type": "string"},
                                 "email": {"compute": "str::to_lowercase(event.mail)"},
                                 "amount": {"from": "total", "type": "number"}},
                    "hints": {"order": ["order_id"], "customer": ["email"]},
                },
                "order_paid": {
                    "raw_type": "payment.captured",
                    "mappings": {"order_id": {"from": "order", "type": "string"},
                                 "amount": {"from": "amount", "type": "number", "default": 0.0}},
                    "hints": {"order": ["order_id"]},
                },
                "order_returned": {
                    "raw_type": "order.returned",
                    "mappings": {"order_id": {"from": "id", "type": "string"}},
                    "hints": {"order": ["order_id"]},
                },
            },
        },
    },
}

ORDER = ("entities", "order")
PLACED = ORDER + ("states", "placed")
PLACED_WHEN = PLACED + ("when",)
SHOP_EVENTS = ("sources", "shop", "events")


def at(document: dict[str, Any], path: tuple[str | int, ...]) -> Any:
    for key in path:
        document = document[key]
    return document


def put(path: tuple[str | int, ...], value: Any) -> Callable[[dict[str, Any]], None]:
    def change(document: dict[str, Any]) -> None:
        at(document, path[:-1])[path[-1]] = value
    return change


def rename(path: tuple[str, ...], old: str, new: str) -> Callable[[dict[str, Any]], None]:
    def change(document: dict[str, Any]) -> None:
        parent = at(document, path)
        parent[new] = parent.pop(old)
    return change


def both(*changes: Callable[[dict[str, Any]], None]) -> Callable[[dict[str, Any]], None]:
    def change(document: dict[str, Any]) -> None:
        for one in changes:
            one(document)
    return change


# (case, change, path, level, words the message must contain)
CASES = [
    ("transition to an undeclared state",
     put(ORDER + ("states", "paid", "when", "order_returned", "effects", 0, "transition", "to"), "retruned"),
     "Entity 'order' state 'paid' handler 'order_returned' effect 0 'transition'", ERROR,
     ["'retruned'", "not one of the states", "did you mean 'returned'"]),
    ("transition to an undeclared state in a time rule",
     put(PLACED + ("after", 0, "effects", 0, "transition", "to"), "canceled"),
     "Entity 'order' state 'placed' time rule 'state_duration' effect 0 'transition'", ERROR,
     ["'canceled'", "did you mean 'cancelled'"]),
    ("starts names no state",
     put(ORDER + ("starts",), "new"),
     "Entity 'order'", ERROR, ["starts in 'new'", "not one of its states"]),
    ("handler keyed by the raw type",
     rename(PLACED_WHEN, "order_paid", "payment.captured"),
     "Entity 'order' state 'placed' handler 'payment.captured'", ERROR,
     ["raw type of event 'order_paid'", "never runs", "rename the key to 'order_paid'"]),
    ("handler keyed by an event no source defines",
     rename(PLACED_WHEN, "order_paid", "ordr_paid"),
     "Entity 'order' state 'placed' handler 'ordr_paid'", ERROR,
     ["no source defines an event named 'ordr_paid'", "did you mean 'order_paid'"]),
    ("unknown function in a guard",
     put(PLACED_WHEN + ("order_paid", "guard"), "abs(event.amount) > 0.0"),
     "Entity 'order' state 'placed' handler 'order_paid'", ERROR,
     ["calls 'abs'", "not a built-in function"]),
    ("unknown function in a computed property",
     put(ORDER + ("properties", "balance", "compute"), "math::absolute(entity.total - entity.paid)"),
     "Entity 'order' property 'balance'", ERROR, ["'math::absolute'", "did you mean 'math::abs'"]),
    ("unknown function in a mapping",
     put(SHOP_EVENTS + ("order_placed", "mappings", "email", "compute"), "lower(event.mail)"),
     "Source 'shop' event 'order_placed' mapping 'email'", ERROR, ["calls 'lower'"]),
    ("wrong number of arguments",
     put(PLACED_WHEN + ("order_paid", "guard"), "contains(event.amount) "),
     "Entity 'order' state 'placed' handler 'order_paid'", ERROR, ["'contains' with 1 argument", "takes 2"]),
    ("mapping type str",
     put(SHOP_EVENTS + ("order_paid", "mappings", "order_id", "type"), "str"),
     "Source 'shop' event 'order_paid' mapping 'order_id'", ERROR,
     ["unknown type 'str'", "fails to normalize", "did you mean 'string'"]),
    ("hints for an unknown entity type",
     rename(SHOP_EVENTS + ("order_placed", "hints"), "customer", "custmer"),
     "Source 'shop' event 'order_placed' hints 'custmer'", ERROR,
     ["'custmer'", "not defined", "did you mean 'customer'"]),
    ("hints naming an unmapped field",
     put(SHOP_EVENTS + ("order_paid", "hints", "order"), ["order_ref"]),
     "Source 'shop' event 'order_paid' hints 'order'", ERROR,
     ["'order_ref'", "not a mapped data field", "did you mean 'order_id'"]),
    ("two events with the same raw type",
     put(SHOP_EVENTS + ("order_returned", "raw_type"), "order.placed"),
     "Source 'shop' event 'order_returned'", ERROR,
     ["raw type 'order.placed' also selects event 'order_placed'", "its own 'raw_type'"]),
    ("a condition on create",
     put(PLACED_WHEN + ("order_placed", "effects", 0), {"create": {"condition": "event.amount > 0.0"}}),
     "Entity 'order' state 'placed' handler 'order_placed' effect 0 'create'", ERROR,
     ["takes no condition", "'guard'"]),
    ("unreachable state",
     put(ORDER + ("states", "archived"), None),
     "Entity 'order' state 'archived'", WARNING, ["no transition leads here"]),
    ("dead end whose time rule leads nowhere",
     put(ORDER + ("states", "returned"), {"after": [{"type": "inactivity", "threshold": "30d",
                                                     "effects": [{"set": {"property": "paid", "value": 0.0}}]}]}),
     "Entity 'order' state 'returned'", WARNING, ["no way out", "0 (inactivity 30d)", "give it a transition"]),
    ("time rule that acts on nothing",
     put(PLACED + ("after", 0, "effects"), [{"increment": {"property": "paid"}}]),
     "Entity 'order' state 'placed' time rule 0", WARNING, ["fires but changes nothing"]),
    ("property read but never written",
     both(put(ORDER + ("properties", "discount"), {"type": "number", "default": 0.0}),
          put(ORDER + ("properties", "balance", "compute"), "entity.total - entity.paid - entity.discount")),
     "Entity 'order' property 'discount'", WARNING, ["never written", "always holds its default 0.0"]),
    ("read of a property nothing declares or sets",
     put(ORDER + ("properties", "balance", "compute"), "entity.totl - entity.paid"),
     "Entity 'order' property 'balance'", ERROR, ["'totl'", "always null", "did you mean 'total'"]),
    ("read of an event field the event does not carry",
     put(PLACED_WHEN + ("order_paid", "guard"), "event.amnt > 0.0"),
     "Entity 'order' state 'placed' handler 'order_paid'", ERROR,
     ["'amnt'", "not a data field of event 'order_paid'", "did you mean 'amount'"]),
    ("threshold behind a shorter rule that leaves the state",
     put(PLACED + ("after",), [{"type": "state_duration", "threshold": "3d",
                                "effects": [{"transition": {"to": "cancelled"}}]},
                               {"type": "state_duration", "threshold": "7d",
                                "effects": [{"transition": {"to": "returned"}}]}]),
     "Entity 'order' state 'placed' time rule 1", WARNING,
     ["state_duration 7d threshold can never be reached", "time rule 0 (state_duration 3d)", "'cancelled'"]),
    ("threshold longer than any date",
     put(PLACED + ("after", 0, "threshold"), "99999999d"),
     "Entity 'order' state 'placed' time rule 0", WARNING, ["can never be reached"]),
    ("a path that fails when evaluated",
     put(PLACED_WHEN + ("order_paid", "guard"), "order.amount > 0.0"),
     "Entity 'order' state 'placed' handler 'order_paid'", ERROR, ["'order.amount'", "'event' or 'entity'"]),
    ("a computed property reading the event",
     put(ORDER + ("properties", "balance", "compute"), "entity.total - event.amount"),
     "Entity 'order' property 'balance'", WARNING, ["sees no event"]),
    ("a condition in a time rule",
     put(PLACED + ("after", 0, "effects", 0, "transition", "condition"), "entity.paid < entity.total"),
     "Entity 'order' state 'placed' time rule 'state_duration' effect 0", WARNING, ["not evaluated in time rules"]),
    ("nothing creates the entity",
     put(PLACED_WHEN + ("order_placed", "effects", 0), {"set": {"property": "total", "value": 0.0}}),
     "Entity 'order'", ERROR, ["ever created"]),
    ("increment of a property without a numeric default",
     put(("entities", "customer", "properties", "orders"), {"type": "integer"}),
     "Entity 'customer' state 'active' handler 'order_placed' effect 2 'increment'", ERROR,
     ["increments 'orders'", "numeric default"]),
    ("always handler without create",
     put(ORDER + ("always",), {"order_paid": {"effects": [{"set": {"property": "paid", "value": 1.0}}]}}),
     "Entity 'order' always handler 'order_paid'", WARNING, ["do not exist yet", "create"]),
    ("relate to an undefined entity type",
     put(PLACED_WHEN + ("order_placed", "effects", 2, "relate", "target"), "client"),
     "Entity 'order' state 'placed' handler 'order_placed' effect 2 'relate'", ERROR, ["'client'", "not defined"]),
    ("mapping path written like an expression path",
     put(SHOP_EVENTS + ("order_paid", "mappings", "amount", "from"), "event.amount"),
     "Source 'shop' event 'order_paid' mapping 'amount'", WARNING, ["raw event's top level", "write 'amount'"]),
    ("an expression written as a literal value",
     put(PLACED_WHEN + ("order_placed", "effects", 1, "set"), {"property": "total", "value": "event.amount * 2"}),
     "Entity 'order' state 'placed' handler 'order_placed' effect 1 'set'", WARNING, ["'value' is a literal",
                                                                                      "'compute'"]),
    ("identity field no event offers",
     rename(("entities", "order", "identity"), "order_id", "order_ref"),
     "Entity 'order' identity field 'order_ref'", WARNING, ["never used", "did you mean 'order_id'"]),
    ("hint field that is not an identity field",
     put(SHOP_EVENTS + ("order_placed", "hints", "customer"), ["order_id"]),
     "Source 'shop' event 'order_placed' hints 'customer'", WARNING, ["not an identity field of 'customer'"]),
]


def test_the_base_document_is_clean() -> None:
    assert check(BASE) == []


@pytest.mark.parametrize("case, change, path, level, words", CASES, ids=[c[0] for c in CASES])
def test_each_mistake_is_found_where_it_is(case: str, change: Callable[[dict[str, Any]], None], path: str,
                                           level: str, words: list[str]) -> None:
    document = copy.deepcopy(BASE)
    change(document)
    findings = check(document)
    matching = [f for f in findings if f.path == path and f.level == level]
    assert matching, f"{case}: nothing at {path!r} ({level}); found:\n" + "\n".join(map(str, findings))
    message = " ".join(f.message for f in matching)
    for word in words:
        assert word in message, f"{case}: {word!r} missing from {message!r}"
    assert has_errors(findings) == (level == ERROR or any(f.level == ERROR for f in findings))


@pytest.mark.parametrize("document, path, words", [
    ({"entities": []}, "entities", ["expected a JSON object"]),
    ({"entities": {"x": {"identity": {}, "states": {}}}}, "Entity 'x'", ["missing required string field 'starts'"]),
    ({"entities": {"x": {"starts": "a", "identity": {}, "states": {"a": {"when": {"e": {
        "guard": "event.amount >", "effects": []}}}}}}},
     "Entity 'x' state 'a' handler 'e'", ["failed to parse guard expression", "at position"]),
    ([], "definitions", ["must be a JSON object"]),
    ({"entities": {"x": {1, 2}}}, "definitions", ["not a JSON document"]),
])
def test_a_document_that_does_not_compile_is_one_error(document: Any, path: str, words: list[str]) -> None:
    findings = check(document)
    assert len(findings) == 1
    assert findings[0].path == path and findings[0].level == ERROR
    assert all(word in findings[0].message for word in words), findings[0].message


def test_findings_print_as_path_level_message() -> None:
    finding = Finding("Entity 'order'", ERROR, "starts in 'new'")
    assert str(finding) == "Entity 'order': error: starts in 'new'"


@pytest.mark.parametrize("name", ["shop_v1", "shop_v2", "shop_v3"])
def test_shopflow_definitions_are_clean(name: str) -> None:
    document = json.loads((ROOT / "examples" / "shopflow" / "definitions" / f"{name}.json").read_text())
    assert check(document) == []


def test_strings_and_odd_names_do_not_confuse_the_expression_checks() -> None:
    document = copy.deepcopy(BASE)
    guard = "event.amount > 0.0 and contains('foo(1) entity.nothing', \"x\") and not (event.amount == null)"
    at(document, PLACED_WHEN + ("order_paid",))["guard"] = guard
    document["entities"]["customer"]["identity"]["email"]["normalize"] = "if value == null then '' else value"
    assert check(document) == []


def all_paths(value: Any, prefix: tuple[Any, ...] = ()) -> list[tuple[Any, ...]]:
    found = [prefix] if prefix else []
    if isinstance(value, dict):
        for key, item in value.items():
            found += all_paths(item, prefix + (key,))
    elif isinstance(value, list):
        for index, item in enumerate(value):
            found += all_paths(item, prefix + (index,))
    return found


PATHS = all_paths(BASE)


def test_any_document_that_compiles_is_linted_and_drawn_without_raising() -> None:
    from tavelin.diagram import dot, mermaid

    hypothesis = pytest.importorskip("hypothesis")
    st = hypothesis.strategies
    json_values = st.recursive(
        st.none() | st.booleans() | st.integers(-2**63, 2**63 - 1) | st.floats(allow_nan=False) | st.text(max_size=8)
        | st.sampled_from(["create", "placed", "paid", "event.amount", "entity.total", "1h", "order", "shop"]),
        lambda inner: st.lists(inner, max_size=3) | st.dictionaries(
            st.sampled_from(["to", "property", "from", "value", "compute", "type", "threshold", "effects",
                             "create", "set", "transition", "hints", "condition", "guard", "x"]), inner, max_size=3),
        max_leaves=8)

    @hypothesis.settings(max_examples=300, deadline=None, database=None)
    @hypothesis.given(st.lists(st.tuples(st.sampled_from(PATHS), json_values), min_size=1, max_size=3))
    def lint_survives(changes: list[tuple[tuple[Any, ...], Any]]) -> None:
        document = copy.deepcopy(BASE)
        for path, value in changes:
            try:
                at(document, path[:-1])[path[-1]] = value
            except (KeyError, IndexError, TypeError):
                continue
        findings = check(document)
        assert all(isinstance(f, Finding) and f.level in (ERROR, WARNING) for f in findings)
        if not findings or findings[0].code != "compile":
            assert mermaid(document).startswith("stateDiagram-v2") and dot(document).startswith("digraph")

    lint_survives()
