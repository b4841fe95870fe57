"""Access rules: exclusive and shared calls on one object, from re-entrant
callbacks and from other threads while the interpreter lock is released."""

import contextlib
import sys
import threading

import pytest

from tavelin import TavelinCore

from conftest import echo, entity, placed

T_LOADED = "2024-01-01T00:00:00Z"
T_LATER = "2024-02-01T00:00:00Z"
MANY = 30_000


class Calls:
    """An object whose str() runs a method of the engine object."""

    def __init__(self, call):
        self.call = call

    def __str__(self):
        self.call()
        return "called"


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda c: c.entity_count(), "Already mutably borrowed"),
        (lambda c: c.resolve_cache([]), "Already mutably borrowed"),
        (lambda c: c.tick("2024-01-01T00:00:00Z"), "Already mutably borrowed"),
        (lambda c: c.compile("v2", {}), "Already borrowed"),
        (lambda c: c.normalize("shop", []), "Already borrowed"),
        (lambda c: c.close(), "Already borrowed"),
    ],
)
def test_reentrant_call_during_exclusive_call(active, call, message):
    """normalize converts raw events with exclusive access held; a str()
    callback that calls back into the object is refused at once."""
    with pytest.raises(RuntimeError) as e:
        active.normalize("shop", [echo(Calls(lambda: call(active)))])
    assert e.value.args == (message,)
    # access was released on the error path
    assert active.normalize("shop", [placed("A")])["count"] == 1
    assert active.entity_count() == 0


class HookedIds:
    """A sequence of ids that runs `hook` while its first item is read."""

    def __init__(self, ids, hook):
        self.ids, self.hook = ids, hook

    def __len__(self):
        return len(self.ids)

    def __getitem__(self, i):
        if i == 0:
            self.hook()
        return self.ids[i]


def test_shared_call_from_callback_during_shared_call(active):
    seen = []
    ids = HookedIds(["a"], lambda: seen.append(active.entity_count()))
    active.load_entities([entity("a")])
    assert active.tick_entities(ids, "2024-01-01T00:00:00Z") == []
    assert seen == [1]
    with pytest.raises(RuntimeError) as e:
        active.tick_entities(HookedIds(["a"], lambda: active.activate("v1")), "2024-01-01T00:00:00Z")
    assert e.value.args == ("Already borrowed",)


ACCESS = [
    ("compile", lambda c: c.compile("v2", {}), "exclusive"),
    ("activate", lambda c: c.activate("v1"), "exclusive"),
    ("normalize", lambda c: c.normalize("shop", []), "exclusive"),
    ("renormalize", lambda c: c.renormalize([]), "exclusive"),
    ("load_events", lambda c: c.load_events([]), "exclusive"),
    ("interpret", lambda c: c.interpret([]), "exclusive"),
    ("tick", lambda c: c.tick(T_LOADED), "shared"),
    ("tick_entities", lambda c: c.tick_entities([], T_LOADED), "shared"),
    ("resolve_cache", lambda c: c.resolve_cache([]), "shared"),
    ("update_cache", lambda c: c.update_cache([]), "shared"),
    ("remove_from_cache", lambda c: c.remove_from_cache([]), "shared"),
    ("merge", lambda c: c.merge("x", "y"), "shared"),
    ("delete", lambda c: c.delete("x"), "shared"),
    ("clear", lambda c: c.clear(), "shared"),
    ("clear_identity_cache", lambda c: c.clear_identity_cache(), "shared"),
    ("load_entities", lambda c: c.load_entities([]), "shared"),
    ("entity_count", lambda c: c.entity_count(), "shared"),
    ("definition_hashes", lambda c: c.definition_hashes("v1"), "shared"),
    ("close", lambda c: c.close(), "exclusive"),
]


@pytest.mark.parametrize("call,access", [a[1:] for a in ACCESS], ids=[a[0] for a in ACCESS])
def test_access_kind_of_every_method(active, call, access):
    """Inside a shared call, a shared method runs and an exclusive one is
    refused; inside an exclusive call, both are refused with their texts."""
    outcome = []

    def attempt():
        try:
            call(active)
            outcome.append("ran")
        except RuntimeError as e:
            outcome.append(e.args)

    active.tick_entities(HookedIds(["a"], attempt), T_LOADED)
    assert outcome == ["ran" if access == "shared" else ("Already borrowed",)]
    outcome.clear()
    active.normalize("shop", [echo(Calls(attempt))])
    assert outcome == [("Already mutably borrowed",) if access == "shared" else ("Already borrowed",)]


@contextlib.contextmanager
def no_forced_switches():
    """While this holds, a thread gives up the interpreter lock only when it
    releases it itself, so another thread runs only once that happens."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


def run_in_thread(fn):
    result = {}

    def target():
        try:
            result["value"] = fn()
        except BaseException as exc:  # reported by the test
            result["error"] = exc

    t = threading.Thread(target=target)
    t.start()
    return t, result


def test_tick_releases_the_lock_and_blocks_exclusive_calls_only(active):
    ids = [f"e{i}" for i in range(MANY)]
    active.load_entities([entity(i, state="busy", last_event_time=T_LOADED) for i in ids])
    inside = threading.Event()
    with no_forced_switches():
        first, first_result = run_in_thread(lambda: active.tick_entities(HookedIds(ids, inside.set), T_LATER))
        inside.wait()
        # This thread runs again only when the tick has released the lock,
        # which it does for the engine work, still holding shared access.
        with pytest.raises(RuntimeError) as e:
            active.compile("v1", {})
        assert e.value.args == ("Already borrowed",)
        assert active.entity_count() == MANY
        assert first.is_alive()
        third, third_result = run_in_thread(lambda: active.tick(T_LATER))
        third.join()
        first.join()
    assert "error" not in first_result and "error" not in third_result
    assert len(first_result["value"]) == MANY
    assert [s["entity_id"] for s in first_result["value"]] == ids
    assert len(third_result["value"]) == MANY
    # the refused compile changed nothing
    assert active.normalize("shop", [placed("A")])["count"] == 1


def test_normalize_releases_the_lock_and_blocks_every_other_call(active):
    # The last event's data field is large (its value is copied and hashed
    # for the event id): the call then surely waits for the pool's work on it
    # with the lock released, long enough for this thread to run.
    raws = [echo(i, n=i) for i in range(MANY)] + [echo(MANY, n="x" * (32 << 20))]
    inside = threading.Event()
    hooked = HookedIds(raws, inside.set)
    with no_forced_switches():
        worker, result = run_in_thread(lambda: active.normalize("shop", hooked))
        inside.wait()
        errors = []
        for call in (active.entity_count, lambda: active.tick(T_LATER), lambda: active.activate("v1")):
            try:
                call()
            except RuntimeError as exc:
                errors.append(exc.args)
        alive = worker.is_alive()
        worker.join()
    assert alive
    assert errors == [("Already mutably borrowed",), ("Already mutably borrowed",), ("Already borrowed",)]
    assert result["value"]["count"] == MANY + 1


def test_other_objects_stay_usable_during_a_call(active):
    other = TavelinCore()
    seen = []
    out = active.normalize("shop", [echo(Calls(lambda: seen.append(other.entity_count())))])
    assert seen == [0]
    assert out["ledger_rows"][0]["raw"]["payload"] == "called"
