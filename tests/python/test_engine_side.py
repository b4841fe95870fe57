"""bench/engine/engine_side times the engine's work alone, and its figures
are only worth something if that work is the module's: the same events
normalized, the same snapshots (and relationships, found through the same
identity cache) interpreted, the same entities ticked."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

from tavelin import _core

ROOT = Path(__file__).resolve().parents[2]
PROGRAM = ROOT / "build" / "release" / "bench" / "engine" / "engine_side"
sys.path.insert(0, str(ROOT / "bench"))
import workload  # noqa: E402

pytestmark = pytest.mark.skipif(not PROGRAM.exists(), reason="engine_side is built by make build")


def write_lines(path: Path, values) -> str:
    path.write_text("".join(json.dumps(v) + "\n" for v in values))
    return str(path)


def run(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(PROGRAM), *args], capture_output=True, text=True, timeout=300)


def new_core(profile: str):
    core = _core.TavelinCore(2)
    core.compile(workload.VERSION, workload.definitions(profile))
    core.activate(workload.VERSION)
    return core


@pytest.mark.parametrize("profile", ["standard", "messy"])
def test_events_do_the_module_work(tmp_path, profile):
    raws = workload.raw_events(600, profile=profile)
    core = new_core(profile)
    normalized = core.normalize(workload.SOURCE, raws)
    mapping, cache = workload.resolve_mapping(normalized["ledger_rows"], core.resolve_cache,
                                              core.update_cache)
    interpreted = core.interpret(mapping)
    assert interpreted["snapshots"] and cache

    defs = tmp_path / "definitions.json"
    defs.write_text(json.dumps(workload.definitions(profile)))
    done = run("events", str(defs), workload.SOURCE, write_lines(tmp_path / "events", raws),
               write_lines(tmp_path / "mapping", mapping), write_lines(tmp_path / "cache", cache), "1")
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert (out["events"], out["normalized"], out["mapping"]) == (
        len(raws), normalized["count"], len(mapping))
    assert out["snapshots"] == len(interpreted["snapshots"])
    assert out["relationships"] == sum(len(s["relationships"]) for s in interpreted["snapshots"])
    assert out["relationships"] > 0
    for op in ("normalize", "interpret"):
        assert set(out[op]) == {"1", "2"} and all(t > 0 for t in out[op].values())


def test_tick_does_the_module_work(tmp_path):
    entities = [e for chunk in workload.entity_chunks(3000, profile="messy") for e in chunk]
    due = workload.due_entities(entities)
    core = new_core("messy")
    core.load_entities(entities)
    ticked = core.tick(workload.TICK_DUE_AT)
    assert len(ticked) == len(due)

    defs = tmp_path / "definitions.json"
    defs.write_text(json.dumps(workload.definitions("messy")))
    done = run("tick", str(defs), write_lines(tmp_path / "entities", entities),
               write_lines(tmp_path / "due", due), workload.TICK_DUE_AT, "2")
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert (out["entities"], out["due"], out["snapshots"]) == (len(entities), len(due), len(ticked))


@pytest.mark.parametrize("args, message", [
    ([], "usage: engine_side"),
    (["events", "missing.json", "shop", "e", "m", "c", "1"], "cannot read missing.json"),
    (["tick", "{defs}", "{bad}", "{bad}", workload.TICK_DUE_AT, "1"], "line 1"),
    (["tick", "{defs}", "{empty}", "{empty}", "not a time", "1"], "AS_OF"),
    (["events", "{defs}", "shop", "{empty}", "{float_index}", "{empty}", "1"], "a mapping line"),
    (["tick", "{defs}", "{empty}", "{empty}", workload.TICK_DUE_AT, "0"], "not a positive count"),
])
def test_bad_input_is_refused(tmp_path, args, message):
    files = {"defs": tmp_path / "d.json", "bad": tmp_path / "bad", "empty": tmp_path / "empty",
             "float_index": tmp_path / "float_index"}
    files["defs"].write_text(json.dumps(workload.definitions()))
    files["bad"].write_text('{"entity_id": \n')
    files["empty"].write_text("")
    files["float_index"].write_text('[1.5, "c-1", "customer"]\n')
    done = run(*[a.format(**{k: str(v) for k, v in files.items()}) for a in args])
    assert done.returncode == 2
    assert message in done.stderr
