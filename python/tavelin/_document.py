"""Walking a definitions document the way the compiler does.

The lint, the diagrams and the test kit read a document that has already
compiled. These helpers visit its items in the compiler's order (object
members in ascending byte order of their keys, arrays in array order) and name
each item with the compiler's own message context, for example
``Entity 'order' state 'placed' handler 'order_paid' effect 1``, so that what
the tools say points at the same place a compiler message would.
"""

from __future__ import annotations

import json
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

ACTING_IN_TIME_RULES = frozenset({"transition", "set"})
RULE_KINDS = ("inactivity", "expiration", "state_duration")
UNIT_SECONDS = {"d": 86400, "h": 3600, "m": 60, "s": 1}


def members(value: Any) -> list[tuple[str, Any]]:
    """The members of a JSON object in the compiler's order; nothing for another value."""
    if not isinstance(value, dict):
        return []
    return sorted(value.items(), key=lambda item: str(item[0]).encode("utf-8", "surrogatepass"))


def obj(value: Any) -> dict[str, Any]:
    return value if isinstance(value, dict) else {}


def arr(value: Any) -> list[Any]:
    return value if isinstance(value, list) else []


def quoted(value: Any) -> str:
    return f"'{value}'"


def parse_duration(text: Any) -> int | None:
    """A threshold text in whole seconds as the compiler reads it; None when it is not one."""
    if not isinstance(text, str):
        return None
    trimmed = text.strip()
    if len(trimmed) < 2 or trimmed[-1] not in UNIT_SECONDS:
        return None
    number = trimmed[:-1]
    digits = number[1:] if number.startswith("+") else number
    if not digits or not digits.isascii() or not digits.isdigit():
        return None
    value = int(digits)
    return value * UNIT_SECONDS[trimmed[-1]] if value < 2 ** 64 else None


def format_duration(seconds: int) -> str:
    """Seconds in the largest whole unit: 259200 is 3d, 5400 is 90m."""
    for unit in ("d", "h", "m"):
        if seconds and seconds % UNIT_SECONDS[unit] == 0:
            return f"{seconds // UNIT_SECONDS[unit]}{unit}"
    return f"{seconds}s"


def compact(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


@dataclass(frozen=True)
class Effect:
    """One effect of a handler or a time rule."""
    index: int
    kind: str                 # create, transition, set, increment, relate
    body: dict[str, Any]      # empty for create
    raw: Any                  # the effect as written
    path: str                 # "... effect 1"

    @property
    def body_path(self) -> str:
        return f"{self.path} '{self.kind}'"


def effect_of(index: int, raw: Any, path: str) -> Effect:
    if isinstance(raw, str):
        return Effect(index, raw, {}, raw, path)
    (kind, body), = raw.items()
    return Effect(index, kind, obj(body) if kind != "create" else {}, raw, path)


@dataclass(frozen=True)
class Handler:
    """A handler under a state's "when" (state set) or under "always" (state None)."""
    entity: str
    state: str | None
    event: str
    definition: dict[str, Any]
    path: str

    @property
    def guard(self) -> str | None:
        guard = self.definition.get("guard")
        return guard if isinstance(guard, str) else None

    @property
    def effects(self) -> list[Effect]:
        return [effect_of(i, raw, f"{self.path} effect {i}") for i, raw in enumerate(arr(self.definition.get("effects")))]


@dataclass(frozen=True)
class TimeRule:
    """An element of a state's "after" array."""
    entity: str
    state: str
    index: int
    definition: dict[str, Any]
    state_path: str

    @property
    def kind(self) -> str:
        return str(self.definition.get("type"))

    @property
    def threshold(self) -> int:
        return parse_duration(self.definition.get("threshold")) or 0

    @property
    def path(self) -> str:
        return f"{self.state_path} time rule {self.index}"

    @property
    def label(self) -> str:
        return f"{self.kind} {format_duration(self.threshold)}"

    @property
    def effects(self) -> list[Effect]:
        return [effect_of(i, raw, f"{self.state_path} time rule '{self.kind}' effect {i}")
                for i, raw in enumerate(arr(self.definition.get("effects")))]

    @property
    def transition(self) -> str | None:
        """The state the rule moves the entity to (the last transition wins), if any."""
        target = None
        for effect in self.effects:
            if effect.kind == "transition":
                target = effect.body.get("to")
        return target


class Entity:
    """One entity type of a compiled document."""

    def __init__(self, name: str, definition: dict[str, Any]) -> None:
        self.name = name
        self.definition = definition
        self.path = f"Entity '{name}'"
        self.starts: str = definition.get("starts", "")
        self.states: dict[str, dict[str, Any]] = {s: obj(d) for s, d in members(definition.get("states"))}
        self.properties: dict[str, dict[str, Any]] = dict(members(definition.get("properties")))
        self.identity: dict[str, dict[str, Any]] = dict(members(definition.get("identity")))

    def state_path(self, state: str) -> str:
        return f"{self.path} state '{state}'"

    def handlers(self) -> Iterator[Handler]:
        """Every handler: the states' "when" handlers in state order, then "always"."""
        for state, definition in self.states.items():
            for event, handler in members(definition.get("when")):
                yield Handler(self.name, state, event, handler, f"{self.state_path(state)} handler '{event}'")
        for event, handler in members(self.definition.get("always")):
            yield Handler(self.name, None, event, handler, f"{self.path} always handler '{event}'")

    def time_rules(self, state: str | None = None) -> Iterator[TimeRule]:
        for name, definition in self.states.items():
            if state is None or name == state:
                for index, rule in enumerate(arr(definition.get("after"))):
                    yield TimeRule(self.name, name, index, rule, self.state_path(name))


def entities(document: dict[str, Any]) -> list[Entity]:
    return [Entity(name, definition) for name, definition in members(document.get("entities"))]


@dataclass(frozen=True)
class SourceEvent:
    """An event of a source: its name, the raw type that selects it, its data fields."""
    source: str
    name: str
    definition: dict[str, Any]

    @property
    def path(self) -> str:
        return f"Source '{self.source}' event '{self.name}'"

    @property
    def raw_type(self) -> str:
        raw = self.definition.get("raw_type")
        return raw if isinstance(raw, str) else self.name

    @property
    def mappings(self) -> dict[str, dict[str, Any]]:
        return dict(members(self.definition.get("mappings")))


def source_events(document: dict[str, Any]) -> list[SourceEvent]:
    return [SourceEvent(source, name, obj(event))
            for source, definition in members(document.get("sources"))
            for name, event in members(obj(definition).get("events"))]
