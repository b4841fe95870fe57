"""Text made by the engine: every string it returns is whole characters, so
no call can fail to hand back its result after it changed state; regular
expression classes are Unicode-aware."""

import pytest

from tavelin import TavelinCore

T0 = "2024-05-01T10:00:00Z"


def definitions(compute):
    """A source event "calc" whose field "out" is `compute` over the raw
    fields x and p, and an entity type that stores `compute` over the fields
    of a "seen" event as its property "out"."""
    return {
        "entities": {
            "doc": {
                "starts": "new",
                "identity": {"ref": {}},
                "properties": {"out": {"type": "string"}},
                "states": {
                    "new": {
                        "when": {
                            "seen": {
                                "effects": [
                                    "create",
                                    {"set": {"property": "out", "compute": compute}},
                                ]
                            }
                        }
                    }
                },
            }
        },
        "sources": {
            "feed": {
                "event_type": "kind",
                "timestamp": "at",
                "events": {
                    "seen": {"mappings": {"x": {"from": "x"}, "p": {"from": "p"}}},
                    "calc": {"mappings": {"out": {"compute": compute}}},
                },
            }
        },
    }


def make(compute):
    core = TavelinCore(2)
    core.compile("v", definitions(compute))
    core.activate("v")
    return core


@pytest.mark.parametrize("compute", ['regex_extract(event.x, "\\\\C")', "regex_extract(event.x, event.p)"],
                         ids=["literal pattern", "computed pattern"])
def test_a_pattern_that_can_split_a_character_is_refused(compute):
    core = make(compute)
    out = core.normalize("feed", [{"kind": "calc", "at": T0, "x": "é", "p": "\\C"}])
    assert out["ledger_rows"] == []
    [failure] = out["failures"]
    assert "Invalid regex pattern '\\C': " in failure["error"]

    # Through interpret: the entity fails, nothing is written, and every
    # later call returns normally.
    core.load_entities([{"entity_id": "d-0", "entity_type": "doc", "state": "new", "properties": {"out": "ok"}}])
    core.normalize("feed", [{"kind": "seen", "at": T0, "x": "é", "p": "\\C"}])
    result = core.interpret([(0, "d-1", "doc")])
    assert result["snapshots"] == []
    assert "Invalid regex pattern '\\C'" in result["failures"][0]["error"]
    assert core.entity_count() == 1
    assert core.tick("2024-06-01T00:00:00Z") == []
    assert isinstance(core.merge("d-0", "d-2"), dict)


@pytest.mark.parametrize(
    "compute,x,expected",
    [
        ('regex_extract(event.x, "(.)$")', "aé", "é"),
        ('regex_extract(event.x, "\\\\w+")', "--héllo--", "héllo"),
        ('str::substring(event.x, 1, 1)', "héllo", "é"),
        ("event.x[1]", "héllo", "é"),
        ("str::to_uppercase(event.x)", "straße", "STRASSE"),
        ("str::to_lowercase(event.x)", "ΟΔΟΣ", "\u03bf\u03b4\u03bf\u03c2"),  # final sigma
        ('join(split(event.x, ""), "|")', "aé", "|a|é|"),
    ],
)
def test_engine_text_is_whole_characters(compute, x, expected):
    core = make(compute)
    core.normalize("feed", [{"kind": "seen", "at": T0, "x": x, "p": ""}])
    [snapshot] = core.interpret([(0, "d-1", "doc")])["snapshots"]
    assert snapshot["properties"]["out"] == expected


@pytest.mark.parametrize(
    "x,pattern,matches",
    [
        ("٣", "^\\d$", True),
        ("é", "^\\w$", True),
        ("\u00a0", "^\\s$", True),
        ("\u2028", "^[\\s]$", True),
        ("é", "^\\W$", False),
        ("٣", "^[^\\d]$", False),
        ("-", "^[\\W]$", True),
    ],
)
def test_regex_classes_are_unicode(x, pattern, matches):
    core = make("to_string(regex_match(event.x, event.p))")
    out = core.normalize("feed", [{"kind": "calc", "at": T0, "x": x, "p": pattern}])
    assert out["ledger_rows"][0]["data"]["out"] == ("true" if matches else "false")
