"""A small definitions document and a deterministic feed for the cluster tests.

The feed is built to touch every path where partitions could disagree with a
single process: events that concern two entities (an order and its customer),
relationships to entities owned elsewhere (``placed_by``), time rules firing
during events and on ``tick``, events arriving late, events delivered twice,
events that fail to normalize or to apply, and ``linked`` events whose two hints name two customers
created apart, which merges one into the other.
"""

from __future__ import annotations

import random
from datetime import datetime, timedelta, timezone
from typing import Any

DEFINITIONS: dict[str, Any] = {
    "entities": {
        "customer": {
            "starts": "active",
            "identity": {
                "email": {"normalize": "str::to_lowercase(str::trim(value))"},
                "phone": {"normalize": "str::trim(value)"},
            },
            "properties": {
                "email": {"type": "string"},
                "orders": {"type": "integer", "default": 0},
                "spent": {"type": "number", "default": 0.0},
                "tier": {"type": "string", "default": "bronze",
                         "compute": "if entity.spent >= 300.0 then 'gold' else 'bronze'"},
            },
            "states": {
                "active": {
                    "when": {
                        "signed_up": {"effects": ["create", {"set": {"property": "email", "from": "event.email"}}]},
                        "order_placed": {"effects": ["create", {"increment": {"property": "orders"}}]},
                        "linked": {"effects": [{"set": {"property": "email", "from": "event.email"}}]},
                        # fails: the e-mail is text (an interpretation failure, state kept)
                        "bonus": {"effects": [{"increment": {"property": "email", "by": 1}}]},
                    },
                    "after": [{"type": "inactivity", "threshold": "20d",
                               "effects": [{"transition": {"to": "dormant"}}]}],
                },
                "dormant": {
                    "when": {"order_placed": {"effects": [{"transition": {"to": "active"}},
                                                          {"increment": {"property": "orders"}}]}},
                },
            },
            "always": {
                "order_paid": {"guard": "event.amount > 0.0",
                               "effects": [{"set": {"property": "spent", "compute": "entity.spent + event.amount",
                                                    "condition": "entity.spent != null"}}]},
            },
        },
        "order": {
            "starts": "placed",
            "identity": {"order_id": {"normalize": "str::to_uppercase(str::trim(value))"}},
            "properties": {
                "total": {"type": "number", "default": 0.0},
                "paid": {"type": "number", "default": 0.0},
                "open_amount": {"type": "number", "compute": "entity.total - entity.paid"},
            },
            "states": {
                "placed": {
                    "when": {
                        "order_placed": {"effects": [
                            "create",
                            {"set": {"property": "total", "from": "event.amount"}},
                            {"relate": {"type": "placed_by", "target": "customer",
                                        "hints": {"customer": ["email"]}}},
                        ]},
                        "order_paid": {"effects": [
                            {"set": {"property": "paid", "compute": "entity.paid + event.amount"}},
                            {"transition": {"to": "paid", "condition": "entity.paid >= entity.total"}},
                        ]},
                    },
                    "after": [{"type": "state_duration", "threshold": "3d",
                               "effects": [{"transition": {"to": "cancelled"}}]}],
                },
                "paid": {},
                "cancelled": {},
            },
        },
    },
    "sources": {
        "shop": {
            "event_type": "type",
            "timestamp": "at",
            "events": {
                "signed_up": {"mappings": {"email": {"from": "email", "type": "string"},
                                           "phone": {"from": "phone", "type": "string"}},
                              "hints": {"customer": ["email", "phone"]}},
                "order_placed": {"mappings": {"order_id": {"from": "order", "type": "string"},
                                              "email": {"compute": "str::to_lowercase(str::trim(event.email))"},
                                              "amount": {"from": "amount", "type": "number"}},
                                 "hints": {"order": ["order_id"], "customer": ["email"]}},
                "order_paid": {"mappings": {"order_id": {"from": "order", "type": "string"},
                                            "phone": {"from": "phone", "type": "string"},
                                            "amount": {"from": "amount", "type": "number"},
                                            "ref": {"from": "ref"}},
                               "hints": {"order": ["order_id"], "customer": ["phone"]}},
                "bonus": {"mappings": {"email": {"from": "email", "type": "string"}, "ref": {"from": "ref"}},
                          "hints": {"customer": ["email"]}},
                "linked": {"mappings": {"email": {"compute": "str::to_lowercase(str::trim(event.email))"},
                                        "phone": {"from": "phone", "type": "string"}},
                           "hints": {"customer": ["email", "phone"]}},
            },
        },
    },
}

START = datetime(2024, 3, 1, tzinfo=timezone.utc)


def _at(moment: datetime) -> str:
    return moment.isoformat()


def make_feed(events: int = 300, seed: int = 17) -> list[dict[str, Any]]:
    """Raw events of the ``shop`` source, mostly in time order, with a few late,
    repeated, broken and linking events mixed in."""
    rng = random.Random(seed)
    customers = [(f"c{i}@shop.test", f"+49-{1000 + i}") for i in range(max(4, events // 12))]
    # A customer may sign up by e-mail or by phone, and orders name the
    # e-mail while payments name the phone: one customer becomes two
    # entities until a "linked" event names both hints and merges them.
    now = START
    out: list[dict[str, Any]] = []
    orders: list[tuple[str, str, str, float, datetime]] = []
    while len(out) < events:
        now += timedelta(hours=rng.randint(1, 30))
        email, phone = rng.choice(customers)
        roll = rng.random()
        if roll < 0.12:
            if rng.random() < 0.5:
                out.append({"type": "signed_up", "at": _at(now), "email": f"  {email.upper()} "})
            else:
                out.append({"type": "signed_up", "at": _at(now), "phone": f" {phone}"})
        elif roll < 0.5:
            order = f"o-{len(orders)}"
            amount = round(rng.uniform(20, 200), 2)
            orders.append((order, email, phone, amount, now))
            out.append({"type": "order_placed", "at": _at(now), "order": order, "email": email,
                        "amount": str(amount)})
        elif roll < 0.8 and orders:
            order, _, phone, amount, _ = rng.choice(orders)
            part = amount if rng.random() < 0.7 else round(amount / 2, 2)
            out.append({"type": "order_paid", "at": _at(now), "order": order, "phone": phone,
                        "amount": part, "ref": f"p-{len(out)}"})
        elif roll < 0.86:
            out.append({"type": "linked", "at": _at(now), "email": email, "phone": phone})
        elif roll < 0.89 and out:
            out.append(dict(rng.choice(out)))          # delivered twice
        elif roll < 0.92 and orders:
            # a payment dated before its order was placed, arriving a while later
            order, _, phone, amount, placed = orders[max(0, len(orders) - rng.randint(5, 15))]
            out.append({"type": "order_paid", "at": _at(placed - timedelta(hours=rng.randint(1, 5))),
                        "order": order, "phone": phone, "amount": round(amount / 3, 2), "ref": f"late-{len(out)}"})
        elif roll < 0.935:
            out.append({"type": "bonus", "at": _at(now), "email": email, "ref": len(out)})
        elif roll < 0.95:
            out.append({"type": "order_paid", "at": "not a time", "order": "o-x", "phone": phone, "amount": 1})
        else:
            out.append({"type": "order_placed", "at": _at(now - timedelta(days=2)), "order": f"late-{len(out)}",
                        "email": email, "amount": "10"})
    return out[:events]
