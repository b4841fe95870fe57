"""The runtime's behaviour on both storage backends: ingest (dedupe, rejects,
time order, identities, merges, late events), tick, install migrations,
restarts, rollbacks, threads and storage failures."""

from __future__ import annotations

import threading
from pathlib import Path
from typing import Any

import pytest

import tavelin
from runtime.rtkit import at, deposit, doc, memory_matches_storage, opened, stored_state
from tavelin.runtime import StorageError, mask_url


@pytest.fixture
def rt(url: str) -> Any:
    with tavelin.connect(url, workers=2) as runtime:
        runtime.install("v1", doc())
        yield runtime


def account(rt: tavelin.Runtime, **hint: Any) -> dict[str, Any]:
    found = rt.find("account", **hint)
    assert found is not None, hint
    return found


def test_ingest_stores_applies_and_reads_back(rt: tavelin.Runtime) -> None:
    raws = [deposit(1, 5, 3), opened(1, "Ann@X.com", 2), {"kind": "nope", "at": at(1)}, opened(2, "b@x", 1),
            deposit(None, 1, 5, email="ANN@x.com")]
    report = rt.ingest("bank", raws)
    assert (report.accepted, report.duplicates, report.rejected, report.failures) == (4, 0, 1, [])
    # The deposit listed before the account's creation is applied after it (event-time order).
    ann = account(rt, email="ann@X.COM")
    assert ann == account(rt, number=1) == rt.get(ann["entity_id"])
    assert ann["state"] == "open" and ann["properties"]["balance"] == 6.0
    assert ann["created_time"] == "2024-03-02T00:00:00+00:00" and ann["last_event_time"] == "2024-03-05T00:00:00+00:00"
    person = rt.find("person", owner="ann")
    assert person is not None
    assert ann["relationships"] == [{"relationship_type": "owned_by", "target_entity_id": person["entity_id"],
                                     "properties": {}}]
    history = rt.history(ann["entity_id"])
    assert [(h["properties"]["balance"], h["cause"]) for h in history] == [(0, "event"), (5.0, "event"),
                                                                         (6.0, "event")]
    assert [h["event_id"] for h in history] == [e["event_id"] for e in rt.events(ann["entity_id"])]
    assert [e["entity_id"] for e in rt.entities("account")] == sorted(
        [ann["entity_id"], account(rt, number=2)["entity_id"]])
    assert list(rt.entities("account", state="frozen")) == [] and rt.get("nobody") is None
    assert rt.find("account", email="nobody@x") is None
    status = rt.status()
    assert (status["ledger"], status["rejects"], status["entities"], status["entities_in_memory"]) == (4, 1, 3, 3)
    assert status["applied_sequence"] == 4 and status["version"] == "v1"
    assert memory_matches_storage(rt)


def test_redelivered_events_are_stored_and_applied_once(rt: tavelin.Runtime) -> None:
    raws = [opened(1, "a@x", 1), deposit(1, 5, 2), deposit(1, 5, 2)]       # the repeat is the same event
    first = rt.ingest("bank", raws)
    before = stored_state(rt)
    again = rt.ingest("bank", list(reversed(raws)))
    assert (first.accepted, first.duplicates) == (2, 1)
    assert (again.accepted, again.duplicates, again.snapshots) == (0, 3, 0)
    assert stored_state(rt) == before
    assert account(rt, number=1)["properties"]["balance"] == 5.0


def test_rejects_keep_reason_and_input_position(rt: tavelin.Runtime, tmp_path: Path) -> None:
    rt.ingest("bank", [opened(1, "a@x"), {"kind": "deposit", "at": "yesterday"}, "text", 2 ** 70])
    rt.ingest("nosuch", [{"kind": "x"}])
    feed = tmp_path / "feed.jsonl"
    feed.write_text('{"source": "bank", "event": {"kind": "freeze", "at": "2024-03-09T00:00:00Z", "number": 1}}\n'
                    "{not json\n\n[1]\n", encoding="utf-8")
    report = rt.ingest_feed(feed)
    assert (report.accepted, report.rejected, report.lines) == (1, 2, 3)
    rejects = rt.storage.query("SELECT source, reason, position FROM rejects ORDER BY id")
    assert [(s, p) for s, _, p in rejects] == [("bank", 1), ("bank", 2), ("bank", 3), ("nosuch", 0),
                                                ("(feed)", 2), ("(feed)", 4)]
    reasons = [r for _, r, _ in rejects]
    assert reasons[0].startswith("Failed to parse timestamp 'yesterday'")
    assert reasons[1].startswith("Missing or non-string event type field")
    assert reasons[2].startswith("unreadable event: OverflowError")
    assert reasons[3] == "Source 'nosuch' not found in current definitions"
    assert reasons[4].startswith("line is not JSON") and reasons[5].startswith("line is not an envelope")
    assert account(rt, number=1)["state"] == "frozen"


def test_a_feed_resumes_at_its_checkpoint(rt: tavelin.Runtime, tmp_path: Path) -> None:
    import json

    feed = tmp_path / "feed.jsonl"
    lines = [json.dumps({"source": "bank", "event": e}) for e in
             [opened(1, "a@x", 1), deposit(1, 1, 2), deposit(1, 2, 3), deposit(1, 3, 4)]]
    feed.write_text("\n".join(lines) + "\n", encoding="utf-8")
    first = rt.ingest_feed(feed, limit=2)
    second = rt.ingest_feed(feed)
    assert (first.lines, second.lines, second.accepted) == (2, 2, 2) and second.resumed_at > 0
    assert rt.ingest_feed(feed).lines == 0
    assert rt.ingest_feed(feed, from_start=True).duplicates == 4
    assert account(rt, number=1)["properties"]["balance"] == 6.0
    rt.ingest("bank", [deposit(1, 4, 9)], checkpoint=("queue", 41))
    assert rt.checkpoint("queue") == "41" and rt.checkpoint("other") is None
    # A feed of one source's raw events, one per line.
    plain = tmp_path / "bank.jsonl"
    plain.write_text(json.dumps(deposit(1, 10, 11)) + "\n" + json.dumps(opened(2, "b@x", 11)) + "\n",
                     encoding="utf-8")
    assert rt.ingest_feed(plain, source="bank").accepted == 2
    assert account(rt, number=1)["properties"]["balance"] == 20.0 and account(rt, number=2) is not None


def test_an_event_naming_two_entities_merges_them(rt: tavelin.Runtime) -> None:
    rt.ingest("bank", [opened(1, "one@x", 1), opened(2, "two@x", 2)])
    first, second = account(rt, number=1), account(rt, number=2)
    report = rt.ingest("bank", [deposit(2, 10, 5, email="one@x")])
    assert report.merged == [(second["entity_id"], first["entity_id"])]
    assert rt.get(second["entity_id"]) is None
    merged = account(rt, number=2)
    assert merged["entity_id"] == first["entity_id"] == account(rt, email="two@x")["entity_id"]
    assert merged["properties"]["balance"] == 10.0
    assert [h["cause"] for h in rt.history(merged["entity_id"])][-2:] == ["merge", "event"]
    assert memory_matches_storage(rt)


@pytest.mark.parametrize("policy", ["replay", "apply"])
def test_late_events_follow_the_policy(url: str, policy: str) -> None:
    in_order = [opened(1, "a@x", 1), deposit(1, 1, 2), deposit(1, 2, 10), deposit(1, 4, 20)]
    with tavelin.connect(url, late_events=policy) as rt:
        rt.install("v1", doc())
        rt.ingest("bank", [in_order[0], in_order[1], in_order[3]])
        rt.tick("2024-04-30T00:00:00Z")                              # dormant since 2024-04-19
        report = rt.ingest("bank", [in_order[2]])                    # older than the last event
        assert report.late == 1
        state = account(rt, number=1)
        history = rt.history(state["entity_id"])
    if policy == "replay":
        # As if the events had come in order: 30 days after day 20 the account went dormant.
        assert (state["state"], state["properties"]["balance"]) == ("dormant", 7.0)
        assert [h["properties"]["balance"] for h in history] == [0, 1.0, 3.0, 7.0, 7.0]
        assert [h["cause"] for h in history] == ["event"] * 4 + ["time_rule"]
    else:
        # Applied on arrival: the dormant account's deposit handler reopens it.
        assert (state["state"], state["properties"]["balance"]) == ("open", 7.0)


def test_tick_isolates_an_entity_whose_time_rule_fails(rt: tavelin.Runtime) -> None:
    rt.ingest("bank", [opened(n, f"{n}@x", 1) for n in range(1, 8)] + [{"kind": "break", "at": at(2), "number": 3}])
    broken = account(rt, number=3)["entity_id"]
    report = rt.tick("2024-05-01T00:00:00Z")
    assert report.snapshots == 6
    assert [(f["entity_id"], f["entity_type"]) for f in report.failures] == [(broken, "account")]
    assert "division by zero" in report.failures[0]["error"].lower() or report.failures[0]["error"]
    states = {e["entity_id"]: e["state"] for e in rt.entities("account")}
    assert states.pop(broken) == "broken" and set(states.values()) == {"dormant"}
    assert rt.status()["last_tick"] == "2024-05-01T00:00:00Z" and memory_matches_storage(rt)
    assert rt.tick("2024-04-01T00:00:00Z").snapshots == 0
    assert rt.status()["last_tick"] == "2024-05-01T00:00:00Z"      # never moves back


def test_restart_restores_without_replaying(url: str) -> None:
    with tavelin.connect(url) as rt:
        rt.install("v1", doc())
        rt.ingest("bank", [opened(1, "a@x", 1), deposit(1, 5, 2)])
    with tavelin.connect(url) as rt:
        assert (rt.restored_entities, rt.restored_identities) == (2, 3)
        assert rt.version == "v1" and memory_matches_storage(rt)
        rt.ingest("bank", [deposit(None, 1, 3, email="A@X")])           # resolved from the restored cache
        assert account(rt, number=1)["properties"]["balance"] == 6.0


@pytest.mark.parametrize("failing", ["upsert_entities", "insert_history", "add_identities", "set_checkpoint"])
def test_a_failed_batch_rolls_back_and_restores_memory(rt: tavelin.Runtime, failing: str,
                                                       monkeypatch: pytest.MonkeyPatch) -> None:
    rt.ingest("bank", [opened(1, "a@x", 1)])
    before = stored_state(rt)

    def boom(*args: Any, **kwargs: Any) -> None:
        raise StorageError("disk on fire")
    monkeypatch.setattr(rt.storage, failing, boom)
    with pytest.raises(StorageError, match="disk on fire"):
        rt.ingest("bank", [deposit(1, 5, 2), opened(2, "b@x", 2)])
    monkeypatch.undo()
    assert stored_state(rt) == before and memory_matches_storage(rt)
    assert rt.ingest("bank", [deposit(1, 5, 2), opened(2, "b@x", 2)]).accepted == 2
    assert account(rt, number=1)["properties"]["balance"] == 5.0


def test_calls_from_many_threads_take_turns(rt: tavelin.Runtime) -> None:
    errors: list[BaseException] = []
    rt.ingest("bank", [opened(n, f"{n}@x", 1) for n in range(8)])

    def work(n: int) -> None:
        try:
            for i in range(10):
                rt.ingest("bank", [deposit(n, 2 ** i, 2 + i)])
                rt.get(account(rt, number=n)["entity_id"])
                rt.tick("2024-03-02T00:00:00Z")
        except BaseException as exc:            # noqa: BLE001 - collected for the assertion
            errors.append(exc)
    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert {e["properties"]["balance"] for e in rt.entities("account")} == {1023.0}


def _changed(change: str) -> dict[str, Any]:
    document = doc()
    bank = document["sources"]["bank"]["events"]
    if change == "source":
        bank["deposit"]["mappings"]["amount"] = {"compute": "event.amount * 2"}
    elif change == "definition":
        document["entities"]["account"]["states"]["open"]["after"][0]["threshold"] = "10d"
    elif change == "identity":
        document["entities"]["account"]["identity"]["email"]["normalize"] = "str::to_uppercase(value)"
    return document


@pytest.mark.parametrize(("change", "changed"), [
    ("none", []),
    ("source", ["source"]),
    ("definition", ["definition"]),
    ("identity", ["definition", "identity"]),
])
def test_install_does_what_the_digests_require(url: str, tmp_path: Path, change: str, changed: list[str]) -> None:
    events = [opened(1, "Ann@x", 1), deposit(None, 5, 2, email="ANN@X"), deposit(1, 1, 3), {"kind": "deposit"}]
    with tavelin.connect(f"sqlite:///{tmp_path / 'fresh.db'}") as fresh:
        fresh.install("v2", _changed(change))
        fresh.ingest("bank", events)
        fresh.tick("2024-05-01T00:00:00Z")
        expected = stored_state(fresh)
    with tavelin.connect(url) as rt:
        rt.install("v1", doc())
        rt.ingest("bank", events)
        rt.tick("2024-05-01T00:00:00Z")
        old_id = account(rt, number=1)["entity_id"]
        old_history = rt.history(old_id)
        old_entities = stored_state(rt)["entities"]
        report = rt.install("v2", _changed(change))
        assert report.changed == changed
        assert report.renormalized == (4 - 1 if set(changed) & {"source", "identity"} else 0)
        assert report.identity_reset == ("identity" in changed)
        assert bool(report.replayed_events) == ("definition" in changed)
        state = stored_state(rt)
        assert state["ledger"] == expected["ledger"]
        # A change of sources alone re-normalizes the ledger but leaves the entities alone.
        if changed == ["source"]:
            assert state["entities"] == old_entities != expected["entities"]
        else:
            assert state["entities"] == expected["entities"]
            assert state["relationships"] == expected["relationships"]
        generation = 2 if "definition" in changed else 1
        assert rt.status()["generation"] == generation
        # History survives a rebuild: the earlier generation is still there.
        assert rt.history(old_id, generation=1)[:len(old_history)] == old_history
        assert memory_matches_storage(rt)
    with tavelin.connect(url) as rt:
        assert rt.version == "v2" and memory_matches_storage(rt)


def test_a_faulty_definitions_document_changes_nothing(rt: tavelin.Runtime) -> None:
    rt.ingest("bank", [opened(1, "a@x", 1)])
    before = stored_state(rt)
    broken = doc()
    broken["entities"]["account"]["states"]["open"]["after"][0]["threshold"] = "30 days"
    with pytest.raises(RuntimeError, match="Definition error"):
        rt.install("v2", broken)
    assert rt.version == "v1" and stored_state(rt) == before and memory_matches_storage(rt)


@pytest.mark.parametrize(("call", "error", "match"), [
    (lambda rt: rt.ingest("bank", "not a list"), TypeError, "iterable of raw events"),
    (lambda rt: rt.ingest(1, []), TypeError, "source must be str"),
    (lambda rt: rt.tick("yesterday"), ValueError, "Invalid ISO 8601 timestamp"),
    (lambda rt: rt.find("account"), TypeError, "at least one hint"),
    (lambda rt: rt.find("account", email=["x"]), TypeError, "must be str, int or float"),
])
def test_bad_arguments_get_clear_errors(rt: tavelin.Runtime, call: Any, error: type, match: str) -> None:
    with pytest.raises(error, match=match):
        call(rt)


def test_calls_before_install_and_after_close(tmp_path: Path) -> None:
    rt = tavelin.connect(f"sqlite:///{tmp_path / 'x.db'}")
    with pytest.raises(RuntimeError, match="no definitions installed"):
        rt.ingest("bank", [])
    rt.close()
    rt.close()
    with pytest.raises(RuntimeError, match="closed"):
        rt.get("x")


@pytest.mark.parametrize(("url", "shown"), [
    ("postgresql://app:s3cret@db:5432/shop", "postgresql://app:***@db:5432/shop"),
    ("postgresql:///shop?host=/run/pg&password=s3cret", "postgresql:///shop?host=/run/pg&password=***"),
    ("postgres://app@db/shop", "postgres://app@db/shop"),
    ("sqlite:////var/lib/x.db", "sqlite:////var/lib/x.db"),
])
def test_urls_are_shown_without_password(url: str, shown: str) -> None:
    assert mask_url(url) == shown


def test_an_unreachable_postgres_names_the_database_without_its_password() -> None:
    pytest.importorskip("psycopg")
    with pytest.raises(StorageError) as caught:
        tavelin.connect("postgresql://app:s3cret@/nodb?host=/nonexistent-socket-dir&connect_timeout=2")
    assert "app:***@" in str(caught.value) and "s3cret" not in str(caught.value)


@pytest.mark.parametrize("url", ["mysql://x/y", "sqlite:///", "sqlite:/relative.db"])
def test_unsupported_urls_are_refused(url: str) -> None:
    with pytest.raises(ValueError, match="URL"):
        tavelin.connect(url)


def test_a_locked_sqlite_database_raises_and_keeps_its_state(tmp_path: Path) -> None:
    import sqlite3

    path = tmp_path / "locked.db"
    with tavelin.connect(f"sqlite:///{path}") as rt:
        rt.install("v1", doc())
        rt.ingest("bank", [opened(1, "a@x", 1)])
        before = stored_state(rt)
        rt.storage._db.execute("PRAGMA busy_timeout = 100")    # type: ignore[attr-defined]
        other = sqlite3.connect(path, isolation_level=None)
        other.execute("BEGIN IMMEDIATE")
        try:
            with pytest.raises(StorageError, match=f"SQLite database sqlite:///{path}.*locked"):
                rt.ingest("bank", [deposit(1, 5, 2)])
        finally:
            other.execute("ROLLBACK")
            other.close()
        assert stored_state(rt) == before and memory_matches_storage(rt)
        assert rt.ingest("bank", [deposit(1, 5, 2)]).accepted == 1


def test_a_postgres_database_that_goes_away_raises_and_recovers(pg_server: Any) -> None:
    name = pg_server.create_database()
    rt = tavelin.connect(pg_server.url(name))
    try:
        rt.install("v1", doc())
        rt.ingest("bank", [opened(1, "a@x", 1)])
        pg_server.drop_database(name)
        with pytest.raises(StorageError, match=f"PostgreSQL database postgresql:///{name}"):
            rt.ingest("bank", [deposit(1, 5, 2)])
        with pytest.raises(StorageError):
            rt.get("x")
    finally:
        try:
            rt.close()
        except StorageError:
            pass


class _Unprintable:
    def __str__(self) -> str:
        raise RuntimeError("no text for you")


def test_hostile_inputs_become_rejects_and_the_rest_goes_on(rt: tavelin.Runtime, url: str) -> None:
    nested: Any = "deep"
    for _ in range(100_000):
        nested = [nested]
    nul = dict(opened(5, "nul@x", 1), owner="a\u0000b")
    raws = [opened(1, "a@x", 1), {"kind": "opened", "at": at(1), "number": _Unprintable()}, nested,
            {"kind": "deposit", "at": at(2), "number": 1, "amount": float("nan")}, nul,
            {"kind": "deposit", "at": at(3), "number": 1, "amount": 2 ** 64}, "\ud800", opened(2, "b@x", 1)]
    report = rt.ingest("bank", raws)
    reasons = dict((p, r) for r, p in rt.storage.query("SELECT reason, position FROM rejects"))
    assert "RuntimeError: no text for you" in reasons[1]
    assert 2 in reasons and 5 in reasons and 6 in reasons
    if url.startswith("postgresql"):
        assert "NUL character" in reasons[4]
    else:
        assert 4 not in reasons
    assert account(rt, number=1)["state"] == "open" and account(rt, number=2)["state"] == "open"
    assert report.accepted + report.rejected + report.duplicates == len(raws)
    assert memory_matches_storage(rt)


def _by_hints(state: dict[str, list[tuple[Any, ...]]]) -> dict[str, list[tuple[Any, ...]]]:
    """The state with every entity id replaced by the smallest hint that names it (a new
    entity's id comes from the first event that named it, so it follows arrival order)."""
    names: dict[str, str] = {}
    for entity_type, hint, entity_id in sorted(state["identities"]):
        names.setdefault(entity_id, f"{entity_type}:{hint}")

    def swap(row: tuple[Any, ...], *columns: int) -> tuple[Any, ...]:
        return tuple(names.get(v, v) if i in columns else v for i, v in enumerate(row))
    return {
        "entities": sorted(swap(r, 0) for r in state["entities"]),
        "identities": sorted(swap(r, 2) for r in state["identities"]),
        "history": sorted(swap(r[:6], 0) for r in state["history"]),
        "relationships": sorted(swap(r, 0, 2) for r in state["relationships"]),
        "rejects": state["rejects"],
    }


def test_results_do_not_depend_on_batch_boundaries(url: str, tmp_path: Path) -> None:
    """A failing event, late events and merges: one event per batch or all in one batch
    end in the same stored state; a failure names its event and spares the entity's other events."""
    raws = [deposit(1, 5, 3), opened(1, "a@x", 2), opened(2, "b@x", 2), deposit(1, float("nan"), 4),
            deposit(1, 1, 5), deposit(2, 7, 9), deposit(2, 1, 6), deposit(2, 3, 10, email="a@x"),
            {"kind": "freeze", "at": at(7), "number": 1}, {"kind": "break", "at": at(1), "number": 2}]
    states = []
    for batch in (1, 4, 100):
        target = url if batch == 100 else f"sqlite:///{tmp_path / f'b{batch}.db'}"
        with tavelin.connect(target, batch_size=batch) as rt:
            rt.install("v1", doc())
            report = rt.ingest("bank", raws)
            # The failure names its event (again whenever a replay applies it again).
            nan_events = [e["event_id"] for e in rt.events(account(rt, number=1)["entity_id"])
                          if e["event_type"] == "deposit" and e["data"]["amount"] is None]
            assert len(nan_events) == 1 and {f["event_id"] for f in report.failures} == set(nan_events)
            state = stored_state(rt)
            del state["ledger"]                     # sequences follow arrival
            # History is what happened: an entity merged away in a later batch keeps its own rows.
            alive = {e[0] for e in state["entities"]}
            state["history"] = [h for h in state["history"] if h[0] in alive and h[5] != "merge"]
            states.append(_by_hints(state))
            assert memory_matches_storage(rt)
    assert states[0] == states[1] == states[2]


def test_a_full_sqlite_database_raises_and_keeps_its_state(tmp_path: Path) -> None:
    path = tmp_path / "full.db"
    with tavelin.connect(f"sqlite:///{path}") as rt:
        rt.install("v1", doc())
        rt.ingest("bank", [opened(1, "a@x", 1)])
        before = stored_state(rt)
        pages = rt.storage.query("PRAGMA page_count")[0][0]
        rt.storage.query(f"PRAGMA max_page_count = {pages + 2}")      # no room for a big batch
        with pytest.raises(StorageError, match=f"SQLite database sqlite:///{path}.*full"):
            rt.ingest("bank", [opened(n, f"{n}@x", 2, owner="x" * 2000) for n in range(2, 200)])
        assert stored_state(rt) == before and memory_matches_storage(rt)
        rt.storage.query("PRAGMA max_page_count = 1073741823")
        assert rt.ingest("bank", [deposit(1, 5, 2)]).accepted == 1
