"""A small kit to test a definitions document, made for pytest.

A ``Scenario`` holds an engine object with the document compiled and plays
events through it the way an application does: it normalizes each event,
resolves its identity hints to entity ids (an entity is known by its entity
type and any of its hint values), interprets it and keeps every entity's
path through its states. Events are given raw (as a source delivers them) or
already typed (by event name and data fields, for tests that do not care
about raw formats); time passes with ``tick``::

    from tavelin.testing import Scenario

    def test_an_unpaid_order_is_cancelled_after_three_days():
        shop = Scenario.from_file("definitions.json")
        shop.raw("webshop", {"type": "order.placed", "at": "2024-05-02T10:00:00Z",
                             "email": "ann@example.com", "order": {"id": "o-1", "total": "59.90"}})
        shop.event("order_paid", {"order_id": "O-1", "amount": 10.0}, at="2024-05-02T11:00:00Z")
        shop.tick("2024-05-06T00:00:00Z")
        shop.expect("order", "O-1", state="cancelled", properties={"paid": 10.0},
                    fired=["placed: state_duration 3d"])

A failed expectation raises ``AssertionError`` whose message shows the
entity's path through its states (time, cause, state, changed properties).
An event that fails to normalize, or that fails an entity, raises
``ScenarioError`` (an ``AssertionError``) at once, unless the scenario was
made with ``strict=False``; then it is kept in ``failures`` and can be
expected with ``expect_failure``.

The kit is for tests: it keeps everything in memory and favours clear
messages over speed.
"""

from __future__ import annotations

import copy
import json
import math
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

from tavelin import TavelinCore
from tavelin._document import RULE_KINDS, Entity, entities, format_duration, members, obj, parse_duration
from tavelin.check import compile_error

TYPED_PREFIX = "typed:"
EVENT_FIELD = "\x00event"
TIME_FIELD = "\x00at"
_NANOS = 1_000_000_000


class ScenarioError(AssertionError):
    """An event the scenario could not play as asked: unknown names, normalization or entity failures."""


# -- instants ---------------------------------------------------------------------
def _text(at: str | datetime) -> str:
    if isinstance(at, datetime):
        if at.tzinfo is None:
            raise ScenarioError(f"the datetime {at!r} has no time zone: give an aware datetime or an RFC 3339 text")
        return at.isoformat()
    return at


def _nanos(text: str) -> int:
    """Nanoseconds since 1970 of an RFC 3339 text (nanosecond fractions kept)."""
    stamp = text.strip().replace("z", "Z").replace("Z", "+00:00")
    fraction = 0
    if "." in stamp:
        head, rest = stamp.split(".", 1)
        count = 0
        while count < len(rest) and rest[count].isdigit():
            count += 1
        digits, zone = rest[:count], rest[count:]
        fraction = int((digits + "000000000")[:9]) if digits else 0
        stamp = head + zone
    seconds = int(datetime.fromisoformat(stamp).timestamp())
    return seconds * _NANOS + fraction


def _format_nanos(nanos: int) -> str:
    seconds, fraction = divmod(nanos, _NANOS)
    text = datetime.fromtimestamp(seconds, tz=timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    if fraction:
        text += "." + f"{fraction:09d}".rstrip("0")
    return text + "+00:00"


# -- records ---------------------------------------------------------------------------
@dataclass(frozen=True)
class Firing:
    """A time rule that fired for an entity: in which state, which rule, when the threshold passed."""
    state: str
    index: int
    kind: str
    threshold: str
    at: str

    def __str__(self) -> str:
        return f"{self.state}: {self.kind} {self.threshold}"


@dataclass
class Step:
    """One change of an entity: when, why, and what it looked like afterwards."""
    at: str
    cause: str
    snapshot: dict[str, Any]
    firings: list[Firing] = field(default_factory=list)

    @property
    def state(self) -> str:
        return str(self.snapshot["state"])


def _rule_list(entity: Entity, state: str) -> list[tuple[int, dict[str, Any]]]:
    return [(i, obj(rule)) for i, rule in enumerate(entity.states.get(state, {}).get("after") or [])
            if isinstance(rule, dict)]


def due_firings(entity: Entity, snapshot: Mapping[str, Any], at: str) -> list[Firing]:
    """The time rules that fire, and change something, for an entity in ``snapshot`` at ``at``.

    Follows the core's order: the rules of the current state in list order, each
    measured from the entity's times as earlier rules of the same pass left them.
    """
    state = str(snapshot.get("state"))
    times = {"inactivity": snapshot.get("last_event_time"), "expiration": snapshot.get("created_time"),
             "state_duration": snapshot.get("state_entered_time")}
    now = _nanos(at)
    fired: list[Firing] = []
    for index, rule in _rule_list(entity, state):
        kind = rule.get("type")
        threshold = parse_duration(rule.get("threshold"))
        reference = times.get(kind) if kind in RULE_KINDS else None
        if reference is None or threshold is None:
            continue
        start = _nanos(reference)
        if max(now - start, 0) <= threshold * _NANOS:
            continue
        fire = start + threshold * _NANOS
        kinds = [next(iter(e)) if isinstance(e, dict) and len(e) == 1 else e for e in rule.get("effects") or []]
        if not any(k in ("transition", "set") for k in kinds):
            continue
        if "transition" in kinds:
            times["state_duration"] = _format_nanos(fire)
        fired.append(Firing(state, index, str(kind), format_duration(threshold), _format_nanos(fire)))
    return fired


def _same(expected: Any, actual: Any) -> bool:
    if isinstance(expected, float) and isinstance(actual, (int, float)) and not isinstance(actual, bool):
        return math.isclose(expected, actual, rel_tol=1e-9, abs_tol=1e-12)
    if isinstance(expected, (list, tuple)) and isinstance(actual, list):
        return len(expected) == len(actual) and all(_same(e, a) for e, a in zip(expected, actual))
    return type(expected) is type(actual) and expected == actual if isinstance(expected, bool) else expected == actual


def _short(value: Any) -> str:
    text = json.dumps(value, ensure_ascii=False, default=str)
    return text if len(text) <= 60 else text[:57] + "..."


class Scenario:
    """Events played through a definitions document, with expectations on the entities."""

    def __init__(self, definitions: Mapping[str, Any], *, strict: bool = True, workers: int = 1) -> None:
        document = copy.deepcopy(dict(definitions))
        failure = compile_error(document)
        if failure is not None:
            raise ScenarioError(f"the definitions do not compile: {failure}")
        self.document = document
        self.strict = strict
        self.entities: dict[str, Entity] = {e.name: e for e in entities(document)}
        self.sources: dict[str, dict[str, Any]] = {name: obj(s) for name, s in members(document.get("sources"))}
        self.core = TavelinCore(workers)
        self.core.compile("scenario", self._with_typed_sources(document))
        self.core.activate("scenario")
        self.identities: dict[tuple[str, str], str] = {}
        self.current: dict[str, dict[str, Any]] = {}
        self.steps: dict[str, list[Step]] = {}
        self.failures: list[dict[str, Any]] = []
        self.rejects: list[dict[str, Any]] = []

    @classmethod
    def from_file(cls, path: str | Path, **options: Any) -> Scenario:
        return cls(json.loads(Path(path).read_text(encoding="utf-8")), **options)

    def _with_typed_sources(self, document: dict[str, Any]) -> dict[str, Any]:
        """The document plus, per source, a source whose events take their data fields as they are."""
        extended = copy.deepcopy(document)
        sources = extended.setdefault("sources", {})
        for name, source in self.sources.items():
            events = {}
            for event_name, event in members(source.get("events")):
                event = obj(event)
                mappings = {}
                for field_name, mapping in members(event.get("mappings")):
                    mapping = obj(mapping)
                    typed = {"from": field_name}
                    typed.update({k: mapping[k] for k in ("type", "default") if k in mapping})
                    mappings[field_name] = typed
                events[event_name] = {"raw_type": event_name, "mappings": mappings, "hints": event.get("hints", {})}
            typed_source: dict[str, Any] = {"event_type": EVENT_FIELD, "timestamp": TIME_FIELD, "events": events}
            if isinstance(source.get("event_id"), list):
                typed_source["event_id"] = source["event_id"]
            sources[TYPED_PREFIX + name] = typed_source
        return extended

    # -- giving events ------------------------------------------------------------------
    def raw(self, source: str, event: Mapping[str, Any], *, at: str | datetime | None = None) -> list[Step]:
        """Play one raw event of ``source``; ``at`` replaces its timestamp field. Returns the changes."""
        if source not in self.sources:
            raise ScenarioError(f"no source '{source}' in the definitions (sources: {', '.join(self.sources)})")
        raw = dict(event)
        if at is not None:
            raw[self.sources[source]["timestamp"]] = _text(at)
        return self._play(source, raw, f"raw event of '{source}'")

    def raws(self, source: str, events: Iterable[Mapping[str, Any]]) -> list[Step]:
        """Play raw events of ``source`` one after the other."""
        steps: list[Step] = []
        for event in events:
            steps += self.raw(source, event)
        return steps

    def event(self, name: str, data: Mapping[str, Any], *, at: str | datetime,
              source: str | None = None) -> list[Step]:
        """Play one already typed event: its name, its data fields and its time. Returns the changes.

        The event's hints and identifiers come from the source event of that
        name (``source`` chooses when several sources define it).
        """
        defining = [s for s, d in self.sources.items() if name in obj(d.get("events"))]
        if source is not None:
            defining = [s for s in defining if s == source]
        if not defining:
            where = f"source '{source}'" if source else "any source"
            raise ScenarioError(f"no event named '{name}' in {where} of the definitions")
        chosen = defining[0]
        fields = set(obj(obj(self.sources[chosen]["events"][name]).get("mappings")))
        unknown = sorted(set(data) - fields)
        if unknown:
            raise ScenarioError(f"event '{name}' of source '{chosen}' has no data field {', '.join(map(repr, unknown))}"
                                f" (its fields: {', '.join(sorted(fields))})")
        raw = {**data, EVENT_FIELD: name, TIME_FIELD: _text(at)}
        return self._play(TYPED_PREFIX + chosen, raw, f"event of '{chosen}'")

    def tick(self, as_of: str | datetime) -> list[Step]:
        """Let time pass: fire the time rules of every entity as of ``as_of``. Returns the changes."""
        when = _format_nanos(_nanos(_text(as_of)))
        steps = []
        snapshots: list[dict[str, Any]] = list(self.core.tick(when))  # type: ignore[arg-type]
        for snapshot in snapshots:
            entity_id = snapshot["entity_id"]
            firings = due_firings(self.entities[snapshot["entity_type"]], self.current[entity_id], when)
            steps.append(self._record(snapshot, f"tick {when}", when, firings))
        return steps

    def _play(self, source: str, raw: dict[str, Any], what: str) -> list[Step]:
        result: Any = self.core.normalize(source, [raw])
        if result["failures"]:
            failure = result["failures"][0]
            self.rejects.append(failure)
            if self.strict:
                raise ScenarioError(f"the {what} did not normalize: {failure['error']}\n  event: {_short(raw)}")
            return []
        row = result["ledger_rows"][0]
        mapping = self._resolve(row)
        predicted = {entity_id: due_firings(self.entities[entity_type], self.current[entity_id], row["timestamp"])
                     for _, entity_id, entity_type in mapping if entity_id in self.current}
        outcome: Any = self.core.interpret(mapping)
        by_entity: dict[str, list[dict[str, Any]]] = {}
        for snapshot in outcome["snapshots"]:
            by_entity.setdefault(snapshot["entity_id"], []).append(snapshot)
        steps = []
        cause = f"{row['event_type']} ({row['event_id'][:10]})"
        for entity_id, snapshots in by_entity.items():
            firings = predicted.get(entity_id, [])
            previous = self.current.get(entity_id, {})
            first = snapshots[0]
            rule_first = bool(firings) and (len(snapshots) > 1 or (
                first.get("last_event_time") == previous.get("last_event_time")))
            for position, snapshot in enumerate(snapshots):
                if position == 0 and rule_first:
                    steps.append(self._record(snapshot, f"time rules before {row['event_type']}", row["timestamp"],
                                              firings))
                else:
                    steps.append(self._record(snapshot, cause, row["timestamp"], []))
        for failure in outcome["failures"]:
            self.failures.append({**failure, "event": row["event_type"], "at": row["timestamp"]})
        if outcome["failures"] and self.strict:
            lines = [f"the {what} {row['event_type']} at {row['timestamp']} failed "
                     f"{len(outcome['failures'])} entit{'y' if len(outcome['failures']) == 1 else 'ies'}:"]
            for failure in outcome["failures"]:
                lines.append(f"  {failure['entity_type']} {failure['entity_id']}: {failure['error']}")
                lines.append(self._path_text(failure["entity_id"], indent="    "))
            raise ScenarioError("\n".join(lines))
        return steps

    def _resolve(self, row: Mapping[str, Any]) -> list[tuple[int, str, str]]:
        """(0, entity id, entity type) for each entity type the event's hints name, as an application would."""
        mapping = []
        for entity_type in sorted(row["resolution_hints"]):
            if entity_type not in self.entities:
                continue
            hints = list(row["resolution_hints"][entity_type].values())
            if not hints:
                continue
            entity_id = next((self.identities[(entity_type, h)] for h in hints if (entity_type, h) in self.identities),
                             f"{entity_type}:{hints[0]}")
            for hint in hints:
                self.identities.setdefault((entity_type, hint), entity_id)
            mapping.append((0, entity_id, entity_type))
        return mapping

    def _record(self, snapshot: dict[str, Any], cause: str, at: str, firings: list[Firing]) -> Step:
        step = Step(at, cause, snapshot, firings)
        self.current[snapshot["entity_id"]] = snapshot
        self.steps.setdefault(snapshot["entity_id"], []).append(step)
        return step

    # -- looking at entities ------------------------------------------------------------
    def entity_id(self, entity_type: str, hint: str) -> str | None:
        """The id of the entity of that type that a hint value named; None when none did."""
        found = self.identities.get((entity_type, hint))
        if found is None:
            folded = {eid for (t, h), eid in self.identities.items() if t == entity_type and h.casefold() == hint.casefold()}
            if len(folded) == 1:
                found = folded.pop()
        return found

    def get(self, entity_type: str, hint: str) -> dict[str, Any] | None:
        """The entity's latest snapshot, or None when it does not exist."""
        entity_id = self.entity_id(entity_type, hint)
        return self.current.get(entity_id) if entity_id is not None else None

    def history(self, entity_type: str, hint: str) -> list[Step]:
        entity_id = self.entity_id(entity_type, hint)
        return list(self.steps.get(entity_id, [])) if entity_id is not None else []

    def fired(self, entity_type: str, hint: str) -> list[Firing]:
        """Every time rule that fired for the entity, in order."""
        return [firing for step in self.history(entity_type, hint) for firing in step.firings]

    def _path_text(self, entity_id: str, indent: str = "  ") -> str:
        steps = self.steps.get(entity_id, [])
        if not steps:
            return f"{indent}(no change recorded)"
        lines = []
        previous: dict[str, Any] = {}
        for step in steps:
            props = step.snapshot.get("properties", {})
            changed = {k: v for k, v in props.items() if k not in previous or previous[k] != v}
            previous = props
            detail = ", ".join(f"{k}={_short(v)}" for k, v in sorted(changed.items()))
            rules = "; ".join(f"{f} (passed {f.at})" for f in step.firings)
            cause = step.cause + (f": {rules}" if rules else "")
            lines.append(f"{indent}{step.at}  {cause}\n{indent}    -> {step.state}" + (f"  {detail}" if detail else ""))
        return "\n".join(lines)

    def describe(self, entity_type: str, hint: str) -> str:
        """The entity's path through its states, as the failure messages show it."""
        entity_id = self.entity_id(entity_type, hint)
        if entity_id is None:
            return f"{entity_type} '{hint}': no such entity"
        return f"{entity_type} '{hint}' ({entity_id}), its path through its states:\n" + self._path_text(entity_id)

    # -- expectations ---------------------------------------------------------------------
    def expect(self, entity_type: str, hint: str, *, state: str | None = None,
               properties: Mapping[str, Any] | None = None, fired: Sequence[str] | None = None,
               exists: bool = True) -> None:
        """Check the entity known by ``hint``: its state, some of its properties, the time rules that fired.

        ``fired`` lists every time rule that fired for the entity, in order, each
        written "state: type threshold" (such as "placed: state_duration 3d").
        """
        __tracebackhide__ = True
        if entity_type not in self.entities:
            raise AssertionError(f"no entity type '{entity_type}' in the definitions "
                                 f"(entity types: {', '.join(self.entities)})")
        snapshot = self.get(entity_type, hint)
        if not exists:
            if snapshot is not None:
                raise AssertionError(f"expected no {entity_type} '{hint}', but it exists\n"
                                     + self.describe(entity_type, hint))
            return
        if snapshot is None:
            known = sorted(h for t, h in self.identities if t == entity_type)
            raise AssertionError(f"expected a {entity_type} '{hint}', but none exists"
                                 f" (hints seen for {entity_type}: {', '.join(known) or 'none'})")
        problems = []
        if state is not None and snapshot["state"] != state:
            problems.append(f"state is '{snapshot['state']}', expected '{state}'")
        for name, expected in (properties or {}).items():
            actual = snapshot["properties"].get(name, _MISSING)
            if actual is _MISSING:
                problems.append(f"property '{name}' is missing, expected {_short(expected)}")
            elif not _same(expected, actual):
                problems.append(f"property '{name}' is {_short(actual)}, expected {_short(expected)}")
        if fired is not None:
            actual_fired = [str(f) for f in self.fired(entity_type, hint)]
            if actual_fired != list(fired):
                problems.append(f"time rules fired: {actual_fired or 'none'}, expected {list(fired) or 'none'}")
        if problems:
            raise AssertionError(f"{entity_type} '{hint}': " + "; ".join(problems) + "\n"
                                 + self.describe(entity_type, hint))

    def expect_failure(self, entity_type: str, hint: str, contains: str = "") -> None:
        """Check that an event failed the entity known by ``hint`` (needs ``strict=False``)."""
        __tracebackhide__ = True
        entity_id = self.entity_id(entity_type, hint) or f"{entity_type}:{hint}"
        mine = [f for f in self.failures if f["entity_id"] == entity_id]
        if not any(contains in f["error"] for f in mine):
            seen = "\n".join(f"  {f['event']} at {f['at']}: {f['error']}" for f in mine) or "  none"
            raise AssertionError(f"expected a failure of {entity_type} '{hint}' containing {contains!r}; "
                                 f"its failures:\n{seen}")


_MISSING = object()

__all__ = ["Firing", "Scenario", "ScenarioError", "Step", "due_firings"]
