"""The examples in docs/ must say what the module does: every function example
of docs/expressions.md is evaluated, and the complete example of
docs/definitions.md is compiled and driven with its sample events."""

from __future__ import annotations

import json
import re
from pathlib import Path
from typing import Any

import pytest

core_module = pytest.importorskip("tavelin._core")

DOCS = Path(__file__).resolve().parents[2] / "docs"
ROW = re.compile(r"^\| `(?P<expr>[^|]+?)` \| (?P<result>.+?) \|$")
INSTANT = re.compile(r"^\d{4}-\d\d-\d\dT[0-9:.]+\+00:00$")

EVENT = {"type": "probe", "at": "2024-03-15T10:20:30.5Z", "tags": ["a", "b"], "name": " Ann ", "amount": 150}
SOURCE = {"event_type": "type", "timestamp": "at", "events": {"probe": {"mappings": {
    "ts": {"from": "at", "type": "datetime"}, "tags": {"from": "tags"},
    "name": {"from": "name"}, "amount": {"from": "amount"}}}}}


def function_examples() -> list[tuple[str, str]]:
    text = (DOCS / "expressions.md").read_text(encoding="utf-8")
    section = text.split("## Built-in functions", 1)[1].split("\n## ", 1)[0]
    examples, in_table = [], False
    for line in section.splitlines():
        if line == "| Example | Result |":
            in_table = True
        elif not line.strip():
            in_table = False
        elif in_table and (match := ROW.match(line)):
            examples.append((match["expr"], match["result"]))
    return examples


def evaluate_all(expressions: list[str]) -> dict[str, tuple[bool, Any]]:
    """Each expression as the set effect of its own entity type; one event drives them all."""
    entities = {
        f"probe{i}": {"starts": "s", "identity": {}, "states": {"s": {"when": {"probe": {
            "effects": ["create", {"set": {"property": "out", "compute": expression}}]}}}}}
        for i, expression in enumerate(expressions)}
    core = core_module.TavelinCore(1)
    core.compile("docs", {"entities": entities, "sources": {"doc": SOURCE}})
    core.activate("docs")
    normalized = core.normalize("doc", [EVENT])
    assert normalized["count"] == 1, normalized["failures"]
    result = core.interpret([(0, f"e{i}", f"probe{i}") for i in range(len(expressions))])
    outcome: dict[str, tuple[bool, Any]] = {}
    for snap in result["snapshots"]:
        outcome[expressions[int(snap["entity_id"][1:])]] = (True, snap["properties"]["out"])
    for failure in result["failures"]:
        outcome[expressions[int(failure["entity_id"][1:])]] = (False, failure["error"])
    return outcome


def test_every_function_example_gives_the_documented_result() -> None:
    examples = function_examples()
    assert len(examples) > 60
    outcome = evaluate_all([expression for expression, _ in examples])
    wrong = []
    for expression, documented in examples:
        ok, got = outcome[expression]
        literal = documented.strip("`")
        if documented.startswith("error `"):
            message = documented[len("error `"):-1]
            good = not ok and message in got
        elif documented.startswith("`") and INSTANT.match(literal):
            good = ok and got == literal
        elif documented.startswith("`"):
            expected = json.loads(literal)
            good = ok and got == expected and type(got) is type(expected)
        else:
            continue                         # described in words (the clock)
        if not good:
            wrong.append(f"{expression}: documented {documented}, got {got!r}")
    assert not wrong, "\n".join(wrong)


@pytest.mark.parametrize(("expression", "expected"), [
    ("-2 ** 2", 4), ("2 ** 3 ** 2", 512), ("7 / 2", 3), ("-7 / 2", -3), ("7.0 / 2", 3.5),
    ("1 == 1.0", True), ('"1" == 1', False), ("event.tags == event.tags", False), ('"B" < "a"', True),
    ("true or false and false", True), ("not 1 == 2", "error:'not' requires Bool, got Int"),
    ("event.missing == null", True), ("event.x != null and event.x > 0", "error:Cannot compare Null with Int"),
    ("coalesce(event.x, 0) > 0", False), ("event.customer.name", None),
    ("order.total", "error:Unknown context 'order' in 'order.total' — expected 'event' or 'entity'"),
    ('"a" + 1', "error:Cannot apply '+' to String and Int"), ("2 ** -1", "error:Cannot raise integer"),
    ("2.0 ** -1", 0.5), ("1h - 2h", "error:Duration subtraction would produce a negative result"),
    ("if event.amount then 1 else 2", "error:'if' condition must be Bool, got Int"),
    ("if true then 1 else 2 + 3", 1), ('"abc"[5]', None), ('"héllo"[1]', "é"),
    ("foo(1)", "error:Unknown function 'foo'"), ("now(1)", "error:'now' expects 0 arguments, got 1"),
    ('regex_match("x", "(")', "error:Invalid regex pattern '('"), ("min(1, 2,)", 1),
])
def test_documented_operator_and_type_rules(expression: str, expected: Any) -> None:
    ok, got = evaluate_all([expression])[expression]
    if isinstance(expected, str) and expected.startswith("error:"):
        assert not ok and expected[len("error:"):] in got
    else:
        assert ok and got == expected and type(got) is type(expected)


def test_documented_parse_error() -> None:
    core = core_module.TavelinCore(1)
    document = {"entities": {"order": {"starts": "s", "identity": {}, "states": {"s": {"when": {
        "order_paid": {"guard": "event.amount >", "effects": []}}}}}}}
    with pytest.raises(RuntimeError) as error:
        core.compile("bad", document)
    assert str(error.value).startswith(
        "Definition error: Entity 'order' state 's' handler 'order_paid': failed to parse guard expression "
        "'event.amount >': Definition error: Parse error in 'event.amount >': at position 14: "
        "found end of expression, expected ")


def _complete_example() -> tuple[dict[str, Any], list[dict[str, Any]]]:
    text = (DOCS / "definitions.md").read_text(encoding="utf-8")
    section = text.split("## A complete example", 1)[1]
    blocks = re.findall(r"```json\n(.*?)```", section, re.S)
    return json.loads(blocks[0]), [json.loads(line) for line in blocks[1].splitlines() if line.strip()]


def test_complete_definitions_example_compiles_and_runs() -> None:
    document, raw_events = _complete_example()
    core = core_module.TavelinCore(2)
    core.compile("example", document)
    core.activate("example")
    rows = []
    for raw in raw_events:
        source = "warehouse" if "kind" in raw else "webshop"
        result = core.normalize(source, [raw])
        assert not result["failures"], result["failures"]
        rows += result["ledger_rows"]
    assert rows[0]["resolution_hints"] == {"customer": {"email": "ann@example.com"}}
    assert rows[2]["resolution_hints"] == {"customer": {"customer_email": "ann@example.com"},
                                           "order": {"order_id": "O-1"}}
    ids = {("customer", "ann@example.com"): "c-ann", ("order", "O-1"): "o-1"}
    core.update_cache([(t, h, e) for (t, h), e in ids.items()])
    core.load_events(rows)
    mapping = [(i, ids[(t, h)], t) for i, row in enumerate(rows)
               for t, hints in row["resolution_hints"].items() for h in hints.values()]
    result = core.interpret(mapping)
    assert not result["failures"]
    links = [rel for snap in result["snapshots"] for rel in snap["relationships"]]
    assert links == [{"relationship_type": "placed_by", "target_entity_id": "c-ann", "properties": {}}]
    final = {snap["entity_id"]: snap for snap in result["snapshots"]}
    assert final["o-1"]["state"] == "shipped"
    assert final["o-1"]["properties"] == {"total": 59.9, "paid": 59.9, "open_amount": 0.0, "carrier": "dhl"}
    assert final["c-ann"]["state"] == "active"
    assert final["c-ann"]["properties"] == {"email": "ann@example.com", "orders": 1, "spent": 59.9,
                                            "tier": "bronze"}
    ticked = core.tick("2024-09-01T00:00:00Z")
    assert [(s["entity_id"], s["state"]) for s in ticked] == [("c-ann", "dormant")]


@pytest.mark.parametrize(("path", "value", "message"), [
    (("entities", "order", "states", "placed", "after", 0, "threshold"), "1.5h",
     "Entity 'order' state 'placed' time rule: invalid duration '1.5h' — '1.5' is not a valid number"),
    (("entities", "order", "states", "placed", "after", 0, "threshold"), "90D",
     "invalid duration unit 'D' in '90D' — expected 'd', 'h', 'm', or 's'"),
    (("entities", "order", "states", "placed", "after", 0, "type"), "idle",
     "Entity 'order' state 'placed': unknown time rule type 'idle'"),
    (("entities", "order", "states", "paid", "when", "shipped", "effects", 1), {"sett": {}},
     "Entity 'order' state 'paid' handler 'shipped' effect 1: unknown effect kind 'sett'"),
    (("entities", "customer", "identity"), [],
     "Entity 'customer': missing required field 'identity'"),
    (("sources", "warehouse", "events", "shipped", "mappings", "carrier", "compute"), 5,
     "Source 'warehouse' event 'shipped' mapping 'carrier': 'compute' must be a string expression, got 5"),
])
def test_documented_compile_errors(path: tuple[Any, ...], value: Any, message: str) -> None:
    document, _ = _complete_example()
    node: Any = document
    for key in path[:-1]:
        node = node[key]
    node[path[-1]] = value
    with pytest.raises(RuntimeError) as error:
        core_module.TavelinCore(1).compile("bad", document)
    assert str(error.value).startswith("Definition error: ") and message in str(error.value)
