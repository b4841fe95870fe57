"""A freed TavelinCore gives back everything it took: its worker threads,
its memory, and the names (entity types, states, property keys, event types,
sources) that reached it as data.

Each check runs in a fresh interpreter, so that what other tests left behind
cannot hide or fake a leak; the checks count threads and resident memory
after the work, never how long anything took.
"""

import os
import subprocess
import sys
import textwrap

SANITIZED = bool(os.environ.get("TAVELIN_SANITIZED"))

PRELUDE = textwrap.dedent(
    """
    import ctypes, gc, os, sys, time
    from tavelin import TavelinCore

    DEFINITIONS = {
        "entities": {"item": {
            "starts": "new",
            "identity": {"ref": {}},
            "properties": {"n": {"type": "integer", "default": 0}},
            "states": {"new": {"after": [{"type": "inactivity", "threshold": "1h",
                                          "effects": [{"transition": {"to": "idle"}}]}]},
                       "idle": None},
        }},
        "sources": {"feed": {"event_type": "kind", "timestamp": "ts", "events": {}}},
    }

    def entity(i, properties=None, entity_type="item", state="new"):
        t = "2024-05-01T10:00:00+00:00"
        return {"entity_id": f"e-{i}", "entity_type": entity_type, "state": state,
                "properties": properties if properties is not None else {"n": i},
                "relationships": [], "last_event_time": t, "state_entered_time": t, "created_time": t}

    def rss():
        gc.collect()
        try:
            ctypes.CDLL("libc.so.6").malloc_trim(0)
        except OSError:
            pass
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    def threads():
        return len(os.listdir("/proc/self/task"))
    """
)


def run(body):
    """Runs PRELUDE + body in a new interpreter; returns what it printed."""
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_freed_objects_keep_memory_flat():
    cycles = 300 if SANITIZED else 5000
    out = run(
        f"""
        def cycle(workers):
            core = TavelinCore(workers)
            core.compile("v", DEFINITIONS)
            core.activate("v")
            core.load_entities([entity(i) for i in range(4)])
            core.tick("2024-05-01T12:00:00Z")  # work on the pool
            del core

        for workers in (0, 1, 2, 8):
            for _ in range(200):
                cycle(workers)
            before = rss()
            for _ in range({cycles}):
                cycle(workers)
            print(workers, rss() - before)
        """
    )
    growth = {int(w): int(b) for w, b in (line.split() for line in out.split("\n") if line)}
    assert set(growth) == {0, 1, 2, 8}
    if not SANITIZED:  # the sanitizer's quarantine holds freed memory back
        # A few bytes kept per object would be tens of megabytes here.
        for workers, grown in growth.items():
            assert grown < 4 * 1024 * 1024, f"workers={workers}: grew by {grown} bytes over {cycles} objects"


def test_freed_object_ends_its_threads():
    out = run(
        """
        before = threads()
        core = TavelinCore(64)
        core.compile("v", DEFINITIONS)
        core.activate("v")
        core.load_entities([entity(i) for i in range(100)])
        core.tick("2024-05-01T12:00:00Z")
        working = threads()
        other = TavelinCore(2)  # a live object does not keep a freed one's threads
        core.close()
        del core
        deadline = time.monotonic() + 5
        while threads() > before and time.monotonic() < deadline:
            time.sleep(0.05)
        print(before, working, threads())
        """
    )
    before, working, after = map(int, out.split())
    assert working > before  # the pool did start threads
    assert after == before


def test_names_go_with_the_object_that_held_them():
    count = 20_000 if SANITIZED else 100_000
    out = run(
        f"""
        def feed(prefix):
            core = TavelinCore(2)
            per = 100
            for start in range(0, {count}, per * 10):
                core.load_entities([
                    entity(i, {{f"{{prefix}}-key-{{i}}-{{k}}": k for k in range(per)}},
                           entity_type=f"{{prefix}}-type-{{i}}", state=f"{{prefix}}-state-{{i}}")
                    for i in range(start // per, start // per + 10)])
            core.load_events([{{"event_id": f"id-{{i}}", "event_type": f"{{prefix}}-event-{{i}}",
                                "timestamp": "2024-05-01T10:00:00Z", "source": f"{{prefix}}-source-{{i}}",
                                "data": {{f"{{prefix}}-field-{{i}}": 1}}, "raw": {{}}, "resolution_hints": {{}}}}
                               for i in range(1000)])
            stored = core.entity_count()
            del core
            return stored

        feed("warm")
        first = rss()
        stored = feed("fresh")  # names never seen before
        print(stored, rss() - first)
        """
    )
    stored, grown = map(int, out.split())
    assert stored == count // 100
    if not SANITIZED:
        # Kept names would cost about 100 bytes each: 10 MB and more here.
        assert grown < 3 * 1024 * 1024, f"memory grew by {grown} bytes after the second object was freed"
