"""The module's surface: attributes, the class, signatures, docstrings, the
constructor and the small state methods."""

import inspect

import pytest

import tavelin
from tavelin import _core
from tavelin import TavelinCore

METHODS = [
    ("compile", "(version, definitions)", "Compile definitions dict into optimized internal representation."),
    ("activate", "(version)", "Set the active version for interpretation."),
    ("normalize", "(source, raw_events)", "Normalize raw events through source definitions."),
    ("renormalize", "(events)", "Re-normalize ledger events from raw, preserving sequence correlation."),
    ("load_events", "(events)", "Load pre-normalized events from the ledger into engine memory."),
    ("interpret", "(entity_mapping)", "Interpret normalized events against entity state machines."),
    ("tick", "(as_of)", "Evaluate time rules for all entities at the given timestamp."),
    ("tick_entities", "(entity_ids, as_of)", "Evaluate time rules for specific entities only."),
    ("resolve_cache", "(hints)", "Bulk identity cache lookup, scoped by entity type."),
    ("update_cache", "(mappings)", "Bulk cache warming after identity resolution."),
    ("remove_from_cache", "(hints)", "Remove specific hints from the identity cache."),
    ("merge", "(from_id, into_id)", "Merge entity state: absorb from_id into into_id."),
    ("delete", "(entity_id)", "Remove entity from in-memory state."),
    ("clear", "()", "Clear all in-memory entity state. Used before full rebuilds."),
    ("clear_identity_cache", "()", "Clear only the identity cache. For FULL_WITH_IDENTITY_RESET builds."),
    ("load_entities", "(entities)", "Load entities into the store from state history dicts."),
    ("entity_count", "()", "Number of entities currently in memory."),
    ("definition_hashes", "(version)", "Return definition_hash, source_hash, identity_hash for a version."),
    ("close", "()", "Release thread pool and all internal state."),
]


def test_module_surface():
    assert _core.__version__ == "2.0.0-dev"
    assert tavelin.__version__ == "2.0.0-dev"
    assert _core.__doc__ == "Register the tavelin._core module."
    public = {n for n in dir(_core) if not n.startswith("__")}
    assert public == {"TavelinCore"}
    assert TavelinCore.__name__ == "TavelinCore"
    assert TavelinCore.__qualname__ == "TavelinCore"
    assert str(inspect.signature(TavelinCore)) == "(workers=1)"
    assert TavelinCore.__doc__.startswith("Computation core")


# Methods beyond the table, for the package's own storage layer; they follow the table.
EXTRA_METHODS = ["normalize_for_storage"]


def test_methods_in_table_order():
    defined = [n for n in TavelinCore.__dict__ if not n.startswith("__")]
    assert defined == [m[0] for m in METHODS] + EXTRA_METHODS


@pytest.mark.parametrize("name,signature,first_sentence", METHODS, ids=[m[0] for m in METHODS])
def test_method_signature_and_doc(name, signature, first_sentence):
    method = getattr(TavelinCore, name)
    params = signature[1:-1]
    assert method.__text_signature__ == ("($self, " + params + ")" if params else "($self)")
    assert str(inspect.signature(getattr(TavelinCore(), name))) == signature
    assert method.__doc__.startswith(first_sentence)


@pytest.mark.parametrize("name,signature,_", METHODS, ids=[m[0] for m in METHODS])
def test_arguments_are_required_positional_or_keyword(core, name, signature, _):
    method = getattr(core, name)
    params = [p for p in signature.strip("()").split(", ") if p]
    with pytest.raises(TypeError):
        method(*(["x"] * (len(params) + 1)))
    if params:
        with pytest.raises(TypeError):
            method()
        with pytest.raises(TypeError):
            method(**{params[0]: []}, bogus=1)


def test_keyword_arguments(active):
    active.update_cache(mappings=[("order", "a", "id-1")])
    assert active.resolve_cache(hints=[("order", "a")])["resolved"] == [("order", "a", "id-1")]
    assert active.tick_entities(as_of="2024-01-01T00:00:00Z", entity_ids=[]) == []
    active.compile(definitions={}, version="v2")
    assert active.definition_hashes(version="v2").keys() == {"definition_hash", "source_hash", "identity_hash"}


@pytest.mark.parametrize("workers", [0, 1, 3, True])
def test_constructor_accepts_non_negative_ints(workers):
    core = TavelinCore(workers)
    assert core.entity_count() == 0
    assert TavelinCore(workers=workers).entity_count() == 0


@pytest.mark.parametrize(
    "workers,error",
    [(-1, OverflowError), (2**80, OverflowError), (1.5, TypeError), ("2", TypeError), (None, TypeError)],
)
def test_constructor_rejects(workers, error):
    with pytest.raises(error):
        TavelinCore(workers)


def test_constructor_pool_failure_is_runtime_error():
    with pytest.raises(RuntimeError, match="4096"):
        TavelinCore(10**9)


def test_constructor_extra_arguments():
    with pytest.raises(TypeError):
        TavelinCore(1, 2)
    with pytest.raises(TypeError):
        TavelinCore(threads=2)


def test_new_object(core):
    assert core.entity_count() == 0
    with pytest.raises(RuntimeError) as e:
        core.tick("2024-01-01T00:00:00Z")
    assert e.value.args == ("No active version",)
    with pytest.raises(TypeError):
        core.entity_count(1)


def test_clear_keeps_cache_versions_and_events(active):
    active.load_entities([{"entity_id": "a", "entity_type": "order", "state": "open", "properties": {}}])
    active.update_cache([("order", "h", "a")])
    active.normalize("shop", [{"kind": "placed", "at": "2024-05-01T10:00:00Z", "ref": "A", "total": 1}])
    assert active.clear() is None
    assert active.entity_count() == 0
    assert active.resolve_cache([("order", "h")])["resolved"] == [("order", "h", "a")]
    assert active.definition_hashes("v1")
    # the held event is still there
    out = active.interpret([(0, "o1", "order")])
    assert [s["entity_id"] for s in out["snapshots"]] == ["o1"]


def test_close_empties_everything_but_the_active_name(active, definitions):
    active.load_entities([{"entity_id": "a", "entity_type": "order", "state": "open", "properties": {}}])
    active.update_cache([("order", "h", "a")])
    active.normalize("shop", [{"kind": "placed", "at": "2024-05-01T10:00:00Z", "ref": "A", "total": 1}])
    assert active.close() is None
    assert active.entity_count() == 0
    assert active.resolve_cache([("order", "h")]) == {"resolved": [], "unresolved": [("order", "h")]}
    with pytest.raises(ValueError):
        active.definition_hashes("v1")
    with pytest.raises(RuntimeError) as e:
        active.interpret([])
    assert e.value.args == ("Active version 'v1' not found in compiled definitions",)
    with pytest.raises(RuntimeError) as e:
        active.tick("2024-01-01T00:00:00Z")
    assert e.value.args == ("Active version not found",)
    # compiling the remembered name makes it active again; no events are held
    active.compile("v1", definitions)
    assert active.interpret([(0, "o1", "order")]) == {"snapshots": [], "failures": []}
    # and the pool still works
    assert active.normalize("shop", [])["count"] == 0
