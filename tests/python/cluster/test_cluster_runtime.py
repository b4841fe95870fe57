"""The partitioned runtime against the single-process runtime: same feed, same stored state.

Every test runs real Ray actor processes on the session's local Ray instance
and a fresh PostgreSQL database, and compares the whole stored state
(``cluster_state.stored_state``), not counts.
"""

from __future__ import annotations

import json
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any

import pytest
import ray
from cluster.cluster_feed import DEFINITIONS, make_feed
from cluster.cluster_state import stored_state

import tavelin.runtime
from tavelin.cluster import connect, owner, repartition
from tavelin.cluster.runtime import PartitionedRuntime

FEED = make_feed(360)
BATCH = 60                       # several batches, so merges and late events cross batch lines
TICKS = ("2024-04-10T00:00:00+00:00", "2024-12-01T00:00:00+00:00")

# A definitions change that moves the definition digest: the stored entities
# are rebuilt from the ledger (a new history generation).
CHANGED = {**DEFINITIONS, "entities": {**DEFINITIONS["entities"], "order": {
    **DEFINITIONS["entities"]["order"],
    "states": {**DEFINITIONS["entities"]["order"]["states"],
               "placed": {**DEFINITIONS["entities"]["order"]["states"]["placed"],
                          "after": [{"type": "state_duration", "threshold": "2d",
                                     "effects": [{"transition": {"to": "cancelled"}}]}]}}}}}


def _report(report: Any) -> tuple[Any, ...]:
    """A report with its lists in a fixed order (partitions report in their own order)."""
    fields = dict(vars(report))
    for name in ("failures", "merged"):
        if name in fields:
            fields[name] = sorted(map(repr, fields[name]))
    return tuple(sorted(fields.items()))


def _drive(rt: Any, feed: list[dict[str, Any]] = FEED, *, install: bool = True) -> list[Any]:
    """The workload: install, ingest in batches with a tick in between, a final tick."""
    reports: list[Any] = []
    if install:
        reports.append(_report(rt.install("v1", DEFINITIONS)))
    half = len(feed) // 2
    reports.append(_report(rt.ingest("shop", feed[:half])))
    reports.append(_report(rt.tick(TICKS[0])))
    reports.append(_report(rt.ingest("shop", feed[half:])))
    reports.append(_report(rt.tick(TICKS[1])))
    return reports


@pytest.fixture(scope="module")
def single_process(pg_server: Any) -> tuple[list[Any], dict[str, Any]]:
    """The single-process runtime's reports and stored state for the workload."""
    name = pg_server.create_database()
    url = pg_server.url(name)
    try:
        with tavelin.runtime.connect(url, batch_size=BATCH) as rt:
            reports = _drive(rt)
        return reports, stored_state(url)
    finally:
        pg_server.drop_database(name)


@pytest.mark.parametrize(("partitions", "fanout"), [(1, 2000), (3, 2000), (3, 10)],
                         ids=["1", "3", "3-normalized-on-partitions"])
def test_partitions_store_what_one_process_stores(ray_instance: None, pg_url: str, partitions: int, fanout: int,
                                                  single_process: tuple[list[Any], dict[str, Any]]) -> None:
    with connect(pg_url, partitions=partitions, batch_size=BATCH, normalize_fanout=fanout) as rt:
        reports = _drive(rt)
        status = rt.status()
    state = stored_state(pg_url)
    expected_reports, expected_state = single_process
    assert reports == expected_reports
    assert state == expected_state
    # the workload reaches the paths where partitions could disagree
    assert any(rel for _, _, _, _, _, _, rel, *_ in (h for hs in state["history"].values() for h in hs))
    assert state["failures"] and state["rejects"]
    ingests = [dict(r) for r in reports if dict(r).get("accepted") is not None]
    assert sum(len(r["merged"]) for r in ingests) > 0 and sum(r["late"] for r in ingests) > 0
    assert status["entities_in_memory"] == status["entities"]
    assert status["partition_batches"] == [status["partition_batches"][0]] * partitions


def test_definitions_change_rebuilds_across_partitions(ray_instance: None, pg_url: str, pg_server: Any) -> None:
    """A new definition digest replays the ledger through the partitions: the same
    rebuilt state (and history generations) as one process."""
    name = pg_server.create_database()
    single_url = pg_server.url(name)
    try:
        with tavelin.runtime.connect(single_url, batch_size=BATCH) as rt:
            _drive(rt)
            expected = _report(rt.install("v2", CHANGED))
        with connect(pg_url, partitions=3, batch_size=BATCH) as rt:
            _drive(rt)
            got = _report(rt.install("v2", CHANGED))
        assert got == expected
        assert dict(got)["replayed_events"] > 0 and dict(got)["generation"] == 2
        assert stored_state(pg_url) == stored_state(single_url)
    finally:
        pg_server.drop_database(name)


def test_interrupted_rebuild_finishes_before_other_work(ray_instance: None, pg_url: str, pg_server: Any,
                                                       monkeypatch: pytest.MonkeyPatch) -> None:
    """A replay goes through the log chunk by chunk; one cut short (here the driver loses
    its database in the middle) is finished by the next call, and ends as one process ends."""
    name = pg_server.create_database()
    single_url = pg_server.url(name)
    try:
        with tavelin.runtime.connect(single_url, batch_size=BATCH) as rt:
            _drive(rt)
            rt.install("v2", CHANGED)
            rt.ingest("shop", FEED[:5])
        chunks = 0
        read_chunk = PartitionedRuntime._ledger_after

        def lose_the_database(self: PartitionedRuntime, after: Any, limit: int) -> Any:
            nonlocal chunks
            chunks += 1
            if chunks == 3:
                raise ConnectionError("connection lost")
            return read_chunk(self, after, limit)

        with connect(pg_url, partitions=3, batch_size=BATCH) as rt:
            _drive(rt)
            monkeypatch.setattr(PartitionedRuntime, "_ledger_after", lose_the_database)
            with pytest.raises(ConnectionError):
                rt.install("v2", CHANGED)
            monkeypatch.undo()
            rt.ingest("shop", FEED[:5])       # finishes the replay first
        assert chunks == 3
        assert stored_state(pg_url) == stored_state(single_url)
    finally:
        pg_server.drop_database(name)


def test_killed_partition_recovers_mid_batch(ray_instance: None, pg_url: str, tmp_path: Path,
                                             single_process: tuple[list[Any], dict[str, Any]]) -> None:
    """A partition killed (Ray's kill) after interpreting a batch and before committing
    it is restarted by Ray, restores its entities from PostgreSQL and replays the batch:
    the final state equals the uninterrupted run's."""
    stall = tmp_path / "stall"
    with PartitionedRuntime(pg_url, partitions=3, batch_size=BATCH, _stall_file=str(stall)) as rt:
        rt.install("v1", DEFINITIONS)
        half = len(FEED) // 2
        rt.ingest("shop", FEED[:half])
        rt.tick(TICKS[0])
        pids = [info["pid"] for info in ray.get([a.info.remote() for a in rt.actors])]
        stall.touch()                   # the next partition to commit a batch stalls before its commit
        killed: list[int] = []

        def kill_when_stalled() -> None:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                stalled = list(tmp_path.glob("stall.stalled-*"))
                if stalled:
                    index = int(stalled[0].name.rsplit("-", 1)[1])
                    killed.append(index)
                    ray.kill(rt.actors[index], no_restart=False)
                    return
                time.sleep(0.05)

        killer = threading.Thread(target=kill_when_stalled)
        killer.start()
        second = rt.ingest("shop", FEED[half:])
        killer.join()
        last = rt.tick(TICKS[1])
        after = [info["pid"] for info in ray.get([a.info.remote() for a in rt.actors])]
    assert killed, "no partition stalled"
    assert after[killed[0]] != pids[killed[0]]          # a new process took over
    expected_reports, expected_state = single_process
    assert [_report_tuple for _report_tuple in (_report(second), _report(last))] == expected_reports[-2:]
    assert stored_state(pg_url) == expected_state


def test_repartition_two_to_three_keeps_every_entity(ray_instance: None, pg_url: str,
                                                     single_process: tuple[list[Any], dict[str, Any]]) -> None:
    half = len(FEED) // 2
    with connect(pg_url, partitions=2, batch_size=BATCH) as rt:
        rt.install("v1", DEFINITIONS)
        rt.ingest("shop", FEED[:half])
        rt.tick(TICKS[0])
    before = stored_state(pg_url)
    with pytest.raises(ValueError, match="split into 2 partitions, not 3: run 'tavelin repartition"):
        connect(pg_url, partitions=3)

    report = repartition(pg_url, 3)

    entity_ids = [row[0] for row in before["entities"]]
    assert (report.previous, report.partitions, report.entities) == (2, 3, len(entity_ids))
    assert report.per_partition == [sum(1 for e in entity_ids if owner(e, 3) == i) for i in range(3)]
    assert report.moved == sum(1 for e in entity_ids if owner(e, 2) != owner(e, 3)) > 0
    assert stored_state(pg_url) == before
    with connect(pg_url, partitions=3, batch_size=BATCH) as rt:
        # every entity is held by exactly its new owner
        held = [info["entities_in_memory"] for info in ray.get([a.info.remote() for a in rt.actors])]
        assert held == report.per_partition
        rt.ingest("shop", FEED[half:])
        rt.tick(TICKS[1])
    assert stored_state(pg_url) == single_process[1]


def test_one_driver_per_database(ray_instance: None, pg_url: str) -> None:
    with connect(pg_url, partitions=1) as rt:
        rt.install("v1", DEFINITIONS)
        with pytest.raises(RuntimeError, match="in use by another partitioned runtime"):
            connect(pg_url, partitions=1)
        with pytest.raises(RuntimeError, match="in use by another partitioned runtime"):
            repartition(pg_url, 2)


@pytest.mark.parametrize(("url", "partitions", "message"), [
    ("sqlite:///x.db", 2, "is not a postgresql:// URL"),
    ("postgresql://app:s3cret@db.invalid/shop", 0, "partitions must be a positive integer"),
    ("postgresql://app:s3cret@db.invalid/shop", True, "partitions must be a positive integer"),
])
def test_bad_arguments(url: str, partitions: Any, message: str) -> None:
    with pytest.raises(ValueError, match=message) as caught:
        connect(url, partitions=partitions)
    assert "s3cret" not in str(caught.value)


DRIVER = """
import sys
from tavelin.cluster.runtime import PartitionedRuntime
url, address, feed, stall = sys.argv[1:5]
rt = PartitionedRuntime(url, partitions=3, ray_address=address, batch_size={batch}, _stall_file=stall)
rt.ingest_feed(feed)
"""


@pytest.mark.parametrize("repartitioned", [False, True], ids=["reconnected", "repartitioned-3-to-2"])
def test_killed_driver_resumes_from_the_log(ray_instance: None, pg_url: str, pg_server: Any, tmp_path: Path,
                                            repartitioned: bool) -> None:
    """The driver process dies (SIGKILL) after committing a batch and before the partitions
    committed it: the next driver (or first a repartition, in this process) brings the
    partitions up to the log from PostgreSQL and resumes the feed; the result equals one
    uninterrupted single-process run."""
    feed = tmp_path / "feed.jsonl"
    feed.write_text("".join(json.dumps({"source": "shop", "event": e}) + "\n" for e in FEED))
    name = pg_server.create_database()
    single_url = pg_server.url(name)
    try:
        with tavelin.runtime.connect(single_url, batch_size=BATCH) as rt:
            rt.install("v1", DEFINITIONS)
            expected = _report(rt.ingest_feed(feed))
            rt.tick(TICKS[1])
        with connect(pg_url, partitions=3, batch_size=BATCH) as rt:
            rt.install("v1", DEFINITIONS)
        stall = tmp_path / "stall"
        stall.touch()
        address = ray.get_runtime_context().gcs_address
        driver = subprocess.Popen([sys.executable, "-c", DRIVER.format(batch=BATCH), pg_url, address, str(feed),
                                   str(stall)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 120
            while not list(tmp_path.glob("stall.stalled-*")) and time.monotonic() < deadline:
                assert driver.poll() is None, "the driver ended before any partition stalled"
                time.sleep(0.05)
            assert list(tmp_path.glob("stall.stalled-*")), "no partition stalled"
        finally:
            driver.kill()
            driver.wait()
        partitions = 3
        if repartitioned:
            report = repartition(pg_url, 2)
            assert report.caught_up >= 1
            partitions = 2
        with connect(pg_url, partitions=partitions, batch_size=BATCH) as rt:
            resumed = _report(rt.ingest_feed(feed))
            rt.tick(TICKS[1])
        assert dict(resumed)["resumed_at"] > 0
        assert dict(resumed)["accepted"] < dict(expected)["accepted"]
        assert stored_state(pg_url) == stored_state(single_url)
    finally:
        pg_server.drop_database(name)


def test_single_process_database_goes_partitioned(ray_instance: None, pg_url: str, capsys: pytest.CaptureFixture[str],
                                                  single_process: tuple[list[Any], dict[str, Any]]) -> None:
    """A database the single-process runtime built is split with 'tavelin repartition' and
    carried on by partitions, ending as the single process ends."""
    from tavelin.cli import main

    half = len(FEED) // 2
    with tavelin.runtime.connect(pg_url, batch_size=BATCH) as rt:
        rt.install("v1", DEFINITIONS)
        rt.ingest("shop", FEED[:half])
        rt.tick(TICKS[0])
        stored = rt.status()["entities"]
    assert main(["repartition", "--db", pg_url, "--partitions", "2"]) == 0
    assert capsys.readouterr().out.startswith(f"0 -> 2 partitions: {stored} entities, 0 change owner")
    with connect(pg_url, partitions=2, batch_size=BATCH) as rt:
        assert rt.status()["entities_in_memory"] == stored
        rt.ingest("shop", FEED[half:])
        rt.tick(TICKS[1])
    assert stored_state(pg_url) == single_process[1]


@pytest.mark.parametrize(("argv", "status", "message"), [
    (["repartition", "--db", "sqlite:///shop.db", "--partitions", "2"], 2, "is not a postgresql:// URL"),
    (["repartition", "--db", "postgresql://app:s3cret@127.0.0.1:1/shop", "--partitions", "2"], 1,
     "postgresql://app:***@127.0.0.1:1/shop"),
])
def test_repartition_command_fails_cleanly(argv: list[str], status: int, message: str,
                                           capsys: pytest.CaptureFixture[str]) -> None:
    from tavelin.cli import main

    try:
        code = main(argv)
    except SystemExit as exc:
        code = exc.code
    err = capsys.readouterr().err
    assert code == status and message in err and "s3cret" not in err


LOCAL = """
import os, sys
import ray
from tavelin.cluster import connect
rt = connect(sys.argv[1], partitions=2)
folder = rt._ray.temp_dir
print(ray.is_initialized(), len(rt.actors), os.path.isdir(folder))
rt.close()
print(ray.is_initialized(), os.path.exists(folder))
"""


def test_without_an_address_a_local_ray_is_started_and_stopped(pg_url: str) -> None:
    done = subprocess.run([sys.executable, "-c", LOCAL, pg_url], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["True", "2", "True", "False", "False"]


def test_tavelin_connect_opens_a_partitioned_runtime(ray_instance: None, pg_url: str) -> None:
    with tavelin.connect(pg_url, partitions=2, batch_size=BATCH) as rt:
        assert isinstance(rt, PartitionedRuntime) and len(rt.actors) == 2
    with pytest.raises(ValueError, match="ray_address needs partitions"):
        tavelin.connect(pg_url, ray_address="auto")


def test_command_line_with_partitions(ray_instance: None, pg_url: str, pg_server: Any, tmp_path: Path,
                                      capsys: pytest.CaptureFixture[str]) -> None:
    """install, ingest and tick from the command line with --partitions store what the
    single-process runtime stores for the same feed."""
    from tavelin.cli import main

    definitions = tmp_path / "definitions.json"
    definitions.write_text(json.dumps(DEFINITIONS))
    feed = tmp_path / "feed.jsonl"
    feed.write_text("".join(json.dumps(e) + "\n" for e in FEED))
    options = ["--db", pg_url, "--partitions", "3", "--no-progress"]
    assert main(["install", "v1", str(definitions), *options, "--force"]) == 0
    assert main(["ingest", str(feed), "--source", "shop", *options]) == 0
    assert main(["tick", TICKS[1], *options]) == 0
    capsys.readouterr()
    name = pg_server.create_database()
    single_url = pg_server.url(name)
    try:
        with tavelin.runtime.connect(single_url) as rt:
            rt.install("v1", DEFINITIONS)
            rt.ingest_feed(feed, source="shop")
            rt.tick(TICKS[1])
        assert stored_state(pg_url) == stored_state(single_url)
    finally:
        pg_server.drop_database(name)
