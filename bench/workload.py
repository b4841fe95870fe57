"""Deterministic e-commerce workload for the benchmarks.

Everything here is reproducible from a seed:

* ``definitions()`` -- the definitions document: customer, order and shipment
  entities (states, guards, conditions, a computed property, increments,
  relate effects, inactivity / expiration / state_duration time rules) and
  the ``shop`` source with five event kinds.
* ``raw_events(n)`` -- raw shop events of about fifteen fields with nested
  objects, ISO timestamps with offsets, some epoch numbers, a few duplicates
  and a few percent of malformed events.
* ``resolve_mapping(rows, ...)`` -- what an application does between
  ``normalize`` and ``interpret``: turn each ledger row's resolution hints
  into (event index, entity id, entity type) tuples, asking an identity
  cache first, then its own storage, and warming the cache with new answers.
* ``stored_entities(...)`` / ``entity_chunks(...)`` -- N stored entities of
  five scalar properties and three timestamps, for tick and memory runs;
  exactly every tenth entity is due at ``TICK_DUE_AT`` and none is due at
  ``TICK_NONE_AT``.

Two profiles (``PROFILES``) draw from the same generator with different
proportions, so that no figure is tuned to one shape of data:

* "standard" -- the proportions above;
* "messy" -- 12% malformed events; raw events about 3.5 times larger (a
  deeply nested context block, long texts and line items, none of which the
  definitions read); about a third of the events are page views and cart
  updates, two event kinds without resolution hints (``definitions("messy")``
  adds them to the source), and one order in six is a guest order without a
  customer e-mail; stored entities with another type mix, longer property
  texts and more fractional and offset timestamps.

``definitions``, ``raw_events``, ``entity_chunks`` and ``stored_entities`` take
the profile name (default "standard").

Run this file to print a short summary of a small workload.
"""

from __future__ import annotations

import copy
import datetime as _dt
import functools
import random
from dataclasses import dataclass
from typing import Callable, Iterable, Iterator

SOURCE = "shop"
VERSION = "bench"

# Event name -> raw type string carried in the raw event's "type" field.
RAW_TYPES = {
    "customer_signed_up": "customer.signup",
    "order_placed": "order.placed",
    "order_paid": "order.paid",
    "order_shipped": "shipment.dispatched",
    "shipment_delivered": "shipment.delivered",
}

# Event kinds of the messy profile that concern no entity: they carry no hints.
HINTLESS_RAW_TYPES = {
    "page_viewed": "page.viewed",
    "cart_updated": "cart.updated",
}
_ALL_RAW_TYPES = {**RAW_TYPES, **HINTLESS_RAW_TYPES}


@dataclass(frozen=True)
class Profile:
    """Proportions of one workload shape."""
    name: str
    seed: int                  # raw events
    malformed: float           # share of events broken on purpose
    duplicates: float          # share of re-sent events
    padding: bool              # nested context block and long texts in every raw event
    hintless: float            # hint-less events before each order, on average (0: none):
    #                            0-3 page views, a cart update with chance hintless - 1
    guest_orders: float        # share of orders without a customer e-mail
    entity_seed: int
    entity_mix: tuple[float, float]     # cumulative shares: customers, customers + orders
    entity_long_texts: bool
    ms_timestamps: float       # share of stored timestamps with milliseconds
    utc_timestamps: float      # share of stored timestamps at offset zero


PROFILES = {
    "standard": Profile("standard", 20240601, 0.03, 0.005, False, 0.0, 0.0,
                        7, (0.3, 0.8), False, 0.3, 0.8),
    "messy": Profile("messy", 20240917, 0.12, 0.01, True, 1.5, 1 / 6,
                     11, (0.15, 0.5), True, 0.8, 0.4),
}


# Identity normalizer of customer e-mail hints.
EMAIL_NORMALIZER = "str::to_lowercase(str::trim(value))"
CHANNEL_LABEL = "str::to_uppercase(event.channel) + '/' + coalesce(event.region, 'global')"
SEGMENT = ("if entity.lifetime_value >= 1000.0 then 'vip' "
           "else if entity.order_count >= 3 then 'repeat' else 'new'")
PRIORITY = "if entity.express then 'urgent' else 'high'"

_DEFINITIONS = {
    "entities": {
        "customer": {
            "starts": "active",
            "identity": {"customer_email": {"normalize": EMAIL_NORMALIZER, "match": "exact"}},
            "properties": {
                "email": {"type": "string", "sensitive": "pii"},
                "name": {"type": "string", "sensitive": "pii"},
                "tier": {"type": "string", "default": "standard",
                         "allowed": ["standard", "silver", "gold"]},
                "marketing_opt_in": {"type": "boolean", "default": False},
                "order_count": {"type": "integer", "default": 0, "min": 0},
                "lifetime_value": {"type": "number", "default": 0.0, "min": 0},
                "last_order_id": {"type": "string"},
                "segment": {"type": "string", "compute": SEGMENT},
            },
            "states": {
                "active": {
                    "when": {
                        "customer_signed_up": {"effects": [
                            "create",
                            {"set": {"property": "email", "from": "event.customer_email"}},
                            {"set": {"property": "name", "from": "event.customer_name"}},
                            {"set": {"property": "tier", "from": "event.tier"}},
                            {"set": {"property": "marketing_opt_in",
                                     "from": "event.marketing_opt_in"}},
                        ]},
                        "order_placed": {"guard": "event.total >= 0", "effects": [
                            {"increment": {"property": "order_count"}},
                            {"set": {"property": "lifetime_value",
                                     "compute": "entity.lifetime_value + event.total"}},
                            {"set": {"property": "last_order_id", "from": "event.order_id"}},
                        ]},
                    },
                    "after": [{"type": "inactivity", "threshold": "90d",
                               "effects": [{"transition": {"to": "dormant"}}]}],
                },
                "dormant": {
                    "when": {
                        "order_placed": {"effects": [
                            {"transition": {"to": "active"}},
                            {"increment": {"property": "order_count", "by": 1}},
                            {"set": {"property": "lifetime_value",
                                     "compute": "entity.lifetime_value + event.total"}},
                            {"set": {"property": "last_order_id", "from": "event.order_id"}},
                        ]},
                    },
                    "after": [{"type": "expiration", "threshold": "730d",
                               "effects": [{"transition": {"to": "archived"}}]}],
                },
                "archived": None,
            },
        },
        "order": {
            "starts": "placed",
            "identity": {"order_id": {}},
            "properties": {
                "customer_email": {"type": "string"},
                "total": {"type": "number", "default": 0.0},
                "currency": {"type": "string", "default": "EUR"},
                "item_count": {"type": "integer", "default": 0},
                "express": {"type": "boolean", "default": False},
                "promised_by": {"type": "datetime"},
                "paid_amount": {"type": "number"},
                "payment_method": {"type": "string"},
                "overpaid": {"type": "boolean", "default": False},
                "shipment_count": {"type": "integer", "default": 0},
                "cancel_reason": {"type": "string"},
                "delayed": {"type": "boolean", "default": False},
                "priority": {"type": "string", "default": "normal"},
            },
            "relationships": [
                {"type": "placed_by", "target": "customer", "cardinality": "many_to_one"},
                {"type": "shipped_by", "target": "shipment", "cardinality": "one_to_many"},
            ],
            "states": {
                "placed": {
                    "when": {
                        "order_placed": {"effects": [
                            "create",
                            {"set": {"property": "customer_email", "from": "event.customer_email"}},
                            {"set": {"property": "total", "from": "event.total"}},
                            {"set": {"property": "currency", "from": "event.currency"}},
                            {"set": {"property": "item_count", "from": "event.item_count"}},
                            {"set": {"property": "express",
                                     "compute": "event.shipping_method == 'express'"}},
                            {"set": {"property": "promised_by", "from": "event.promised_by"}},
                            {"relate": {"type": "placed_by", "target": "customer",
                                        "hints": {"customer": ["customer_email"]}}},
                        ]},
                        "order_paid": {"guard": "event.amount >= entity.total", "effects": [
                            {"transition": {"to": "paid"}},
                            {"set": {"property": "paid_amount", "from": "event.amount"}},
                            {"set": {"property": "payment_method", "from": "event.payment_method"}},
                            {"set": {"property": "overpaid", "value": True,
                                     "condition": "event.amount > entity.total"}},
                        ]},
                    },
                    "after": [{"type": "state_duration", "threshold": "48h", "effects": [
                        {"transition": {"to": "cancelled"}},
                        {"set": {"property": "cancel_reason", "value": "unpaid"}},
                    ]}],
                },
                "paid": {
                    "when": {
                        "order_shipped": {"effects": [
                            {"transition": {"to": "shipped"}},
                            {"increment": {"property": "shipment_count"}},
                        ]},
                    },
                    "after": [{"type": "state_duration", "threshold": "7d", "effects": [
                        {"set": {"property": "delayed", "value": True}},
                        {"set": {"property": "priority", "compute": PRIORITY}},
                    ]}],
                },
                "shipped": {
                    "when": {
                        "shipment_delivered": {"effects": [
                            {"transition": {"to": "delivered",
                                            "condition": "event.outcome == 'delivered'"}},
                        ]},
                    },
                },
                "delivered": {},
                "cancelled": None,
            },
            "always": {
                "order_shipped": {"effects": [
                    {"relate": {"type": "shipped_by", "target": "shipment",
                                "hints": {"shipment": ["shipment_id"]}}},
                ]},
            },
        },
        "shipment": {
            "starts": "created",
            "identity": {"shipment_id": {}},
            "properties": {
                "carrier": {"type": "string"},
                "order_id": {"type": "string"},
                "declared_value": {"type": "number", "default": 0.0},
                "signature_required": {"type": "boolean", "default": False},
                "attempts": {"type": "integer", "default": 0},
                "last_outcome": {"type": "string"},
                "delivered_at": {"type": "datetime"},
            },
            "states": {
                "created": {
                    "when": {
                        "order_shipped": {"effects": [
                            "create",
                            {"set": {"property": "carrier", "from": "event.carrier"}},
                            {"set": {"property": "order_id", "from": "event.order_id"}},
                            {"set": {"property": "declared_value", "from": "event.declared_value"}},
                            {"set": {"property": "signature_required", "value": True,
                                     "condition": "event.declared_value > 500.0"}},
                            {"relate": {"type": "for_order", "target": "order",
                                        "hints": {"order": ["order_id"]}}},
                            {"transition": {"to": "in_transit"}},
                        ]},
                    },
                },
                "in_transit": {
                    "when": {
                        "shipment_delivered": {"effects": [
                            {"increment": {"property": "attempts"}},
                            {"set": {"property": "last_outcome", "from": "event.outcome"}},
                            {"set": {"property": "delivered_at", "from": "event.delivered_at",
                                     "condition": "event.outcome == 'delivered'"}},
                            {"transition": {"to": "delivered",
                                            "condition": "event.outcome == 'delivered'"}},
                        ]},
                    },
                    "after": [{"type": "inactivity", "threshold": "10d",
                               "effects": [{"transition": {"to": "lost"}}]}],
                },
                "delivered": None,
                "lost": None,
            },
        },
    },
    "sources": {
        SOURCE: {
            "event_type": "type",
            "timestamp": "ts",
            "event_id": ["message_id", "order_id", "shipment_id", "total", "amount",
                         "promised_by"],
            "events": {
                "customer_signed_up": {
                    "raw_type": RAW_TYPES["customer_signed_up"],
                    "mappings": {
                        "message_id": {"from": "message_id", "type": "string"},
                        "customer_email": {"from": "customer.email", "type": "string"},
                        "customer_name": {"from": "customer.name"},
                        "tier": {"from": "customer.tier", "default": "standard"},
                        "marketing_opt_in": {"from": "customer.marketing_opt_in",
                                             "type": "boolean", "default": False},
                        "legacy_id": {"from": "customer.legacy_id", "type": "string"},
                        "channel_label": {"compute": CHANNEL_LABEL},
                    },
                    "hints": {"customer": ["customer_email"]},
                },
                "order_placed": {
                    "raw_type": RAW_TYPES["order_placed"],
                    "mappings": {
                        "message_id": {"from": "message_id", "type": "string"},
                        "order_id": {"from": "order.id", "type": "string"},
                        "customer_email": {"from": "customer.email", "type": "string"},
                        "total": {"from": "order.total", "type": "number", "default": 0.0},
                        "currency": {"from": "order.currency", "default": "EUR"},
                        "item_count": {"from": "order.item_count", "type": "integer",
                                       "default": 0},
                        "first_sku": {"from": "order.items.0.sku"},
                        "first_qty": {"from": "order.items.0.qty", "type": "integer",
                                      "default": 1},
                        "shipping_method": {"from": "order.shipping.method",
                                            "default": "standard"},
                        "promised_by": {"from": "order.shipping.promised_by",
                                        "type": "datetime"},
                        "channel_label": {"compute": CHANNEL_LABEL},
                    },
                    "hints": {"customer": ["customer_email"], "order": ["order_id"]},
                },
                "order_paid": {
                    "raw_type": RAW_TYPES["order_paid"],
                    "mappings": {
                        "message_id": {"from": "message_id", "type": "string"},
                        "order_id": {"from": "order.id", "type": "string"},
                        "amount": {"from": "payment.amount", "type": "number"},
                        "payment_method": {"from": "payment.method", "default": "card"},
                        "captured": {"from": "payment.captured", "type": "boolean",
                                     "default": True},
                    },
                    "hints": {"order": ["order_id"]},
                },
                "order_shipped": {
                    "raw_type": RAW_TYPES["order_shipped"],
                    "mappings": {
                        "message_id": {"from": "message_id", "type": "string"},
                        "order_id": {"from": "order.id", "type": "string"},
                        "shipment_id": {"from": "shipment.id", "type": "string"},
                        "carrier": {"from": "shipment.carrier", "default": "unknown"},
                        "declared_value": {"from": "shipment.declared_value", "type": "number",
                                           "default": 0.0},
                    },
                    "hints": {"order": ["order_id"], "shipment": ["shipment_id"]},
                },
                "shipment_delivered": {
                    "raw_type": RAW_TYPES["shipment_delivered"],
                    "mappings": {
                        "message_id": {"from": "message_id", "type": "string"},
                        "order_id": {"from": "order.id", "type": "string"},
                        "shipment_id": {"from": "shipment.id", "type": "string"},
                        "outcome": {"from": "shipment.outcome", "default": "delivered"},
                        "delivered_at": {"from": "shipment.delivered_at", "type": "datetime"},
                        "attempt": {"from": "attempt", "type": "integer", "default": 1},
                    },
                    "hints": {"order": ["order_id"], "shipment": ["shipment_id"]},
                },
            },
        },
    },
    "schemas": {
        "shop_order": {"fields": {
            "order_id": {"type": "string", "required": True, "min_length": 3},
            "total": {"type": "number", "min": 0},
            "currency": {"type": "string", "allowed": ["EUR", "USD", "GBP"]},
        }},
    },
}


_HINTLESS_EVENTS = {
    "page_viewed": {
        "raw_type": HINTLESS_RAW_TYPES["page_viewed"],
        "mappings": {
            "message_id": {"from": "message_id", "type": "string"},
            "path": {"from": "page.path", "type": "string"},
            "referrer": {"from": "page.referrer"},
            "duration_ms": {"from": "page.duration_ms", "type": "integer", "default": 0},
            "channel_label": {"compute": CHANNEL_LABEL},
        },
    },
    "cart_updated": {
        "raw_type": HINTLESS_RAW_TYPES["cart_updated"],
        "mappings": {
            "message_id": {"from": "message_id", "type": "string"},
            "cart_value": {"from": "cart.value", "type": "number", "default": 0.0},
            "line_count": {"from": "cart.line_count", "type": "integer"},
            "first_sku": {"from": "cart.lines.0.sku"},
        },
    },
}


def definitions(profile: str = "standard") -> dict:
    """A fresh copy of the definitions document of a profile: the messy one
    adds the page view and cart update events, which have no hints."""
    doc = copy.deepcopy(_DEFINITIONS)
    if PROFILES[profile].hintless:
        doc["sources"][SOURCE]["events"].update(copy.deepcopy(_HINTLESS_EVENTS))
    return doc


# ---------------------------------------------------------------------------
# Raw events

_EPOCH_2024 = 1704067200            # 2024-01-01T00:00:00Z
_DAY = 86400
_FIRST = ["alice", "bob", "chloé", "david", "emma", "felix", "greta", "hugo", "ines",
          "jonas", "karla", "léon", "mia", "noah", "olga", "paul", "quentin", "rosa",
          "sven", "tanja", "ümit", "vera", "wim", "xenia", "yusuf", "zoë"]
_LAST = ["smith", "müller", "martin", "rossi", "novak", "garcía", "jensen", "kowalski",
         "dubois", "silva", "andersson", "horvat"]
_DOMAINS = ["example.com", "mail.example.org", "exemple.fr", "beispiel.de"]
_OFFSETS = [0, 0, 0, 60, 120, -300, 330, -480, 540]     # minutes east of UTC
_BLANKS = ["", "", "", " ", "  ", "\t", "\u00a0", " \u3000"]


@functools.lru_cache(maxsize=8192)
def _date_text(days: int) -> str:
    """YYYY-MM-DD of a day count since 1970-01-01 (proleptic Gregorian)."""
    return (_dt.date(1970, 1, 1) + _dt.timedelta(days=days)).isoformat()


def iso_text(ms: int, offset_min: int = 0, fraction: int = 3, sep: str = "T",
             zulu: bool = False) -> str:
    """RFC 3339 text of an instant given in epoch milliseconds, shown at an offset."""
    local = ms + offset_min * 60_000
    secs, milli = divmod(local, 1000)
    days, sod = divmod(secs, _DAY)
    text = f"{_date_text(days)}{sep}{sod // 3600:02d}:{sod // 60 % 60:02d}:{sod % 60:02d}"
    if fraction == 3:
        text += f".{milli:03d}"
    elif fraction == 6:
        text += f".{milli:03d}000"
    if offset_min == 0:
        return text + ("Z" if zulu else "+00:00")
    sign = "+" if offset_min > 0 else "-"
    off = abs(offset_min)
    return text + f"{sign}{off // 60:02d}:{off % 60:02d}"


def _timestamp_field(rng: random.Random, ms: int):
    r = rng.random()
    if r < 0.10:
        return ms // 1000                      # integer epoch seconds
    if r < 0.15:
        return ms / 1000.0                     # fractional epoch seconds
    fraction = rng.choice((0, 3, 3, 6))
    if fraction == 0:
        ms -= ms % 1000
    return iso_text(ms, rng.choice(_OFFSETS), fraction,
                    sep=" " if rng.random() < 0.05 else "T", zulu=rng.random() < 0.5)


def _scramble_email(rng: random.Random, email: str) -> str:
    """The same address as another system might send it: case and blanks vary."""
    if rng.random() < 0.5:
        email = "".join(c.upper() if rng.random() < 0.3 else c for c in email)
    return rng.choice(_BLANKS) + email + rng.choice(_BLANKS)


class _Customer:
    __slots__ = ("n", "email", "name", "tier", "legacy_id", "channel", "region")

    def __init__(self, rng: random.Random, n: int):
        first, last = rng.choice(_FIRST), rng.choice(_LAST)
        self.n = n
        self.email = f"{first}.{last}{n}@{rng.choice(_DOMAINS)}"
        self.name = f"{first.title()} {last.title()}"
        self.tier = rng.choice(("standard", "standard", "silver", "gold", None))
        self.legacy_id = n + 100000 if rng.random() < 0.9 else float(n + 100000)
        self.channel = rng.choice(("web", "web", "app", "app", "marketplace", "pos"))
        self.region = rng.choice(("eu-west", "eu-central", "us-east", None))


_AGENTS = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36 Edg/124.0.2478.51",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4_1 like Mac OS X) AppleWebKit/605.1.15 "
    "(KHTML, like Gecko) Version/17.4.1 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0",
    "ShopApp/5.3.12 (Android 14; Pixel 8 Pro; Build/UQ1A.240205.004; wv) okhttp/4.12.0",
]
_CITIES = [("DE", "Berlin"), ("DE", "München"), ("FR", "Lyon"), ("PL", "Kraków"),
           ("SE", "Göteborg"), ("ES", "Málaga"), ("IT", "Torino"), ("NL", "Utrecht")]
_TEAMS = ["growth", "checkout", "search", "logistics", "loyalty"]
_NOTES = ["forwarded by the edge gateway after a retry; original connection reset by peer",
          "enriched with geo and client data; consent flags taken from the session cookie",
          "replayed from the dead-letter queue after the schema registry came back",
          ""]


def _context(rng: random.Random, ms: int) -> dict:
    """Nested context block of the messy profile; no definition reads it."""
    country, city = rng.choice(_CITIES)
    return {
        "client": {"user_agent": rng.choice(_AGENTS),
                   "locale": rng.choice(("de-DE", "fr-FR", "en-GB", "pl-PL", "sv-SE")),
                   "screen": {"width": rng.choice((390, 1280, 1920)),
                              "height": rng.choice((844, 800, 1080)),
                              "density": rng.choice((1.0, 2.0, 3.0))}},
        "geo": {"country": country,
                "city": {"name": city, "postal": f"{rng.randrange(10000, 99999)}",
                         "location": {"lat": round(rng.uniform(36, 60), 5),
                                      "lon": round(rng.uniform(-9, 25), 5),
                                      "accuracy": {"meters": rng.randrange(5, 500),
                                                   "source": rng.choice(("ip", "gps"))}}}},
        "experiments": [{"id": f"exp-{rng.randrange(1000):03d}", "variant": rng.choice("ABC"),
                         "meta": {"since": iso_text(ms - rng.randrange(1, 90) * _DAY * 1000),
                                  "owner": {"team": rng.choice(_TEAMS),
                                            "contact": {"channel": "#exp-review",
                                                        "oncall": rng.random() < 0.5}}}}
                        for _ in range(rng.randint(2, 4))],
        "pipeline": [{"stage": stage, "host": f"ingest-{rng.randrange(12):02d}.eu-west.internal",
                      "at": iso_text(ms + k * 37), "ok": True}
                     for k, stage in enumerate(("edge", "queue", "enrich", "store"))],
        "note": rng.choice(_NOTES),
    }


def _common(rng: random.Random, kind: str, ms: int, msg: int, cust: _Customer,
            prof: Profile) -> dict:
    raw = {
        "type": _ALL_RAW_TYPES[kind],
        "ts": _timestamp_field(rng, ms),
        "message_id": f"m-{msg:09d}",
        "source_system": "shop-eu-1",
        "channel": cust.channel,
        "session_id": f"{rng.getrandbits(64):016x}",
        "device": {"os": rng.choice(("ios", "android", "linux", "windows", "macos")),
                   "app_version": f"5.{rng.randrange(10)}.{rng.randrange(20)}",
                   "ip": f"10.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(256)}"},
        "trace": {"id": f"{rng.getrandbits(64):016x}", "span": rng.randrange(1 << 31)},
        "attempt": 1,
        "test": False,
        "tags": rng.sample(["promo", "newsletter", "b2b", "gift", "retry", "mobile"], 2),
        "schema_version": 3,
    }
    if cust.region is not None:
        raw["region"] = cust.region
    if prof.padding:
        raw["context"] = _context(rng, ms)
    return raw


def _customer_part(rng: random.Random, cust: _Customer, full: bool) -> dict:
    part = {"email": _scramble_email(rng, cust.email)}
    if full:
        part["name"] = cust.name
        if cust.tier is not None:
            part["tier"] = cust.tier
        part["legacy_id"] = cust.legacy_id
        part["marketing_opt_in"] = rng.choice(("yes", "no", "YES", True, False, "1", "0"))
    return part


def _customer_events(rng: random.Random, cust: _Customer, msg_base: int,
                     prof: Profile) -> list[tuple[int, dict]]:
    """All events of one customer's life, as (epoch ms, raw event) pairs."""
    out: list[tuple[int, dict]] = []
    msg = msg_base

    def emit(kind: str, ms: int, extra: dict) -> None:
        nonlocal msg
        raw = _common(rng, kind, ms, msg, cust, prof)
        raw.update(extra)
        out.append((ms, raw))
        msg += 1

    def browse(before: int) -> None:
        """Page views and a cart update shortly before an order (messy profile)."""
        views = rng.randint(0, 3)
        for _ in range(views):
            page = {"path": rng.choice(("/", "/search", "/c/shoes", "/c/garden", "/p/SKU-0"
                                        + str(rng.randrange(1000, 5000)))),
                    "duration_ms": rng.choice((rng.randrange(200, 90_000), "1200", 0.5))}
            if rng.random() < 0.6:
                page["referrer"] = rng.choice(("https://www.example.org/", "newsletter", None))
            emit("page_viewed", before - rng.randrange(60_000, 3_600_000), {"page": page})
        if rng.random() < prof.hintless - 1:
            lines = [{"sku": f"SKU-{rng.randrange(1, 5000):05d}", "qty": rng.randint(1, 3)}
                     for _ in range(rng.randint(0, 3))]
            cart = {"value": rng.choice((round(rng.uniform(5, 400), 2), "19.90")),
                    "line_count": len(lines), "lines": lines}
            emit("cart_updated", before - rng.randrange(1000, 60_000), {"cart": cart})

    t = (_EPOCH_2024 + rng.randrange(0, 110 * _DAY)) * 1000 + rng.randrange(1000)
    emit("customer_signed_up", t, {"customer": _customer_part(rng, cust, True)})
    orders = rng.choices((0, 1, 2, 3, 4, 6), weights=(10, 35, 25, 15, 10, 5))[0]
    for k in range(orders):
        gap_days = rng.expovariate(1 / 9.0) + (100 if rng.random() < 0.05 else 0)
        t += int(gap_days * _DAY * 1000) + rng.randrange(1000)
        order_id = f"o-{cust.n:07d}-{k}"
        items = [{"sku": f"SKU-{rng.randrange(1, 5000):05d}", "qty": rng.randint(1, 4),
                  "price": round(rng.uniform(2, 300), 2)} for _ in range(rng.randint(1, 4))]
        if prof.padding:
            for item in items:
                item["name"] = f"{rng.choice(_TEAMS).title()} article {item['sku'][4:]}"
                item["description"] = rng.choice(_NOTES)
                item["attributes"] = {"color": rng.choice(("black", "sand", "olive")),
                                      "size": rng.choice(("S", "M", "L", "XL")),
                                      "dimensions": {"w": rng.randrange(5, 80),
                                                     "h": rng.randrange(5, 80),
                                                     "unit": "cm"}}
        if prof.hintless:
            browse(t)
        total = round(sum(i["qty"] * i["price"] for i in items), 2)
        r = rng.random()
        total_field = f"{total:.2f}" if r < 0.7 else (total if r < 0.9 else int(total))
        count = len(items)
        count_field = count if rng.random() < 0.8 else rng.choice((float(count), str(count)))
        shipping = {"method": rng.choice(("standard", "standard", "express"))}
        if rng.random() < 0.7:
            shipping["promised_by"] = iso_text(t + rng.randrange(2, 6) * _DAY * 1000,
                                               rng.choice(_OFFSETS), rng.choice((0, 3)))
        order = {"id": order_id, "total": total_field, "items": items,
                 "item_count": count_field, "shipping": shipping, "coupon": None}
        if rng.random() < 0.8:
            order["currency"] = rng.choice(("EUR", "EUR", "USD", "GBP"))
        guest = prof.guest_orders and rng.random() < prof.guest_orders
        emit("order_placed", t, {"customer": {"guest": True} if guest
                                 else _customer_part(rng, cust, False), "order": order})
        # Payment: usually quick, sometimes after the 48h cancellation window.
        if rng.random() < 0.1:
            continue
        tp = t + (rng.randrange(50, 70) * 3_600_000 if rng.random() < 0.05
                  else rng.randrange(60_000, 7_200_000))
        payment = {"method": rng.choice(("card", "paypal", "invoice")),
                   "captured": rng.choice((True, "yes", "no", "true"))}
        amount_roll = rng.random()
        if amount_roll < 0.003:
            pass                                 # no amount: the guard cannot compare
        elif amount_roll < 0.03:
            payment["amount"] = round(total * 0.5, 2)   # partial: guard false
        elif amount_roll < 0.06:
            payment["amount"] = round(total + 5, 2)     # overpaid
        else:
            payment["amount"] = total if rng.random() < 0.7 else f"{total:.2f}"
        emit("order_paid", tp, {"order": {"id": order_id}, "payment": payment})
        # Dispatch: sometimes late enough for the 7d rule to fire first.
        if rng.random() < 0.08:
            continue
        ts_ = tp + (rng.randrange(8 * 24, 9 * 24) * 3_600_000 if rng.random() < 0.1
                    else rng.randrange(2, 72) * 3_600_000)
        shipment_id = f"s-{cust.n:07d}-{k}"
        declared = total if rng.random() < 0.8 else f"{total:.2f}"
        emit("order_shipped", ts_, {"order": {"id": order_id},
                                    "shipment": {"id": shipment_id,
                                                 "carrier": rng.choice(("dhl", "ups", "gls")),
                                                 "declared_value": declared}})
        if rng.random() < 0.1:
            continue
        td = ts_ + (rng.randrange(11, 13) * _DAY * 1000 if rng.random() < 0.03
                    else rng.randrange(24, 120) * 3_600_000)
        outcome = "delivered" if rng.random() < 0.92 else "not_home"
        shipment = {"id": shipment_id, "outcome": outcome}
        if outcome == "delivered":
            shipment["delivered_at"] = iso_text(td - rng.randrange(0, 3_600_000),
                                                rng.choice(_OFFSETS), 3)
        extra = {"order": {"id": order_id}, "shipment": shipment}
        emit("shipment_delivered", td, extra)
        if outcome != "delivered":
            out[-1][1]["attempt"] = rng.choice((1, 2, "2"))
    return out


# Each malformation breaks exactly one step, so the reported failure is unique.
def _malform(rng: random.Random, raw: dict) -> None:
    kind = next(k for k, v in _ALL_RAW_TYPES.items() if v == raw["type"])
    choices = ["unknown_type", "missing_type", "type_number", "missing_ts", "bad_ts",
               "ts_bool", "ts_object"]
    if kind in ("customer_signed_up", "order_placed"):
        choices += ["bad_channel", "bad_channel"]
    if kind == "customer_signed_up":
        choices += ["bad_bool"]
    if kind == "order_placed":
        choices += ["bad_number", "bad_integer", "bad_datetime"]
    if kind == "order_paid":
        choices += ["bad_number", "bad_bool"]
    if kind == "order_shipped":
        choices += ["bad_number"]
    if kind == "shipment_delivered":
        choices += ["bad_integer", "bad_datetime"]
    if kind == "page_viewed":
        choices += ["bad_channel", "bad_integer"]
    if kind == "cart_updated":
        choices += ["bad_number", "bad_integer"]
    what = rng.choice(choices)
    if what == "unknown_type":
        raw["type"] = "order.refunded"
    elif what == "missing_type":
        del raw["type"]
    elif what == "type_number":
        raw["type"] = 7
    elif what == "missing_ts":
        del raw["ts"]
    elif what == "bad_ts":
        raw["ts"] = rng.choice(("yesterday", "2024-03-01T10:00:00", "2024-03-01",
                                "2024-02-30T10:00:00Z", "2024-03-01T25:00:00+01:00",
                                "03/01/2024 10:00"))
    elif what == "ts_bool":
        raw["ts"] = True
    elif what == "ts_object":
        raw["ts"] = {"seconds": 1709280000}
    elif what == "bad_channel":
        raw["channel"] = rng.choice((42, None, ["web"]))
    elif what == "bad_bool":
        if kind == "customer_signed_up":
            raw["customer"]["marketing_opt_in"] = "maybe"
        else:
            raw["payment"]["captured"] = "perhaps"
    elif what == "bad_number":
        if kind == "order_placed":
            raw["order"]["total"] = "12,50"
        elif kind == "cart_updated":
            raw["cart"]["value"] = "EUR 12"
        elif kind == "order_paid":
            raw["payment"]["amount"] = "n/a"
        else:
            raw["shipment"]["declared_value"] = "about 100"
    elif what == "bad_integer":
        if kind == "order_placed":
            raw["order"]["item_count"] = "three"
        elif kind == "page_viewed":
            raw["page"]["duration_ms"] = "1.5s"
        elif kind == "cart_updated":
            raw["cart"]["line_count"] = "two"
        else:
            raw["attempt"] = "2.0"
    elif what == "bad_datetime":
        if kind == "order_placed":
            raw["order"]["shipping"]["promised_by"] = "next week"
        else:
            raw["shipment"]["outcome"] = "delivered"
            raw["shipment"]["delivered_at"] = "2024-13-01T00:00:00Z"


def raw_events(n: int, seed: int | None = None, malformed: float | None = None,
               duplicates: float | None = None, profile: str = "standard") -> list[dict]:
    """n raw events of the shop source, in arrival order (roughly by time);
    seed and shares default to the profile's."""
    prof = PROFILES[profile]
    seed = prof.seed if seed is None else seed
    malformed = prof.malformed if malformed is None else malformed
    duplicates = prof.duplicates if duplicates is None else duplicates
    rng = random.Random(seed)
    pool: list[tuple[int, int, dict]] = []
    cust_n = 0
    while len(pool) < n * 1.02 + 16:
        cust = _Customer(rng, cust_n)
        for ms, raw in _customer_events(rng, cust, cust_n * 100, prof):
            # Arrival jitter of up to two minutes puts a few events out of order.
            pool.append((ms + rng.randrange(-120_000, 120_000), len(pool), raw))
        cust_n += 1
    pool.sort(key=lambda p: (p[0], p[1]))
    events = [raw for _, _, raw in pool[:n]]
    # Re-sent messages: same content and message id, a little later.
    for _ in range(int(n * duplicates)):
        i = rng.randrange(len(events))
        j = min(len(events), i + rng.randrange(1, 50))
        events.insert(j, copy.deepcopy(events[i]))
    del events[n:]
    for raw in events:
        if rng.random() < malformed:
            _malform(rng, raw)
    return events


# ---------------------------------------------------------------------------
# Identity resolution as the application does it

ID_PREFIX = {"customer": "cus_", "order": "ord_", "shipment": "shp_"}


class AppIdentityStorage:
    """The application's own identity table: (entity type, hint) -> entity id.

    New hints get fresh ids in order of first appearance, so a run is
    reproducible."""

    def __init__(self) -> None:
        self.known: dict[tuple[str, str], str] = {}
        self.counters: dict[str, int] = {}

    def lookup_or_create(self, entity_type: str, hint: str) -> str:
        key = (entity_type, hint)
        eid = self.known.get(key)
        if eid is None:
            n = self.counters.get(entity_type, 0) + 1
            self.counters[entity_type] = n
            eid = f"{ID_PREFIX.get(entity_type, entity_type + '_')}{n:07d}"
            self.known[key] = eid
        return eid


def resolve_mapping(rows: list[dict],
                    resolve_cache: Callable[[list], dict] | None = None,
                    update_cache: Callable[[list], None] | None = None,
                    storage: AppIdentityStorage | None = None
                    ) -> tuple[list[tuple[int, str, str]], list[tuple[str, str, str]]]:
    """Entity mapping for interpret from ledger rows' resolution hints.

    For each row and each entity type in its hints, the hint of the first
    hint field (in key order) names the entity. The cache is asked first
    (``resolve_cache``, shaped like TavelinCore.resolve_cache), the rest comes
    from ``storage`` and is written back with ``update_cache``. Returns the
    mapping and the cache entries written."""
    storage = storage or AppIdentityStorage()
    wanted: list[tuple[str, str]] = []
    seen: set[tuple[str, str]] = set()
    per_row: list[list[tuple[str, str]]] = []
    for row in rows:
        pairs = []
        for etype, fields in sorted(row["resolution_hints"].items()):
            hint = fields[min(fields)]
            pair = (etype, hint)
            pairs.append(pair)
            if pair not in seen:
                seen.add(pair)
                wanted.append(pair)
        per_row.append(pairs)
    resolved: dict[tuple[str, str], str] = {}
    unresolved = wanted
    if resolve_cache is not None:
        answer = resolve_cache(wanted)
        for etype, hint, eid in answer["resolved"]:
            resolved[(etype, hint)] = eid
        unresolved = answer["unresolved"]
    fresh = []
    for etype, hint in unresolved:
        eid = storage.lookup_or_create(etype, hint)
        resolved[(etype, hint)] = eid
        fresh.append((etype, hint, eid))
    if update_cache is not None and fresh:
        update_cache(fresh)
    mapping = [(idx, resolved[pair], pair[0])
               for idx, pairs in enumerate(per_row) for pair in pairs]
    return mapping, fresh


# ---------------------------------------------------------------------------
# Stored entities for tick and memory runs

TICK_DUE_AT = "2024-06-01T00:00:00+00:00"
TICK_NONE_AT = "2024-05-01T00:00:00+00:00"      # 31 days earlier: nothing is due
_T0 = 1717200000                                 # TICK_DUE_AT in epoch seconds
_H = 3600
CHUNK = 10_000

# (state, share) for entities that are not due, and the states with a rule.
_STATES = {
    "customer": [("active", 6), ("dormant", 3), ("archived", 1)],
    "order": [("placed", 15), ("paid", 15), ("shipped", 25), ("delivered", 35),
              ("cancelled", 10)],
    "shipment": [("in_transit", 40), ("delivered", 55), ("lost", 5)],
}
_DUE_STATES = {"customer": ("active", "dormant"), "order": ("placed", "paid"),
               "shipment": ("in_transit",)}


def _ts(secs: int, rnd: Callable[[], float], prof: Profile) -> str:
    """Stored timestamp text: whole seconds or milliseconds, UTC or an offset."""
    ms = secs * 1000 + (int(rnd() * 1000) if rnd() < prof.ms_timestamps else 0)
    return iso_text(ms, 0 if rnd() < prof.utc_timestamps else 120, 3 if ms % 1000 else 0,
                    zulu=rnd() < 0.5)


def _entity(i: int, rng: random.Random, due_every: int, prof: Profile) -> dict:
    rnd = rng.random                 # plain random() keeps a million of these quick
    r = rnd()
    customers, orders = prof.entity_mix
    etype = "customer" if r < customers else ("order" if r < orders else "shipment")
    due = due_every > 0 and i % due_every == due_every - 1
    if prof.entity_long_texts:
        first, last = _FIRST[i % len(_FIRST)], _LAST[i // 7 % len(_LAST)]
        email = f"{first}.{last}.{i}@{_DOMAINS[i % len(_DOMAINS)]}"
        name = f"{first.title()} {last.title()}-{_LAST[i // 3 % len(_LAST)].title()}"
    else:
        email, name = f"user{i}@example.com", f"User {i}"
    if etype == "customer":
        props = {"email": email, "name": name,
                 "tier": _TIERS[int(rnd() * 3)], "order_count": int(rnd() * 20),
                 "lifetime_value": round(rnd() * 3000, 2)}
    elif etype == "order":
        props = {"customer_email": f"user{i // 3}@example.com" if not prof.entity_long_texts
                 else email,
                 "total": round(5 + rnd() * 895, 2), "currency": _CURRENCIES[int(rnd() * 3)],
                 "item_count": 1 + int(rnd() * 7), "express": rnd() < 0.3}
    else:
        props = {"carrier": _CARRIERS[int(rnd() * 3)],
                 "order_id": f"o-{i:08d}" if not prof.entity_long_texts else f"ORD-EU-{i:010d}",
                 "attempts": int(rnd() * 3), "declared_value": round(5 + rnd() * 895, 2),
                 "signature_required": rnd() < 0.2}
    overshoot = _H + int(rnd() * (30 * 24 * _H - _H))
    if due:
        choices = _DUE_STATES[etype]
        state = choices[int(rnd() * len(choices))]
        if state == "active":
            last = _T0 - 90 * 24 * _H - overshoot
            entered = last - int(rnd() * 30 * 24 * _H)
            created = entered - int(rnd() * 100 * 24 * _H)
        elif state == "dormant":
            created = _T0 - 730 * 24 * _H - overshoot
            entered = _T0 - 24 * _H - int(rnd() * 59 * 24 * _H)
            last = entered - 90 * 24 * _H
        elif state == "placed":
            entered = created = last = _T0 - 48 * _H - overshoot
        elif state == "paid":
            entered = last = _T0 - 7 * 24 * _H - overshoot
            created = entered - 60 - int(rnd() * 47 * _H)
        else:                                   # in_transit
            last = entered = created = _T0 - 10 * 24 * _H - overshoot
        last_text = _ts(last, rnd, prof)
    else:
        state = _pick_state(etype, rnd())
        last = _T0 - 60 - int(rnd() * 20 * _H)
        entered = last - int(rnd() * 3 * _H)
        created = entered - (int(rnd() * 300 * 24 * _H) if state != "placed" else 0)
        last_text = _ts(last, rnd, prof) if rnd() > 0.01 else None
    return {"entity_id": f"{ID_PREFIX[etype]}{i:08d}", "entity_type": etype, "state": state,
            "properties": props, "last_event_time": last_text,
            "state_entered_time": _ts(entered, rnd, prof),
            "created_time": _ts(created, rnd, prof)}


_TIERS = ("standard", "silver", "gold")
_CURRENCIES = ("EUR", "USD", "GBP")
_CARRIERS = ("dhl", "ups", "gls")


def _pick_state(etype: str, r: float) -> str:
    states = _STATES[etype]
    total = sum(w for _, w in states)
    acc = 0.0
    for state, w in states:
        acc += w / total
        if r < acc:
            return state
    return states[-1][0]


def entity_chunks(n: int, seed: int | None = None, due_every: int = 10,
                  chunk: int = CHUNK, profile: str = "standard") -> Iterator[list[dict]]:
    """Stored entities 0..n-1 in lists of ``chunk``; every ``due_every``-th
    one (exactly 1/due_every of them) is due at TICK_DUE_AT, none is due at
    TICK_NONE_AT. Each chunk has its own seed, so a chunk can be rebuilt
    alone."""
    prof = PROFILES[profile]
    seed = prof.entity_seed if seed is None else seed
    for start in range(0, n, chunk):
        rng = random.Random(seed * 1_000_003 + start // chunk)
        yield [_entity(i, rng, due_every, prof) for i in range(start, min(n, start + chunk))]


def stored_entities(n: int, seed: int | None = None, due_every: int = 10,
                    profile: str = "standard") -> list[dict]:
    out: list[dict] = []
    for c in entity_chunks(n, seed, due_every, profile=profile):
        out.extend(c)
    return out


def due_entities(entities: Iterable[dict], due_every: int = 10) -> list[dict]:
    """The entities of ``stored_entities`` that are due at TICK_DUE_AT."""
    return [e for e in entities if int(e["entity_id"][4:]) % due_every == due_every - 1]


if __name__ == "__main__":
    import collections
    import json
    import sys

    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    for name in PROFILES:
        evs = raw_events(n, profile=name)
        assert evs == raw_events(n, profile=name), "raw_events is not deterministic"
        kinds = collections.Counter(e.get("type") if isinstance(e.get("type"), str) else "<bad>"
                                    for e in evs)
        size = sum(len(json.dumps(e, ensure_ascii=False).encode()) for e in evs) / len(evs)
        guests = sum(1 for e in evs if e.get("customer", {}).get("guest"))
        print(f"{name}: {len(evs)} raw events, {size:.0f} bytes of JSON on average, "
              f"{guests} guest orders")
        for k, c in sorted(kinds.items()):
            print(f"  {k:22s} {c}")
        print("example:", json.dumps(evs[len(evs) // 2], ensure_ascii=False)[:400])
        ents = stored_entities(1000, profile=name)
        assert ents == stored_entities(1000, profile=name)
        print(f"{len(ents)} stored entities, {len(due_entities(ents))} due at {TICK_DUE_AT}")
        print("example:", ents[3])
