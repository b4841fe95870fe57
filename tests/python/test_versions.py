"""compile, activate and definition_hashes."""

import re

import pytest

from tavelin import TavelinCore

HEX64 = re.compile(r"^[0-9a-f]{64}$")


def test_compile_activate_and_hashes(core, definitions):
    assert core.compile("v1", definitions) is None
    hashes = core.definition_hashes("v1")
    assert list(hashes) == ["definition_hash", "source_hash", "identity_hash"]
    assert all(HEX64.match(h) for h in hashes.values())
    assert core.activate("v1") is None
    assert core.activate("v1") is None  # again: no change
    assert core.normalize("shop", [])["count"] == 0


def test_recompile_replaces_and_stays_active(core, definitions):
    core.compile("v1", {})
    core.activate("v1")
    empty = core.definition_hashes("v1")
    with pytest.raises(ValueError):
        core.normalize("shop", [])
    core.compile("v1", definitions)
    assert core.definition_hashes("v1") != empty
    assert core.normalize("shop", [])["count"] == 0  # the new "v1", without a new activate


def test_hashes_of_an_inactive_version(core, definitions):
    core.compile("v1", definitions)
    core.compile("v2", {})
    core.activate("v1")
    other = TavelinCore()
    other.compile("x", {})
    assert core.definition_hashes("v2") == other.definition_hashes("x")


def test_tuples_and_non_str_keys_reach_the_compiler_as_json(core):
    """json.dumps turns tuples into arrays and the key 1 into "1"."""
    with_tuple = {"entities": {"e": {"starts": "s", "identity": {}, "states": {"s": {"after": ({"type": "x"},)}}}}}
    with pytest.raises(RuntimeError) as e:
        core.compile("v", with_tuple)
    assert e.value.args[0].startswith("Definition error: ")
    assert "type" in e.value.args[0]
    core.compile("v", {"sources": {1: {"event_type": "t", "timestamp": "ts", "events": {}}}})
    core.activate("v")
    assert core.normalize("1", [])["count"] == 0


@pytest.mark.parametrize("version", ["v1", "base", ""])
def test_activate_uncompiled(core, version):
    with pytest.raises(ValueError) as e:
        core.activate(version)
    assert e.value.args == (f"Version '{version}' has not been compiled",)
    with pytest.raises(ValueError) as e:
        core.definition_hashes(version)
    assert e.value.args == (f"Version '{version}' has not been compiled",)


def test_failed_activate_keeps_the_active_version(core, definitions):
    core.compile("v1", definitions)
    core.activate("v1")
    with pytest.raises(ValueError):
        core.activate("v2")
    assert core.normalize("shop", [])["count"] == 0


COMPILE_FAILURES = [
    ("nan", {"sources": {"s": {"x": float("nan")}}}, RuntimeError,
     "Definition error: Failed to parse definitions JSON: "),
    ("infinity", {"a": [float("inf")]}, RuntimeError, "Definition error: Failed to parse definitions JSON: "),
    ("lone surrogate", {"a": "\ud800"}, RuntimeError, "Definition error: Failed to parse definitions JSON: "),
    ("set", {"a": {1, 2}}, TypeError, "not JSON serializable"),
    ("compile error", {"entities": {"order": {"identity": {}, "states": {}}}}, RuntimeError, "Definition error: "),
    ("not an object", {"entities": []}, RuntimeError, "Definition error: "),
]


@pytest.mark.parametrize("doc,error,text", [c[1:] for c in COMPILE_FAILURES], ids=[c[0] for c in COMPILE_FAILURES])
def test_compile_failures_leave_versions_unchanged(core, definitions, doc, error, text):
    core.compile("v1", definitions)
    before = core.definition_hashes("v1")
    with pytest.raises(error) as e:
        core.compile("v1", doc)
    assert text in str(e.value)
    with pytest.raises(error):
        core.compile("v2", doc)
    assert core.definition_hashes("v1") == before
    with pytest.raises(ValueError):
        core.definition_hashes("v2")


def test_compile_error_is_the_displayed_engine_error(core):
    with pytest.raises(RuntimeError) as e:
        core.compile("v", {"entities": {"order": {"identity": {}, "states": {}}}})
    assert len(e.value.args) == 1
    assert e.value.args[0].startswith("Definition error: ")
    assert "order" in e.value.args[0]


class Odd(dict):
    pass


@pytest.mark.parametrize(
    "args,error",
    [
        ((1, {}), TypeError),
        (("v", []), TypeError),
        (("v", None), TypeError),
        ((b"v", {}), TypeError),
    ],
)
def test_compile_argument_types(core, args, error):
    with pytest.raises(error) as e:
        core.compile(*args)
    assert ("version" if not isinstance(args[0], str) else "definitions") in str(e.value)


def test_compile_accepts_dict_subclass(core):
    core.compile("v", Odd())
    assert core.definition_hashes("v")


@pytest.mark.parametrize("method", ["activate", "definition_hashes"])
def test_version_argument_must_be_str(core, method):
    with pytest.raises(TypeError):
        getattr(core, method)(1)
