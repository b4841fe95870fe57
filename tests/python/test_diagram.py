"""State-machine diagrams: the edges a document defines, and names from the
document escaped so that no text can break out of a Mermaid or DOT label."""

from __future__ import annotations

import json
import re
import shutil
import subprocess
from typing import Any

import pytest

pytest.importorskip("tavelin._core")

from tavelin._document import Entity  # noqa: E402
from tavelin.diagram import DiagramError, dot, edges, mermaid, render  # noqa: E402

ORDER: dict[str, Any] = {
    "starts": "placed",
    "identity": {},
    "properties": {"paid": {"type": "number", "default": 0.0}},
    "states": {
        "placed": {
            "when": {
                "placed": {"effects": ["create"]},
                "paid": {"guard": "event.amount > 0.0", "effects": [
                    {"set": {"property": "paid", "compute": "entity.paid + event.amount"}},
                    {"transition": {"to": "paid", "condition": "entity.paid >= 10.0"}}]},
            },
            "after": [{"type": "state_duration", "threshold": "72h", "effects": [{"transition": {"to": "cancelled"}}]}],
        },
        "paid": {"after": [{"type": "inactivity", "threshold": "30d",
                            "effects": [{"set": {"property": "paid", "value": 0.0}}]}]},
        "cancelled": None,
    },
    "always": {"voided": {"effects": [{"transition": {"to": "cancelled"}}]}},
}

# Names that would end a label, start a comment, a new statement or an edge if written as they are.
HOSTILE = 'a"b\\c;d#e\n-->f]g[h:i{j}k<l>m%n`o|p'


def test_the_edges_of_a_state_machine() -> None:
    found = {(e.source, e.target, e.label, e.timed) for e in edges(Entity("order", ORDER))}
    assert found == {
        ("placed", "placed", "placed / create", False),
        ("placed", "paid", "paid [event.amount > 0.0] if entity.paid >= 10.0 / set paid", False),
        ("placed", "cancelled", "after state_duration 3d", True),
        ("paid", "paid", "after inactivity 30d / set paid", True),
        (None, "cancelled", "voided", False),
    }


def test_mermaid_declares_states_start_and_edges() -> None:
    text = mermaid({"entities": {"order": ORDER}})
    lines = text.splitlines()
    assert lines[0] == "stateDiagram-v2"
    ids = dict(re.findall(r'state "([^"]*)" as (\w+)', text))
    assert set(ids) == {"placed", "paid", "cancelled", "(any state)"}
    assert f"    [*] --> {ids['placed']}" in lines
    assert f"    {ids['(any state)']} --> {ids['cancelled']} : voided" in lines


def test_several_entity_types_are_composite_states_and_one_can_be_chosen() -> None:
    document = {"entities": {"order": ORDER, "customer": {"starts": "new", "identity": {}, "states": {"new": None}}}}
    text = mermaid(document)
    assert re.findall(r'^    state "(\w+)" as e\d \{$', text, re.M) == ["customer", "order"]
    assert "customer" not in mermaid(document, "order")
    with pytest.raises(DiagramError, match="no entity type 'invoice'"):
        render(document, "invoice")
    with pytest.raises(DiagramError, match="unknown format 'png'"):
        render(document, format="png")


def hostile_document() -> dict[str, Any]:
    return {"entities": {HOSTILE: {
        "starts": HOSTILE, "identity": {},
        "states": {HOSTILE: {"when": {HOSTILE: {"guard": "event.x != \"\\\";#\"", "effects": [
            {"transition": {"to": "done"}}]}}}, "done": None}}}}


def test_mermaid_labels_hold_only_safe_characters_and_decode_back() -> None:
    text = mermaid(hostile_document())
    for line in text.splitlines():
        labels = re.findall(r'state "([^"]*)"', line) + re.findall(r" : (.*)$", line)
        for label in labels:
            assert re.fullmatch(r"[A-Za-z0-9 _\-.,/()'=+*!#;]*", label), label
            decoded = re.sub(r"#(\d+);", lambda m: chr(int(m.group(1))), label)
            assert "#" not in re.sub(r"#\d+;", "", label)
            assert decoded in (HOSTILE, f"{HOSTILE} [event.x != \"\\\";#\"]", "done")
    assert text.count("\n") == len(text.splitlines())       # no line break escaped into a label


def as_esc_string(text: str) -> str:
    """What a Graphviz label attribute must hold for the text to show as it is."""
    return text.replace("\\", "\\\\").replace("\n", "\\n")


def dot_labels(text: str) -> list[str]:
    """The label attributes as Graphviz's lexer reads them: only \\" is an escape of the quoted string."""
    return [m.replace('\\"', '"') for m in re.findall(r'label="((?:[^"\\]|\\.)*)"', text)]


def test_dot_labels_are_quoted_strings_that_keep_the_names() -> None:
    labels = dot_labels(dot(hostile_document()))
    assert as_esc_string(HOSTILE) in labels
    assert as_esc_string(f"{HOSTILE} [event.x != \"\\\";#\"]") in labels


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz's dot is not installed")
def test_graphviz_reads_the_hostile_document_back() -> None:
    done = subprocess.run(["dot", "-Tjson"], input=dot(hostile_document()), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    graph = json.loads(done.stdout)
    names = {node.get("label") for node in graph.get("objects", [])}
    edge_labels = {edge.get("label") for edge in graph.get("edges", [])}
    assert as_esc_string(HOSTILE) in names and "done" in names
    assert as_esc_string(f"{HOSTILE} [event.x != \"\\\";#\"]") in edge_labels
