"""The dashboard tests' data: a small shop (definitions, events with hostile values) filled into a
runtime database through ``tavelin.connect``, what it leaves behind, and the served dashboard."""

from __future__ import annotations

import socket
import threading
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

BASE = datetime(2024, 5, 1, 10, 0, tzinfo=timezone.utc)
TICK = BASE + timedelta(days=4)

# Text that would run as script or markup if a page let it through.
HOSTILE_NOTE = '<script>alert("note")</script>'
HOSTILE_ORDER = "<img src=x onerror=alert(1)>"
HOSTILE_NAME = '"><svg onload=alert(2)>'
HOSTILE_RAW_TIME = "<script>alert(3)</script>"
HOSTILE_TYPE = "<img src=y onerror=alert(4)>"
HOSTILE_OPEN = "<b>open</b>"
HOSTILE_CLOSED = 'x"><img src=a onerror=alert(5)>'

CUSTOMERS = [f"c{i}@shop.test" for i in range(5)]

DEFINITIONS: dict[str, Any] = {
    "entities": {
        "customer": {
            "starts": "active",
            "identity": {"email": {"normalize": "str::to_lowercase(str::trim(value))"}},
            "properties": {"email": {"type": "string"}, "orders": {"type": "integer", "default": 0}},
            "states": {"active": {"when": {"order_placed": {"effects": [
                "create", {"set": {"property": "email", "from": "event.email"}},
                {"increment": {"property": "orders"}}]}}}},
        },
        "order": {
            "starts": "placed",
            "identity": {"order_id": {"normalize": "str::to_uppercase(str::trim(value))"}},
            "properties": {"amount": {"type": "number", "default": 0.0}, "note": {"type": "string"},
                           "cancel_reason": {"type": "string"}},
            "relationships": [{"type": "placed_by", "target": "customer", "cardinality": "many_to_one"}],
            "states": {
                "placed": {
                    "when": {
                        "order_placed": {"effects": [
                            "create", {"set": {"property": "amount", "from": "event.amount"}},
                            {"set": {"property": "note", "from": "event.note"}},
                            {"relate": {"type": "placed_by", "target": "customer", "hints": {"customer": ["email"]}}}]},
                        "order_paid": {"effects": [{"transition": {"to": "paid"}}]},
                        "order_cancelled": {"effects": [
                            {"transition": {"to": "cancelled"}},
                            {"set": {"property": "cancel_reason", "from": "event.reason"}}]},
                    },
                    "after": [{"type": "state_duration", "threshold": "3d", "effects": [
                        {"transition": {"to": "cancelled"}},
                        {"set": {"property": "cancel_reason", "value": "unpaid"}}]}],
                },
                "paid": {"when": {"order_shipped": {"effects": [{"transition": {"to": "shipped"}}]}}},
                "shipped": None,
                "cancelled": None,
            },
        },
        "ticket": {
            "starts": HOSTILE_OPEN,
            "identity": {"ticket_id": {}},
            "states": {
                HOSTILE_OPEN: {"when": {
                    "ticket_opened": {"effects": ["create"]},
                    "ticket_closed": {"effects": [{"transition": {"to": HOSTILE_CLOSED}}]}}},
                HOSTILE_CLOSED: None,
            },
        },
    },
    "sources": {
        "shop": {
            "event_type": "type",
            "timestamp": "at",
            "events": {
                "order_placed": {"raw_type": "order.placed", "mappings": {
                    "order_id": {"from": "order", "type": "string"}, "email": {"from": "email", "type": "string"},
                    "amount": {"from": "total", "type": "number"}, "note": {"from": "note", "default": ""}},
                    "hints": {"order": ["order_id"], "customer": ["email"]}},
                "order_paid": {"raw_type": "order.paid", "mappings": {"order_id": {"from": "order"}},
                               "hints": {"order": ["order_id"]}},
                "order_shipped": {"raw_type": "order.shipped", "mappings": {"order_id": {"from": "order"}},
                                  "hints": {"order": ["order_id"]}},
                "order_cancelled": {"raw_type": "order.cancelled", "mappings": {
                    "order_id": {"from": "order"}, "reason": {"from": "reason", "default": "asked"}},
                    "hints": {"order": ["order_id"]}},
            },
        },
        "desk": {
            "event_type": "kind",
            "timestamp": "at",
            "events": {
                "ticket_opened": {"raw_type": "opened", "mappings": {"ticket_id": {"from": "id"}},
                                  "hints": {"ticket": ["ticket_id"]}},
                "ticket_closed": {"raw_type": "closed", "mappings": {"ticket_id": {"from": "id"}},
                                  "hints": {"ticket": ["ticket_id"]}},
            },
        },
    },
}

# What the data below leaves behind, for the assertions.
EXPECTED_COUNTS = {
    "customer": {"active": 5},
    "order": {"placed": 31, "paid": 12, "shipped": 8, "cancelled": 10},
    "ticket": {HOSTILE_OPEN: 0, HOSTILE_CLOSED: 1},
}
TIED_AT = BASE + timedelta(days=3, hours=12)   # orders 31-60 are all placed at this one instant


def _at(moment: datetime) -> str:
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def shop_events() -> list[dict[str, Any]]:
    """Orders O-001..O-060 and one hostile order: 1-20 paid (1-8 shipped; O-002 cancelled too late), 21-25
    cancelled by an event, 26-30 left placed until the tick cancels them, 31-60 and the hostile one
    still placed."""
    events: list[dict[str, Any]] = []
    for i in range(1, 61):
        placed = BASE + timedelta(minutes=i) if i <= 30 else TIED_AT
        events.append({"type": "order.placed", "at": _at(placed), "order": f"o-{i:03d}",
                       "email": CUSTOMERS[i % 5], "total": 10.0 + i})
        if i <= 20:
            events.append({"type": "order.paid", "at": _at(placed + timedelta(hours=1)), "order": f"O-{i:03d}"})
        if i <= 8:
            events.append({"type": "order.shipped", "at": _at(placed + timedelta(hours=5)), "order": f"O-{i:03d}"})
        if 21 <= i <= 25:
            events.append({"type": "order.cancelled", "at": _at(placed + timedelta(hours=2)),
                           "order": f"O-{i:03d}", "reason": "changed mind"})
    # Cancelled once shipped: routed to the order, but no handler of "shipped" takes it.
    events.append({"type": "order.cancelled", "at": _at(BASE + timedelta(days=1)), "order": "O-002",
                   "reason": "too late"})
    events.append({"type": "order.placed", "at": _at(TIED_AT + timedelta(hours=1)), "order": HOSTILE_ORDER,
                   "email": CUSTOMERS[0], "total": 1.0, "note": HOSTILE_NOTE})
    # Rejected: a time that is no time, and an event type the source does not define.
    events.append({"type": "order.placed", "at": HOSTILE_RAW_TIME, "order": "o-999", "email": HOSTILE_NAME})
    events.append({"type": HOSTILE_TYPE, "at": _at(BASE), "order": "o-998"})
    return events


def desk_events() -> list[dict[str, Any]]:
    return [{"kind": "opened", "at": _at(BASE), "id": "t-1"},
            {"kind": "closed", "at": _at(BASE + timedelta(hours=3)), "id": "t-1"}]


def fill(url: str) -> None:
    import tavelin

    with tavelin.connect(url) as runtime:
        runtime.install("v1", DEFINITIONS)
        runtime.ingest("shop", shop_events())
        runtime.ingest("desk", desk_events())
        runtime.tick(_at(TICK))


def fixed_clock() -> datetime:
    return TICK + timedelta(hours=2)


class Served:
    """A dashboard served by uvicorn in a thread, on a port the OS chose, on 127.0.0.1 only."""

    def __init__(self, url: str, clock: Any = fixed_clock) -> None:
        import uvicorn

        from tavelin.dashboard.app import create_app

        self.app = create_app(url, clock=clock)
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.bind(("127.0.0.1", 0))
        self.base = f"http://127.0.0.1:{self.socket.getsockname()[1]}"
        self.server = uvicorn.Server(uvicorn.Config(self.app, log_level="warning", lifespan="off"))
        self.thread = threading.Thread(target=self.server.run, kwargs={"sockets": [self.socket]}, daemon=True)
        self.thread.start()
        deadline = time.monotonic() + 15
        while not self.server.started:
            if time.monotonic() > deadline or not self.thread.is_alive():
                raise RuntimeError("the dashboard server did not start")
            time.sleep(0.02)

    def stop(self) -> None:
        self.server.should_exit = True
        self.thread.join(timeout=15)
        self.socket.close()
        self.app.state.database.close()


CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def start_browser() -> Any:
    """Headless Chromium driven through Debian's chromedriver."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1400,1000", "--hide-scrollbars", "--lang=en-US"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(30)
    return driver


def screenshot(driver: Any, folder: Path, name: str, width: int = 1400, bottom_of: str | None = None) -> Path:
    """A screenshot of the whole page (or down to the element ``bottom_of`` selects), written as
    ``folder/name.png``."""
    driver.set_window_size(width, 1000)
    chrome = int(driver.execute_script("return window.outerHeight - window.innerHeight"))
    if bottom_of:
        height = int(driver.execute_script(
            "const e = document.querySelector(arguments[0]);"
            " return Math.ceil(e.getBoundingClientRect().bottom + window.scrollY + 12)", bottom_of))
    else:
        height = int(driver.execute_script("return document.documentElement.offsetHeight"))
    driver.set_window_size(width, max(400, min(height, 8000)) + chrome)
    path = folder / f"{name}.png"
    driver.save_screenshot(str(path))
    driver.set_window_size(width, 1000)
    return path
