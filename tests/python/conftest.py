"""Shared fixtures: a small definitions document and engine objects built on it."""

import copy

import pytest

from tavelin import TavelinCore

# One entity type driven by one source. "echo" events map no field, so every
# raw event of that type normalizes and carries its raw payload unchanged into
# the ledger row; they are what the conversion tests look through.
DEFINITIONS = {
    "entities": {
        "order": {
            "starts": "open",
            "identity": {"ref": {"normalize": "str::to_lowercase(value)"}},
            "properties": {
                "total": {"type": "number", "default": 0},
                "paid_at": {"type": "datetime"},
                "wait": {"type": "duration"},
            },
            "states": {
                "open": {
                    "when": {
                        "placed": {
                            "effects": [
                                "create",
                                {"set": {"property": "total", "from": "event.total"}},
                                {"set": {"property": "wait", "compute": "90m"}},
                            ]
                        },
                        "paid": {
                            "effects": [
                                {"set": {"property": "paid_at", "from": "event.at"}},
                                {"transition": {"to": "paid"}},
                            ]
                        },
                        "poke": {"guard": "1", "effects": [{"transition": {"to": "paid"}}]},
                    },
                    "after": [
                        {"type": "inactivity", "threshold": "1h", "effects": [{"transition": {"to": "stale"}}]}
                    ],
                },
                "paid": None,
                "stale": None,
                # An entity loaded in this state is touched by every tick.
                "busy": {
                    "after": [
                        {
                            "type": "inactivity",
                            "threshold": "1s",
                            "effects": [{"set": {"property": "seen", "value": True}}],
                        }
                    ]
                },
                "broken": {
                    "after": [
                        {
                            "type": "inactivity",
                            "threshold": "1s",
                            "effects": [{"set": {"property": "x", "compute": "1 / 0"}}],
                        }
                    ]
                },
            },
        }
    },
    "sources": {
        "shop": {
            "event_type": "kind",
            "timestamp": "at",
            "events": {
                "placed": {
                    "mappings": {"ref": {"from": "ref"}, "total": {"from": "total", "type": "number"}},
                    "hints": {"order": ["ref"]},
                },
                "paid": {
                    "mappings": {"ref": {"from": "ref"}, "at": {"from": "paid_at", "type": "datetime"}},
                    "hints": {"order": ["ref"]},
                },
                "echo": {"mappings": {"n": {"from": "n"}}},
            },
        },
        "other": {"event_type": "t", "timestamp": "ts", "events": {"x": {}}},
    },
}

T0 = "2024-05-01T10:00:00Z"


def placed(ref, total=10, at=T0):
    return {"kind": "placed", "at": at, "ref": ref, "total": total}


def echo(payload, n=None):
    """A raw event that always normalizes and carries `payload` in its raw."""
    return {"kind": "echo", "at": T0, "n": n, "payload": payload}


def entity(entity_id, state="open", properties=None, **times):
    d = {"entity_id": entity_id, "entity_type": "order", "state": state, "properties": properties or {}}
    d.update(times)
    return d


@pytest.fixture
def definitions():
    return copy.deepcopy(DEFINITIONS)


@pytest.fixture
def core():
    """A new engine object with nothing compiled."""
    return TavelinCore()


@pytest.fixture
def active(definitions):
    """An engine object with the definitions compiled as "v1" and active."""
    c = TavelinCore()
    c.compile("v1", definitions)
    c.activate("v1")
    return c
