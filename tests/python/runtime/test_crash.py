"""A process killed with SIGKILL in the middle of ingesting loses and
duplicates nothing: after restarts, storage equals an uninterrupted run's."""

from __future__ import annotations

import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import pytest

import tavelin
from runtime.conftest import ROOT, SHOP
from runtime.rtkit import memory_matches_storage, stored_state

HERE = Path(__file__).resolve().parent
BATCH = 10


@pytest.fixture(scope="module")
def feed(tmp_path_factory: pytest.TempPathFactory) -> Path:
    sys.path.insert(0, str(ROOT))
    from examples.shopflow import sample

    path = tmp_path_factory.mktemp("feed") / "events.jsonl"
    sample.write(path, seed=11, customers=30, orders=90)
    return path


def run_child(url: str, feed: Path, kill_after: int | None, rng: random.Random) -> int:
    """Run the child; with ``kill_after`` kill it with SIGKILL that many commits in, at a
    random moment of the next batch. Returns the commits seen.

    The child starts each batch only when told to, so on a busy machine it cannot
    finish the feed between the last commit read here and the kill."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen([sys.executable, str(HERE / "crash_child.py"), url, str(feed),
                              str(SHOP / "shop_v1.json"), str(BATCH)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    assert child.stdin is not None and child.stdout is not None

    def next_batch() -> None:
        assert child.stdin is not None
        child.stdin.write("go\n")
        child.stdin.flush()

    commits = 0
    try:
        next_batch()
        for line in child.stdout:
            commits += 1
            if line.strip() == "committed 0":
                break
            next_batch()
            if kill_after is not None and commits >= kill_after:
                time.sleep(rng.uniform(0, 0.02))
                child.send_signal(signal.SIGKILL)
                break
        child.stdin.close()
        child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if kill_after is None:
        assert child.returncode == 0, child.stderr.read() if child.stderr else ""
    else:
        assert child.returncode == -signal.SIGKILL
    return commits


def test_sigkill_mid_batch_loses_and_duplicates_nothing(url: str, feed: Path, tmp_path: Path) -> None:
    reference = f"sqlite:///{tmp_path / 'reference.db'}"
    run_child(reference, feed, None, random.Random(0))
    with tavelin.connect(reference) as rt:
        expected: dict[str, Any] = stored_state(rt)
    assert expected["ledger"] and expected["history"]

    rng = random.Random(url)
    for kill_after in (2, 3, 4):
        run_child(url, feed, kill_after, rng)
    run_child(url, feed, None, rng)
    with tavelin.connect(url) as rt:
        assert stored_state(rt) == expected
        assert memory_matches_storage(rt)
