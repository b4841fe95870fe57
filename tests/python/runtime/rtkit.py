"""A small definitions document and helpers shared by the runtime tests."""

from __future__ import annotations

import copy
import json
from typing import Any

import tavelin

# Accounts, identified by e-mail (normalized to lower case) or number. Deposits
# add to the balance; an "open" account goes dormant after 30 days without
# events; a "broken" account's time rule always fails.
DOC: dict[str, Any] = {
    "entities": {
        "account": {
            "starts": "open",
            "identity": {"email": {"normalize": "str::to_lowercase(value)"}, "number": {}},
            "properties": {"balance": {"type": "number", "default": 0}, "email": {"type": "string"},
                           "owner": {"type": "string"}},
            "states": {
                "open": {
                    "when": {
                        "opened": {"effects": ["create", {"set": {"property": "email", "from": "event.email"}},
                                               {"relate": {"type": "owned_by", "target": "person",
                                                           "hints": {"person": ["owner"]}}}]},
                        "deposit": {"effects": [{"set": {"property": "balance",
                                                         "compute": "entity.balance + event.amount"}}]},
                        "freeze": {"effects": [{"transition": {"to": "frozen"}}]},
                        "break": {"effects": [{"transition": {"to": "broken"}}]},
                    },
                    "after": [{"type": "inactivity", "threshold": "30d",
                               "effects": [{"transition": {"to": "dormant"}}]}],
                },
                "frozen": {"when": {"unfreeze": {"effects": [{"transition": {"to": "open"}}]}}},
                "dormant": {"when": {"deposit": {"effects": [
                    {"set": {"property": "balance", "compute": "entity.balance + event.amount"}},
                    {"transition": {"to": "open"}}]}}},
                "broken": {"after": [{"type": "inactivity", "threshold": "1s",
                                      "effects": [{"set": {"property": "x", "compute": "1 / 0"}}]}]},
            },
        },
        "person": {
            "starts": "known",
            "identity": {"owner": {}},
            "states": {"known": {"when": {"opened": {"effects": ["create"]}}}},
        },
    },
    "sources": {
        "bank": {
            "event_type": "kind",
            "timestamp": "at",
            "events": {
                "opened": {"mappings": {"email": {"from": "email"}, "number": {"from": "number", "type": "string"},
                                        "owner": {"from": "owner"}},
                           "hints": {"account": ["email", "number"], "person": ["owner"]}},
                "deposit": {"mappings": {"number": {"from": "number", "type": "string"},
                                         "email": {"from": "email"},
                                         "amount": {"from": "amount", "type": "number"}},
                            "hints": {"account": ["number", "email"]}},
                "freeze": {"mappings": {"number": {"from": "number", "type": "string"}},
                           "hints": {"account": ["number"]}},
                "unfreeze": {"mappings": {"number": {"from": "number", "type": "string"}},
                             "hints": {"account": ["number"]}},
                "break": {"mappings": {"number": {"from": "number", "type": "string"}},
                          "hints": {"account": ["number"]}},
            },
        }
    },
}


def doc() -> dict[str, Any]:
    return copy.deepcopy(DOC)


def at(day: int, hour: int = 0) -> str:
    return f"2024-03-{day:02d}T{hour:02d}:00:00Z"


def opened(number: int, email: str, day: int = 1, owner: str = "ann") -> dict[str, Any]:
    return {"kind": "opened", "at": at(day), "number": number, "email": email, "owner": owner}


def deposit(number: int | None, amount: float, day: int, hour: int = 0, email: str | None = None) -> dict[str, Any]:
    event: dict[str, Any] = {"kind": "deposit", "at": at(day, hour), "amount": amount}
    if number is not None:
        event["number"] = number
    if email is not None:
        event["email"] = email
    return event


def stored_state(rt: tavelin.Runtime) -> dict[str, list[tuple[Any, ...]]]:
    """What a run leaves in storage, independent of batch boundaries and clocks."""
    q = rt.storage.query

    def canon(value: Any) -> str:
        return json.dumps(json.loads(value) if isinstance(value, str) else value, sort_keys=True)

    return {
        "ledger": sorted((r[0], r[1], r[2], canon(r[3])) for r in q(
            "SELECT sequence, event_id, timestamp, body FROM ledger")),
        "identities": sorted(q("SELECT entity_type, hint, entity_id FROM identities")),
        "entities": sorted((*r[:3], canon(r[3]), *r[4:]) for r in q(
            "SELECT entity_id, entity_type, state, properties, last_event_time, state_entered_time, created_time"
            " FROM entities")),
        "history": sorted((*r[:3], canon(r[3]), *r[4:]) for r in q(
            "SELECT entity_id, generation, state, properties, last_event_time, cause, event_id FROM history")),
        "relationships": sorted(q("SELECT entity_id, relationship_type, target_entity_id FROM relationships")),
        "rejects": sorted(q("SELECT source, reason, position FROM rejects")),
    }


def memory_matches_storage(rt: tavelin.Runtime) -> bool:
    """The core holds exactly the stored entities and identities."""
    stored = list(rt.entities())
    if rt.core.entity_count() != len(stored):
        return False
    identities = rt.storage.query("SELECT entity_type, hint, entity_id FROM identities")
    resolved = rt.core.resolve_cache([(t, h) for t, h, _ in identities])["resolved"]
    return sorted(resolved) == sorted(tuple(r) for r in identities)
