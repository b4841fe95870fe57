"""The command line's database commands, end to end on a SQLite file: install,
ingest with progress, tick, get, find, history, status, export; refusals and
a masked password."""

from __future__ import annotations

import copy
import io
import json
import os
import sys
from contextlib import redirect_stderr, redirect_stdout
from pathlib import Path
from typing import Any

import pytest

pytest.importorskip("tavelin._core")

from tavelin.cli import main  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
DEFINITIONS = ROOT / "examples" / "shopflow" / "definitions"
FEED = [
    {"source": "webshop", "event": {"type": "order.placed", "at": "2024-05-02T10:00:00Z", "email": "Ann@Example.com",
                                    "order": {"id": "o-1", "total": "59.90"}, "lines": [{"sku": "SKU-1"}]}},
    {"source": "webshop", "event": {"type": "order.placed", "at": "2024-05-02T11:00:00Z", "email": "bo@example.com",
                                    "order": {"id": "o-2", "total": "10.00"}, "lines": []}},
    {"source": "webshop", "event": {"type": "payment.captured", "at": "2024-05-02T12:00:00Z", "order_id": "O-1",
                                    "amount": 59.9, "payer_email": "ann@example.com", "method": "card"}},
    {"source": "webshop", "event": {"type": "order.placed", "at": "2024-05-02T10:00:00Z", "email": "Ann@Example.com",
                                    "order": {"id": "o-1", "total": "59.90"}, "lines": [{"sku": "SKU-1"}]}},
    {"source": "webshop", "event": {"type": "order.teleported", "at": "2024-05-02T12:00:00Z"}},
]


def run(*argv: str) -> tuple[int, str, str]:
    out, err = io.StringIO(), io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        try:
            status = main(list(argv))
        except SystemExit as exc:
            status = exc.code if isinstance(exc.code, int) else 1
    return status, out.getvalue(), err.getvalue()


@pytest.fixture
def db(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A database with shop_v1 installed and the feed ingested; the current folder is tmp_path."""
    monkeypatch.chdir(tmp_path)
    feed = tmp_path / "feed.jsonl"
    feed.write_text("".join(json.dumps(line) + "\n" for line in FEED) + "not json\n")
    status, out, _ = run("install", "v1", str(DEFINITIONS / "shop_v1.json"))
    assert (status, out) == (0, "installed v1 (previous: none)\n  - first version: nothing to migrate\n")
    status, out, err = run("ingest", str(feed), "--json", "--progress")
    assert status == 0, err
    report = json.loads(out)
    assert (report["accepted"], report["duplicates"], report["rejected"], report["lines"]) == (3, 1, 2, 6)
    assert "ingest" in err and "100%" in err                      # the progress bar, on standard error
    return tmp_path / "tavelin.db"


def test_the_default_database_is_a_file_in_the_current_folder(db: Path) -> None:
    assert db.exists()


def test_a_second_ingest_resumes_at_the_checkpoint(db: Path) -> None:
    status, out, _ = run("ingest", "feed.jsonl", "--json")
    assert status == 0 and json.loads(out)["lines"] == 0
    status, out, _ = run("ingest", "feed.jsonl", "--from-start", "--json", "--no-progress")
    assert status == 0 and json.loads(out)["duplicates"] == 4


def test_tick_get_find_history_status_and_export(db: Path) -> None:
    status, out, _ = run("tick", "2024-05-06T00:00:00Z", "--json")
    assert status == 0 and json.loads(out)["snapshots"] == 1           # o-2 was never paid
    status, out, _ = run("find", "order", "order_id=o-2", "--json")
    order = json.loads(out)
    assert status == 0 and order["state"] == "cancelled"
    status, out, _ = run("get", order["entity_id"])
    assert status == 0 and json.loads(out) == order
    status, out, _ = run("history", order["entity_id"], "--json")
    assert [json.loads(line)["cause"] for line in out.splitlines()] == ["event", "time_rule"]
    status, out, _ = run("history", order["entity_id"])
    assert status == 0 and [line.split()[2] for line in out.splitlines()] == ["placed", "cancelled"]
    status, out, _ = run("status", "--json")
    counts = json.loads(out)
    assert (counts["ledger"], counts["rejects"], counts["entities"], counts["version"]) == (3, 2, 4, "v1")
    status, out, _ = run("status")
    assert status == 0 and "database: sqlite:///tavelin.db" in out
    status, out, _ = run("export", "--type", "order")
    exported = [json.loads(line) for line in out.splitlines()]
    assert status == 0 and [e["entity_type"] for e in exported] == ["order", "order"]
    assert [e["entity_id"] for e in exported] == sorted(e["entity_id"] for e in exported)
    status, _, err = run("export", "--state", "paid", "-o", "paid.jsonl")
    assert status == 0 and err == "exported 1 entities to paid.jsonl\n"
    assert json.loads(Path("paid.jsonl").read_text())["properties"]["order_id"] == "O-1"


def test_install_of_a_changed_version_says_what_it_redid(db: Path) -> None:
    status, out, _ = run("install", "v2", str(DEFINITIONS / "shop_v2.json"))
    assert status == 0
    assert out.splitlines()[0] == "installed v2 (previous: v1)"
    assert any("rebuilt the entities from 3 ledger events" in line for line in out.splitlines())


@pytest.mark.parametrize("argv, words", [
    (["get", "order-nope"], ["tavelin get: no entity 'order-nope'"]),
    (["find", "order", "order_id"], ["FIELD=VALUE"]),
    (["find", "order", "order_id=o-9"], ["no entity of type 'order'"]),
    (["history", "order-nope"], ["no history"]),
    (["tick", "yesterday"], ["tavelin tick: "]),
    (["ingest", "missing.jsonl"], ["cannot read missing.jsonl"]),
])
def test_refusals_exit_1_with_a_reason(db: Path, argv: list[str], words: list[str]) -> None:
    status, out, err = run(*argv)
    assert status == 1 and out == ""
    assert all(word in err for word in words), err


def test_install_refuses_a_document_with_error_findings(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(tmp_path)
    document: dict[str, Any] = copy.deepcopy(json.loads((DEFINITIONS / "shop_v1.json").read_text()))
    document["entities"]["order"]["starts"] = "new"
    Path("bad.json").write_text(json.dumps(document))
    status, out, err = run("install", "v1", "bad.json")
    assert status == 1 and out == ""
    assert "Entity 'order': error: starts in 'new'" in err and "nothing installed" in err
    assert run("status", "--json")[1] and json.loads(run("status", "--json")[1])["version"] is None
    status, out, _ = run("install", "v1", "bad.json", "--force")
    assert status == 0 and out.startswith("installed v1")
    Path("broken.json").write_text(json.dumps({"entities": {"x": {}}}))
    status, _, err = run("install", "v2", "broken.json", "--force")
    assert status == 1 and "does not compile" in err


def test_commands_before_install_say_what_to_do(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(tmp_path)
    Path("feed.jsonl").write_text(json.dumps(FEED[0]) + "\n")
    status, _, err = run("ingest", "feed.jsonl")
    assert status == 1 and "install" in err


def test_a_database_password_is_never_shown(tmp_path: Path) -> None:
    pytest.importorskip("psycopg")
    url = "postgresql://app:s3cret-pw@127.0.0.1:1/shop?connect_timeout=2"
    status, out, err = run("status", "--db", url)
    assert status == 1
    assert "s3cret-pw" not in out + err and "tavelin status: " in err


def test_partition_options_are_offered_and_checked(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    pytest.importorskip("tavelin.cluster.cli")
    monkeypatch.chdir(tmp_path)
    assert "--partitions N" in run("ingest", "--help")[1] and "repartition" in run("--help")[1]
    status, out, err = run("status", "--ray-address", "auto")
    assert status == 1 and out == "" and "--ray-address needs --partitions" in err


def test_python_dash_m_with_a_database(tmp_path: Path) -> None:
    import subprocess

    env = {**os.environ}
    done = subprocess.run([sys.executable, "-m", "tavelin", "status", "--db", f"sqlite:///{tmp_path / 'x.db'}",
                           "--json"], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["ledger"] == 0
