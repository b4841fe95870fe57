"""The shopflow example's flows on a small feed: restarts, crashes, re-deliveries
and definitions changes must all end in the state a clean run reaches."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

pytest.importorskip("tavelin._core")

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from examples.shopflow import sample  # noqa: E402
from examples.shopflow.app import Shopflow  # noqa: E402

DEFINITIONS = ROOT / "examples" / "shopflow" / "definitions"
BATCH = 37


def definitions(name: str) -> dict[str, Any]:
    document: dict[str, Any] = json.loads((DEFINITIONS / f"{name}.json").read_text(encoding="utf-8"))
    return document


@pytest.fixture(scope="module")
def feed(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("feed") / "events.jsonl"
    sample.write(path, seed=7, customers=40, orders=150)
    return path


def open_app(db: Path) -> Shopflow:
    return Shopflow(db, workers=2, batch_size=BATCH, progress=False)


def stored_state(app: Shopflow) -> dict[str, list[tuple[Any, ...]]]:
    """Everything a run leaves behind that does not depend on batch boundaries."""
    grouped = app.store.grouped

    def canonical(text: str | dict[str, Any]) -> str:
        return json.dumps(json.loads(text) if isinstance(text, str) else text, sort_keys=True)

    def body(value: str | dict[str, Any]) -> dict[str, Any]:
        row: dict[str, Any] = json.loads(value) if isinstance(value, str) else value
        return row

    return {
        "entities": sorted((r[0], r[1], r[2], canonical(r[3]), r[4], r[5], r[6]) for r in grouped(
            "SELECT entity_id, entity_type, state, properties, last_event_time, state_entered_time, created_time"
            " FROM entities")),
        "identities": sorted(grouped("SELECT entity_type, hint, entity_id FROM identities")),
        "relationships": sorted(grouped("SELECT * FROM relationships")),
        "ledger": sorted((r[0], r[1], r[2], r[3], canonical(json.dumps(body(r[4])["data"])),
                          canonical(json.dumps(body(r[4])["resolution_hints"]))) for r in grouped(
            "SELECT event_id, source, event_type, timestamp, body FROM ledger")),
        "rejects": sorted(grouped("SELECT source, reason FROM rejects")),
        "failures": sorted(grouped("SELECT entity_id, error FROM failures")),
    }


def fresh_run(db: Path, feed: Path, version: str) -> dict[str, list[tuple[Any, ...]]]:
    with open_app(db) as app:
        app.install(definitions(version), version)
        app.ingest(feed)
        return stored_state(app)


def assert_memory_matches_database(app: Shopflow) -> None:
    assert app.core.entity_count() == app.store.entity_count()
    identities = app.store.grouped("SELECT entity_type, hint, entity_id FROM identities")
    assert app.core.resolve_cache([(t, h) for t, h, _ in identities])["resolved"] == identities


@pytest.fixture(scope="module")
def reference(tmp_path_factory: pytest.TempPathFactory, feed: Path) -> dict[str, list[tuple[Any, ...]]]:
    """An uninterrupted run of the whole feed on shop_v1."""
    return fresh_run(tmp_path_factory.mktemp("reference") / "shop.db", feed, "shop_v1")


def test_reference_run_covers_the_interesting_cases(reference: dict[str, list[tuple[Any, ...]]]) -> None:
    states = {(e[1], e[2]) for e in reference["entities"]}
    assert {("customer", "active"), ("order", "delivered"), ("order", "cancelled"), ("order", "shipped")} <= states
    assert any("order.returned" in error for _, error in reference["rejects"])
    assert any('"cancel_reason": "unpaid"' in e[3] for e in reference["entities"])   # a time rule fired
    assert reference["relationships"] and not reference["failures"]


class _CrashingCore:
    """Delegates to the real core but fails one chosen call, as a crash would."""

    def __init__(self, core: Any, method: str, fail_on_call: int) -> None:
        self._core, self._method, self._left = core, method, fail_on_call

    def __getattr__(self, name: str) -> Any:
        attribute = getattr(self._core, name)
        if name != self._method:
            return attribute

        def wrapped(*args: Any) -> Any:
            self._left -= 1
            if self._left == 0:
                raise RuntimeError("simulated crash")
            return attribute(*args)
        return wrapped


@pytest.mark.parametrize("interruption", ["stop after 250 lines", "crash in interpret", "crash in update_cache"])
def test_interrupted_and_restarted_run_ends_like_an_uninterrupted_one(
        tmp_path: Path, feed: Path, reference: dict[str, list[tuple[Any, ...]]], interruption: str) -> None:
    db = tmp_path / "shop.db"
    with open_app(db) as app:
        app.install(definitions("shop_v1"), "shop_v1")
        if interruption.startswith("stop"):
            report = app.ingest(feed, limit=250)
            assert report.lines == 250
        else:
            method = interruption.split()[-1]
            app.core = _CrashingCore(app.core, method, fail_on_call=4)  # type: ignore[assignment]
            with pytest.raises(RuntimeError, match="simulated crash"):
                app.ingest(feed)
            # The failed batch rolled back and memory was brought back in line with it.
            assert app.store.count("ledger") > 0
            assert_memory_matches_database(app)

    with open_app(db) as app:                       # a new process
        assert app.restored_entities == app.store.entity_count() > 0
        resumed = app.ingest(feed)
        assert resumed.resumed_at > 0
        assert_memory_matches_database(app)
        assert stored_state(app) == reference


def test_a_feed_delivered_twice_is_stored_and_interpreted_once(tmp_path: Path, feed: Path) -> None:
    with open_app(tmp_path / "shop.db") as app:
        app.install(definitions("shop_v1"), "shop_v1")
        first = app.ingest(feed)
        before = stored_state(app)
        history = app.store.count("history")
        again = app.ingest(feed, from_start=True)
        assert first.duplicates > 0 and first.accepted == app.store.count("ledger")
        assert (again.accepted, again.snapshots, again.duplicates) == (0, 0, first.accepted + first.duplicates)
        assert stored_state(app) == before and app.store.count("history") == history


def _variant(base: str, change: str) -> dict[str, Any]:
    document = definitions(base)
    if change == "sources":
        mapping = document["sources"]["warehouse"]["events"]["shipment_dispatched"]["mappings"]
        mapping["carrier"] = {"compute": "str::to_uppercase(event.carrier)"}
    elif change == "entities":
        document["entities"]["customer"]["states"]["active"]["after"][0]["threshold"] = "20d"
    elif change == "identity":
        document["entities"]["order"]["identity"]["order_id"]["normalize"] = "str::to_lowercase(str::trim(value))"
    return document


@pytest.mark.parametrize(("before", "after", "changed"), [
    ("shop_v1", "entities", ["definition"]),
    ("shop_v1", "identity", ["definition", "identity"]),
    ("shop_v1", "shop_v2", ["source", "definition"]),
    ("shop_v2", "shop_v3", ["source", "definition", "identity"]),
])
def test_rebuild_after_a_definitions_change_equals_a_fresh_run(
        tmp_path: Path, feed: Path, before: str, after: str, changed: list[str]) -> None:
    target = definitions(after) if after.startswith("shop_") else _variant(before, after)
    with open_app(tmp_path / "fresh.db") as app:
        app.install(target, "target")
        app.ingest(feed)
        expected = stored_state(app)

    with open_app(tmp_path / "migrated.db") as app:
        app.install(definitions(before), before)
        app.ingest(feed)
        migration = app.install(target, "target")
        assert migration.changed == changed
        assert migration.replayed_events == app.store.count("ledger")
        assert migration.identity_reset == ("identity" in changed)
        assert stored_state(app) == expected
        assert_memory_matches_database(app)
    with open_app(tmp_path / "migrated.db") as app:
        assert stored_state(app) == expected
        assert_memory_matches_database(app)


def test_a_sources_only_change_renormalizes_the_ledger_and_keeps_the_entities(
        tmp_path: Path, feed: Path, reference: dict[str, list[tuple[Any, ...]]]) -> None:
    target = _variant("shop_v1", "sources")
    with open_app(tmp_path / "fresh.db") as app:
        app.install(target, "target")
        app.ingest(feed)
        fresh_ledger = stored_state(app)["ledger"]
    with open_app(tmp_path / "migrated.db") as app:
        app.install(definitions("shop_v1"), "shop_v1")
        app.ingest(feed)
        migration = app.install(target, "target")
        assert migration.changed == ["source"]
        assert migration.renormalized == app.store.count("ledger") and migration.replayed_events == 0
        state = stored_state(app)
        assert state["ledger"] == fresh_ledger != reference["ledger"]
        assert state["entities"] == reference["entities"]


def test_rebuild_with_unchanged_definitions_reproduces_ticked_state(tmp_path: Path, feed: Path) -> None:
    with open_app(tmp_path / "shop.db") as app:
        app.install(definitions("shop_v1"), "shop_v1")
        app.ingest(feed)
        assert app.tick("2024-08-01T00:00:00+02:00") > 0
        before = stored_state(app)
        events, _ = app.rebuild()
        assert events == app.store.count("ledger")
        assert stored_state(app) == before
        assert_memory_matches_database(app)


def test_a_faulty_definitions_document_changes_nothing(tmp_path: Path, feed: Path) -> None:
    with open_app(tmp_path / "shop.db") as app:
        app.install(definitions("shop_v1"), "shop_v1")
        app.ingest(feed, limit=100)
        before = stored_state(app)
        broken = definitions("shop_v2")
        broken["entities"]["order"]["states"]["placed"]["after"][0]["threshold"] = "3 days"
        with pytest.raises(RuntimeError, match="invalid duration"):
            app.install(broken, "broken")
        assert app.version == "shop_v1" and stored_state(app) == before
        assert_memory_matches_database(app)


def test_committed_sample_is_what_the_generator_writes(tmp_path: Path) -> None:
    committed = ROOT / "examples" / "data" / "shop_events.jsonl"
    sample.write(tmp_path / "again.jsonl")
    assert (tmp_path / "again.jsonl").read_bytes() == committed.read_bytes()


def test_demo_command_runs_end_to_end() -> None:
    done = subprocess.run([sys.executable, "-m", "examples.shopflow", "--no-progress", "demo"], cwd=ROOT,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    for expected in ("restored", "new events 0", "changed digests: source, definition, identity",
                     "cleared the identity cache", "returned"):
        assert expected in out
