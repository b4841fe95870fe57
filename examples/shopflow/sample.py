"""Deterministic sample feed for shopflow.

Writes a JSON Lines file of raw events from two sources, a web shop and a
warehouse, in time order. Each line is an envelope
``{"source": NAME, "event": RAW}``. The feed contains what a real feed
contains: customers whose e-mail addresses are spelled differently from event
to event, guest checkouts, split payments, late payments, parcels that never
arrive, re-delivered events (exact copies and copies with extra noise fields),
order returns (which the first definitions version does not know yet) and a
handful of malformed events.

The same seed always produces the same bytes, so the committed sample can be
regenerated and compared.
"""

from __future__ import annotations

import json
import random
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

DEFAULT_SEED = 20240101
START = datetime(2024, 1, 1, tzinfo=timezone.utc)
DAYS = 180

FIRST = ["Ann", "Ben", "Chloe", "Dev", "Emma", "Farid", "Greta", "Hugo", "Ines", "Jonas",
         "Kira", "Luca", "Mia", "Noah", "Olga", "Pablo", "Quinn", "Rosa", "Sven", "Tara"]
LAST = ["Smith", "Berg", "Costa", "Dubois", "Evans", "Fischer", "Garcia", "Hansen", "Ito",
        "Jansen", "Kowalski", "Larsen", "Moreau", "Novak", "Olsen", "Petrov"]
DOMAINS = ["example.com", "mail.test", "post.example", "inbox.test"]
COUNTRIES = ["DE", "FR", "NL", "SE", "ES", "IT", "PL"]
CARRIERS = ["dhl", "ups", "gls", "postnord"]
METHODS = ["card", "paypal", "invoice"]
CHANNELS = ["web", "app", "marketplace"]
TIMEZONES = [timezone.utc, timezone(timedelta(hours=1)), timezone(timedelta(hours=2)),
             timezone(timedelta(hours=-5))]


@dataclass(order=True)
class _Line:
    at: datetime
    seq: int
    source: str = field(compare=False)
    event: dict[str, Any] = field(compare=False)


@dataclass
class _Customer:
    email: str
    name: str
    country: str | None
    signed_up: datetime | None


def _iso(moment: datetime, rng: random.Random) -> str:
    """An RFC 3339 text of the instant in one of several offsets."""
    local = moment.astimezone(rng.choice(TIMEZONES))
    text = local.isoformat(timespec="seconds")
    return text.replace("+00:00", "Z") if rng.random() < 0.5 else text


def _spelling(email: str, rng: random.Random) -> str:
    """The address as a customer might type it: case and blanks vary."""
    roll = rng.random()
    if roll < 0.15:
        return email.upper()
    if roll < 0.30:
        return "  " + email.title() + " "
    return email


def generate(seed: int = DEFAULT_SEED, customers: int = 260, orders: int = 820) -> list[dict[str, Any]]:
    """The envelopes of the sample feed, in time order."""
    rng = random.Random(seed)
    lines: list[_Line] = []

    def emit(at: datetime, source: str, event: dict[str, Any]) -> None:
        lines.append(_Line(at, len(lines), source, event))

    people: list[_Customer] = []
    for n in range(customers):
        first, last = rng.choice(FIRST), rng.choice(LAST)
        email = f"{first}.{last}{n}@{rng.choice(DOMAINS)}".lower()
        signed = rng.random() < 0.85
        at = START + timedelta(seconds=rng.randrange(0, 120 * 86400)) if signed else None
        people.append(_Customer(email, f"{first} {last}", rng.choice(COUNTRIES) if rng.random() < 0.9 else None, at))
        if at is not None:
            profile: dict[str, Any] = {"name": f"{first} {last}"}
            person = people[-1]
            if person.country is not None:
                profile["country"] = person.country
            emit(at, "webshop", {"type": "customer.signed_up", "at": _iso(at, rng),
                                 "email": _spelling(email, rng), "profile": profile})

    for n in range(orders):
        person = rng.choice(people)
        earliest = person.signed_up or START
        placed = earliest + timedelta(seconds=rng.randrange(3600, 50 * 86400))
        if placed > START + timedelta(days=DAYS):
            placed = START + timedelta(days=DAYS) - timedelta(seconds=rng.randrange(0, 86400))
        order_id = f"o-{10000 + n}"
        email = person.email
        if rng.random() < 0.12:
            local, domain = email.split("@")
            email = f"{local}+shop@{domain}"
        lines_: list[dict[str, Any]] = [{"sku": f"SKU-{rng.randrange(100, 140)}", "qty": rng.randrange(1, 4)}
                  for _ in range(rng.randrange(1, 5))]
        total = round(sum(line["qty"] for line in lines_) * rng.uniform(8, 60), 2)
        emit(placed, "webshop", {"type": "order.placed", "at": _iso(placed, rng),
                                 "email": _spelling(email, rng), "channel": rng.choice(CHANNELS),
                                 "order": {"id": order_id, "total": f"{total:.2f}", "currency": "EUR"},
                                 "lines": lines_})
        fate = rng.random()
        if fate < 0.06:
            continue  # never paid: the order times out
        if fate < 0.10:
            cancelled = placed + timedelta(seconds=rng.randrange(600, 86400))
            emit(cancelled, "webshop", {"type": "order.cancelled", "at": _iso(cancelled, rng),
                                        "order_id": order_id,
                                        **({"reason": "changed_mind"} if rng.random() < 0.5 else {})})
            continue
        late = fate < 0.13
        paid = placed + timedelta(seconds=rng.randrange(4 * 86400, 6 * 86400) if late else rng.randrange(60, 2 * 86400))
        parts = [total] if rng.random() < 0.8 or total < 20 else [round(total / 2, 2), round(total - round(total / 2, 2), 2)]
        for i, amount in enumerate(parts):
            at = paid + timedelta(hours=6 * i)
            ref = order_id.upper() if rng.random() < 0.3 else order_id
            emit(at, "webshop", {"type": "payment.captured", "at": _iso(at, rng), "order_id": ref,
                                 "amount": amount, "payer_email": _spelling(email, rng),
                                 "method": rng.choice(METHODS)})
            paid = at
        if late:
            continue
        dispatched = paid + timedelta(seconds=rng.randrange(3600, 3 * 86400))
        tracking = f"TRK{rng.randrange(10**8, 10**9)}"
        carrier = rng.choice(CARRIERS)
        emit(dispatched, "warehouse", {"kind": "DISPATCHED", "ts": int(dispatched.timestamp()),
                                       "ref": order_id, "carrier": carrier, "tracking_no": tracking})
        if rng.random() < 0.05:
            continue  # lost in transit
        delivered = dispatched + timedelta(seconds=rng.randrange(86400, 6 * 86400))
        emit(delivered, "warehouse", {"kind": "DELIVERED", "ts": int(delivered.timestamp()),
                                      "ref": order_id, "tracking_no": tracking})
        if rng.random() < 0.05:
            returned = delivered + timedelta(seconds=rng.randrange(86400, 10 * 86400))
            emit(returned, "webshop", {"type": "order.returned", "at": _iso(returned, rng),
                                       "order_id": order_id, "reason": rng.choice(["damaged", "size", "other"])})

    # Re-deliveries: exact copies, and copies that carry an extra field the
    # definitions do not map (so they keep their event identifier).
    originals = list(lines)
    for _ in range(70):
        original = rng.choice(originals)
        later = original.at + timedelta(seconds=rng.randrange(1, 3 * 86400))
        copy = json.loads(json.dumps(original.event))
        if rng.random() < 0.5:
            copy["delivery_attempt"] = 2
        emit(later, original.source, copy)

    # Malformed events a feed delivers now and then.
    for n in range(12):
        at = START + timedelta(seconds=rng.randrange(0, DAYS * 86400))
        kind = n % 4
        if kind == 0:
            emit(at, "webshop", {"type": "cart.viewed", "at": _iso(at, rng), "email": "someone@example.com"})
        elif kind == 1:
            emit(at, "webshop", {"type": "order.placed", "at": "yesterday", "email": "x@example.com",
                                 "order": {"id": f"o-bad-{n}", "total": "10.00"}, "lines": []})
        elif kind == 2:
            emit(at, "warehouse", {"kind": "DISPATCHED", "ts": "soon", "ref": "o-10001", "carrier": "dhl"})
        else:
            emit(at, "webshop", {"type": "order.placed", "at": _iso(at, rng), "email": "y@example.com",
                                 "order": {"id": f"o-bad-{n}", "total": "ten euros"}, "lines": []})

    lines.sort()
    return [{"source": line.source, "event": line.event} for line in lines]


def write(path: Path, seed: int = DEFAULT_SEED, customers: int = 260, orders: int = 820) -> int:
    """Write the feed to ``path``; returns the number of lines."""
    envelopes = generate(seed, customers, orders)
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("w", encoding="utf-8", newline="\n") as out:
        for envelope in envelopes:
            out.write(json.dumps(envelope, separators=(",", ":")) + "\n")
    return len(envelopes)
