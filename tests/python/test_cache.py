"""The identity cache methods."""

import collections

import pytest


def test_resolve_on_empty_cache(core):
    assert core.resolve_cache([("customer", "4711"), ("order", "x")]) == {
        "resolved": [],
        "unresolved": [("customer", "4711"), ("order", "x")],
    }
    assert core.resolve_cache([]) == {"resolved": [], "unresolved": []}


def test_update_resolve_scoped_by_type(core):
    assert core.update_cache([("customer", "4711", "id-1")]) is None
    out = core.resolve_cache([("customer", "4711"), ("supplier", "4711"), ("customer", "4711")])
    assert list(out) == ["resolved", "unresolved"]
    assert out["resolved"] == [("customer", "4711", "id-1"), ("customer", "4711", "id-1")]
    assert out["unresolved"] == [("supplier", "4711")]
    assert all(type(t) is tuple for t in out["resolved"] + out["unresolved"])


def test_later_tuple_wins_and_overwrites(core):
    core.update_cache([("customer", "4711", "id-1"), ("customer", "4711", "id-2")])
    assert core.resolve_cache([("customer", "4711")])["resolved"] == [("customer", "4711", "id-2")]
    core.update_cache([("customer", "4711", "id-3")])
    assert core.resolve_cache([("customer", "4711")])["resolved"] == [("customer", "4711", "id-3")]


def test_pairs_do_not_collide(core):
    core.update_cache([("ab", "c", "1"), ("a", "bc", "2"), ("a\x00b", "c", "3"), ("", "", "4")])
    out = core.resolve_cache([("ab", "c"), ("a", "bc"), ("a\x00b", "c"), ("", ""), ("a", "b\x00c")])
    assert out["resolved"] == [("ab", "c", "1"), ("a", "bc", "2"), ("a\x00b", "c", "3"), ("", "", "4")]
    assert out["unresolved"] == [("a", "b\x00c")]


def test_remove_from_cache(core):
    core.update_cache([("customer", "a", "1"), ("customer", "b", "2")])
    assert core.remove_from_cache([("customer", "a"), ("customer", "never"), ("supplier", "b")]) is None
    assert core.resolve_cache([("customer", "a"), ("customer", "b")]) == {
        "resolved": [("customer", "b", "2")],
        "unresolved": [("customer", "a")],
    }


def test_clear_identity_cache_keeps_entities(core):
    core.load_entities([{"entity_id": "e", "entity_type": "t", "state": "s", "properties": {}}])
    core.update_cache([("customer", "a", "e")])
    assert core.clear_identity_cache() is None
    assert core.resolve_cache([("customer", "a")])["resolved"] == []
    assert core.entity_count() == 1


Pair = collections.namedtuple("Pair", "entity_type hint")


def test_tuple_subclasses_and_unicode(core):
    core.update_cache([("k\u00fcnde", "\U0001f600", "id-\u00e9")])
    assert core.resolve_cache([Pair("k\u00fcnde", "\U0001f600")])["resolved"] == [("k\u00fcnde", "\U0001f600", "id-\u00e9")]


BAD_PAIRS = [
    ("str instead of list", "ab", TypeError, None),
    ("dict", {"a": "b"}, TypeError, None),
    ("list item", [["a", "b"]], TypeError, None),
    ("non-str item", [("a", 1)], TypeError, None),
    ("short", [("a",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ("long", [("a", "b", "c")], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ("lone surrogate", [("a", "\ud800")], UnicodeEncodeError, None),
]


@pytest.mark.parametrize("hints,error,message", [c[1:] for c in BAD_PAIRS], ids=[c[0] for c in BAD_PAIRS])
@pytest.mark.parametrize("method", ["resolve_cache", "remove_from_cache"])
def test_pair_argument_errors(core, method, hints, error, message):
    core.update_cache([("a", "b", "1")])
    with pytest.raises(error) as e:
        getattr(core, method)([("a", "b")] + hints if isinstance(hints, list) else hints)
    if message:
        assert e.value.args == (message,)
    assert core.resolve_cache([("a", "b")])["resolved"] == [("a", "b", "1")]


BAD_TRIPLES = [
    ("str instead of list", "abc", TypeError, None),
    ("list item", [["a", "b", "c"]], TypeError, None),
    ("non-str item", [("a", "b", None)], TypeError, None),
    ("short", [("a", "b")], ValueError, "expected tuple of length 3, but got tuple of length 2"),
]


@pytest.mark.parametrize("mappings,error,message", [c[1:] for c in BAD_TRIPLES], ids=[c[0] for c in BAD_TRIPLES])
def test_update_argument_errors_change_nothing(core, mappings, error, message):
    with pytest.raises(error) as e:
        core.update_cache([("a", "b", "1")] + mappings if isinstance(mappings, list) else mappings)
    if message:
        assert e.value.args == (message,)
    assert core.resolve_cache([("a", "b")])["resolved"] == []
