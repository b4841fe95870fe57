"""The dashboard's routes through Starlette's test client: JSON data, keyset paging, errors, read-only."""

from __future__ import annotations

import hashlib
import json
from pathlib import Path
from typing import Any

import pytest
from dashboard.shopdata import EXPECTED_COUNTS, TICK, TIED_AT

from tavelin.dashboard.database import sqlite_path
from tavelin.dashboard.formatting import parse_instant


def walk(client: Any, path: str, **params: Any) -> tuple[list[list[Any]], list[dict[str, Any]]]:
    """Every page of a list, following the "after" cursors; the pages' rows and the last page's body."""
    pages, body = [], None
    after = None
    while True:
        body = client.get(path, params={**params, **({"after": after} if after else {})}).json()
        page = body["page"]
        pages.append(page["rows"])
        after = page["after"]
        if after is None:
            return pages, body
        assert len(pages) < 100


def test_overview_data(client: Any) -> None:
    data = client.get("/api/overview").json()
    assert data["version"] == "v1"
    counts = {t["entity_type"]: {s["state"]: s["count"] for s in t["states"]} for t in data["entity_types"]}
    assert counts == EXPECTED_COUNTS
    placed = next(s for t in data["entity_types"] if t["entity_type"] == "order" for s in t["states"]
                  if s["state"] == "placed")
    assert placed["oldest_since"] == TIED_AT.isoformat() and placed["start"]


LEDGER_FILTERS = [
    {},
    {"source": "shop"},
    {"event_type": "order_paid"},
    {"source": "desk", "event_type": "ticket_closed"},
    {"since": "2024-05-04", "until": "2024-05-04T23:00:00+00:00"},
]


@pytest.mark.parametrize("filters", LEDGER_FILTERS)
def test_ledger_pages_cover_every_row_once_in_order_both_ways(client: Any, filters: dict[str, str]) -> None:
    everything = client.get("/api/ledger", params={**filters, "limit": 500}).json()["page"]["rows"]
    pages, _ = walk(client, "/api/ledger", limit=7, **filters)
    rows = [r for page in pages for r in page]
    assert [r["sequence"] for r in rows] == [r["sequence"] for r in everything]
    keys = [(r["timestamp"], r["sequence"]) for r in rows]
    assert keys == sorted(keys, reverse=True) and len(set(keys)) == len(keys)
    for row in rows:
        if "source" in filters:
            assert row["source"] == filters["source"]
        if "event_type" in filters:
            assert row["event_type"] == filters["event_type"]
    # Walking back with the "before" cursors gives the same pages in reverse.
    if len(pages) > 1:
        body = client.get("/api/ledger", params={**filters, "limit": 7, "after": None}).json()
        cursor = None
        forward = []
        while True:
            forward.append(body["page"])
            if body["page"]["after"] is None:
                break
            cursor = body["page"]["after"]
            body = client.get("/api/ledger", params={**filters, "limit": 7, "after": cursor}).json()
        back = [forward[-1]["rows"]]
        before = forward[-1]["before"]
        while before:
            page = client.get("/api/ledger", params={**filters, "limit": 7, "before": before}).json()["page"]
            back.append(page["rows"])
            before = page["before"]
        assert back[::-1] == pages


def test_ledger_filters_select(client: Any) -> None:
    # 30 orders share one instant: their placed events are one tie the pages must split without loss.
    tied = client.get("/api/ledger", params={"since": TIED_AT.isoformat(), "until": "2024-05-04T22:00:01Z",
                                             "limit": 500}).json()["page"]["rows"]
    assert len(tied) == 30 and {r["timestamp"] for r in tied} == {TIED_AT.isoformat()}
    assert len(walk(client, "/api/ledger", event_type="order_paid", limit=6)[0]) == 4   # 20 events
    assert client.get("/api/rejects", params={"source": "desk"}).json()["page"]["rows"] == []
    rejects = client.get("/api/rejects", params={"event_type": "order_placed"}).json()["page"]["rows"]
    assert [r["field"] for r in rejects] == ["at"]


@pytest.mark.parametrize("params, order", [
    ({"type": "order"}, lambda r: (r["state"], r["entity_id"])),
    ({"type": "order", "state": "paid"}, lambda r: r["entity_id"]),
    ({}, lambda r: r["entity_id"]),
])
def test_entity_pages(client: Any, params: dict[str, str], order: Any) -> None:
    pages, _ = walk(client, "/api/entities", limit=9, **params)
    rows = [r for page in pages for r in page]
    assert all(len(page) == 9 for page in pages[:-1])
    assert rows == sorted(rows, key=order) and len({r["entity_id"] for r in rows}) == len(rows)
    expected = {"order": 61, "paid": 12}.get(params.get("state") or params.get("type", ""), 67)
    assert len(rows) == expected


def test_entity_history_and_causes(client: Any) -> None:
    [found] = client.get("/api/entities", params={"q": "o-027"}).json()["matches"]
    detail = client.get(f"/api/entities/{found['entity_id']}").json()
    steps = detail["history"]["rows"]
    assert [(s["cause"], s["state"]) for s in steps] == [("event", "placed"), ("time_rule", "cancelled")]
    assert steps[0]["event"]["event_type"] == "order_placed" and steps[0]["changes"]["created"]
    assert parse_instant(steps[1]["as_of"]) == TICK and steps[1]["rules"] == ["state_duration 3d"]
    assert {"name": "cancel_reason", "before": None, "after": "unpaid", "change": "changed"} in \
        steps[1]["changes"]["properties"]
    assert detail["entity"]["identities"] == [{"entity_type": "order", "hint": "O-027"}]
    assert detail["entity"]["relationships"][0]["relationship_type"] == "placed_by"

    other = client.get(f"/entities/{found['entity_id']}", params={"generation": 7})
    assert other.status_code == 200 and "No history in this generation" in other.text

    # Every event routed to an entity is listed, marked with whether it changed the entity.
    [late] = client.get("/api/entities", params={"q": "O-002"}).json()["matches"]
    routed = client.get(f"/api/entities/{late['entity_id']}").json()["entity"]["events"]
    assert routed["total"] == 4
    assert [(e["event_type"], e["changed_it"]) for e in routed["rows"]] == [
        ("order_cancelled", False), ("order_shipped", True), ("order_paid", True), ("order_placed", True)]

    # One step a page: the second page still knows what the step before it was.
    first = client.get(f"/api/entities/{found['entity_id']}", params={"limit": 1}).json()["history"]
    second = client.get(f"/api/entities/{found['entity_id']}",
                        params={"limit": 1, "after": first["after"]}).json()["history"]
    assert second["rows"][0]["changes"]["state"] == ["placed", "cancelled"] and second["after"] is None


@pytest.mark.parametrize("path, status, message", [
    ("/entities?after=not-a-cursor", 400, "cursor"),
    ("/entities?after=WyJhIiwiYiJd", 400, "does not fit"),         # a cursor of another list
    ("/entities?type=order&after=WzFd", 400, "does not fit"),      # [1]: wrong key types
    ("/ledger?limit=0", 400, "limit"),
    ("/ledger?limit=many", 400, "limit"),
    ("/rejects?since=yesterday", 400, "since"),
    ("/entities?state=placed", 400, "entity type"),
    ("/entities?type=order%00x", 400, "NUL"),
    ("/ledger?after=WyJhIiwxXQ&before=WyJhIiwxXQ", 400, "not both"),
    ("/entities/order-000000000000", 404, "order-000000000000"),
    ("/entities/a%2Fb%3Cc%3E", 404, "a/b<c>"),
    ("/entities/a%00b", 404, "No entity has that id"),
    ("/entities/x?generation=two", 400, "generation"),
    ("/entities/x?generation=99999999999999999999", 400, "generation"),
    ("/ledger?after=WyJ6IiwgOTk5OTk5OTk5OTk5OTk5OTk5OTk5XQ", 400, "does not fit"),   # ["z", 10**21 - 1]
    ("/no-such-page", 404, "No such page"),
])
def test_bad_requests(client: Any, path: str, status: int, message: str) -> None:
    page = client.get(path)
    assert page.status_code == status and page.headers["content-type"].startswith("text/html")
    assert message.replace("<", "&lt;").replace(">", "&gt;") in page.text
    api = client.get("/api" + path)
    if path != "/no-such-page":
        assert api.status_code == status and message in api.json()["error"]


def test_headers_methods_and_no_writes(client: Any, shop_db: str) -> None:
    files = [Path(sqlite_path(shop_db))]
    files += [p for p in (Path(f"{files[0]}-wal"),) if p.exists()]
    before = [hashlib.sha256(p.read_bytes()).hexdigest() for p in files]
    for path in ("/", "/entities", "/ledger", "/rejects", "/status", "/api/status"):
        response = client.get(path)
        assert response.status_code == 200
        assert "script-src" not in response.headers["content-security-policy"]
        assert "default-src 'none'" in response.headers["content-security-policy"]
        assert response.headers["x-frame-options"] == "DENY"
    for method in ("POST", "PUT", "DELETE", "PATCH"):
        assert client.request(method, "/entities").status_code == 405
    assert [hashlib.sha256(p.read_bytes()).hexdigest() for p in files] == before
    status = client.get("/api/status").json()
    assert status["counts"]["ledger"] == 97 and status["checkpoints"][0]["name"] == "applied"


def _listening(port: int) -> list[str]:
    """Local addresses listening on ``port`` (IPv4, from /proc/net/tcp)."""
    found = []
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        local, state = line.split()[1], line.split()[3]
        address, hex_port = local.split(":")
        if int(hex_port, 16) == port and state == "0A":
            found.append(".".join(str(b) for b in reversed(bytes.fromhex(address))))
    return found


def test_serve_command(shop_db: str, tmp_path: Path) -> None:
    import os
    import socket
    import subprocess
    import sys
    import time
    import urllib.request

    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    url = shop_db + "?password=s3cret"        # a SQLite URL takes no password; it must not show anyway
    process = subprocess.Popen([sys.executable, "-m", "tavelin", "serve", "--db", url, "--port", str(port)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        deadline = time.monotonic() + 30
        while not _listening(port):
            assert process.poll() is None, process.stderr.read() if process.stderr else ""
            assert time.monotonic() < deadline
            time.sleep(0.1)
        assert _listening(port) == ["127.0.0.1"]
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/status", timeout=10) as response:
            status = json.loads(response.read())
        assert status["counts"]["entities"] == 67 and "s3cret" not in json.dumps(status)
    finally:
        process.terminate()
        _, err = process.communicate(timeout=30)
    assert f"at http://127.0.0.1:{port}/" in err and "password=***" in err and "s3cret" not in err


@pytest.mark.parametrize("content, message", [
    (None, "holds no tavelin runtime tables"),                       # an empty SQLite database
    (b"not a database at all" * 100, "holds no tavelin runtime tables"),
])
def test_serve_refuses_what_is_no_runtime_database(tmp_path: Path, capsys: Any, content: bytes | None,
                                                     message: str) -> None:
    import sqlite3

    from tavelin.dashboard.command import serve

    path = tmp_path / "other.db"
    if content is None:
        sqlite3.connect(path).close()
        path.touch()
    else:
        path.write_bytes(content)
    assert serve(f"sqlite:///{path}", port=1) == 1
    assert message in capsys.readouterr().err


def test_odd_stored_values_still_render(shop_db: str, tmp_path: Path) -> None:
    """Rows that no runtime writes (text that is not JSON, nesting deeper than Python parses, lone
    surrogate escapes, times that are no times) still give pages, never a failure."""
    import shutil
    import sqlite3
    import warnings

    from tavelin.dashboard.app import create_app

    copy = tmp_path / "odd.db"
    shutil.copy(sqlite_path(shop_db), copy)
    with sqlite3.connect(copy) as db:
        [(entity_id,)] = db.execute("SELECT entity_id FROM identities WHERE hint = 'O-003'").fetchall()
        deep = "[" * 5000 + "]" * 5000
        db.execute("UPDATE entities SET properties = ?, state_entered_time = 'soon' WHERE entity_id = ?",
                   ('{"note": "\\ud800 \\udfff", "n": 1e999}', entity_id))
        db.execute("UPDATE history SET properties = 'not json', relationships = ? WHERE entity_id = ?",
                   (deep, entity_id))
        db.execute("UPDATE ledger SET body = ? WHERE sequence = (SELECT MIN(sequence) FROM ledger)", (deep,))
        db.execute("UPDATE ledger SET body = '{\"data\": {\"x\": \"\\udc80\"}}', timestamp = 'later'"
                   " WHERE sequence = (SELECT MAX(sequence) FROM ledger)")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from starlette.testclient import TestClient
    app = create_app(f"sqlite:///{copy}")
    with TestClient(app) as odd:
        for path in ("/", f"/entities/{entity_id}", f"/api/entities/{entity_id}", "/ledger", "/api/ledger",
                     "/ledger?limit=500", "/entities?type=order", "/status"):
            response = odd.get(path)
            assert response.status_code == 200, path
            if path.startswith("/api/"):
                json.loads(response.text, parse_constant=lambda name: pytest.fail(f"{name} in {path}"))
    app.state.database.close()


def test_list_queries_walk_an_index_in_order(shop_db: str) -> None:
    """Every list statement reads rows in index order, so a page stops after its rows: SQLite's plan
    never sorts (a sort would read every matching row first, on every page)."""
    from tavelin.dashboard import queries
    from tavelin.dashboard.database import ReadOnlyDatabase, Reader

    statements: list[tuple[str, tuple[Any, ...]]] = []

    class Recording(Reader):
        def all(self, sql: str, params: Any = ()) -> list[tuple[Any, ...]]:
            statements.append((sql, tuple(params)))
            return super().all(sql, params)

    database = ReadOnlyDatabase(shop_db)
    filters = {"source": None, "event_type": None, "since": None, "until": None, "limit": 5}
    with database.read() as plain:
        reader = Recording(plain._connection, plain.backend)
        [entity_id] = [r[0] for r in reader.all("SELECT entity_id FROM identities WHERE hint = 'O-003'")]
        statements.clear()
        for entity_type, state in ((None, None), ("order", None), ("order", "placed")):
            first = queries.entity_page(reader, entity_type, state, 5)
            queries.entity_page(reader, entity_type, state, 5, after=first.after)
            queries.entity_page(reader, entity_type, state, 5, before=first.after)
        for extra in ({}, {"source": "shop"}, {"event_type": "order_paid"},
                      {"since": "2024-05-02", "until": "2024-05-05"}):
            first = queries.ledger_page(reader, **{**filters, **extra})
            queries.ledger_page(reader, **{**filters, **extra, "after": first.after})
            queries.reject_page(reader, **{**filters, **extra})
        queries.entity_detail(reader, entity_id, limit=1)
        plans = {sql: [str(row[3]) for row in plain._connection.execute("EXPLAIN QUERY PLAN " + sql, params)]
                 for sql, params in statements}
    database.close()
    sorted_plans = {sql: plan for sql, plan in plans.items()
                    if any("TEMP B-TREE" in line for line in plan) and "LIMIT" in sql}
    assert len(plans) > 15 and not sorted_plans
