"""Checks of a definitions document beyond what the compiler enforces.

The compiler accepts many documents that cannot work as meant: a transition
to a state that is not declared, a handler keyed by the raw type instead of
the event name, an unknown function (found only when evaluated), a mapping
type that fails every event, hints that resolve nothing. ``check`` compiles a
document with the core and then lints it. Each ``Finding`` has a path that
locates the item the way the compiler's messages do, a level ("error" for
what is certainly wrong, "warning" for what is probably wrong) and a message
that says what to change::

    from tavelin.check import check
    for finding in check(document):
        print(finding)        # Entity 'order' state 'placed' handler 'paid' effect 1 'transition': error: ...

A document that does not compile gives one error finding, the compiler's
message. ``tavelin check FILE`` prints the findings and exits 1 when any is an
error.
"""

from __future__ import annotations

import difflib
import re
from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import Any

from tavelin._document import (
    ACTING_IN_TIME_RULES, Entity, Handler, SourceEvent, TimeRule, arr, compact, entities, members, obj,
    source_events,
)
from tavelin._expressions import BUILTINS, scan

ERROR = "error"
WARNING = "warning"
MAPPING_TYPES = ("string", "number", "integer", "boolean", "datetime")
_LOOKS_LIKE_EXPRESSION = re.compile(r"\b(?:event|entity)\.[A-Za-z_]")
# No instant the core holds is this far from another: a longer threshold never passes.
NEVER_SECONDS = 10_000 * 366 * 86400


@dataclass(frozen=True, order=True)
class Finding:
    """One finding: where, how bad, and what to change."""
    path: str
    level: str
    message: str
    code: str = field(default="", compare=False)

    def __str__(self) -> str:
        return f"{self.path}: {self.level}: {self.message}"


def has_errors(findings: Iterable[Finding]) -> bool:
    return any(f.level == ERROR for f in findings)


def compile_error(document: Any) -> Finding | None:
    """The compiler's verdict on the document, as a finding; None when it compiles."""
    from tavelin import TavelinCore

    if not isinstance(document, dict):
        return Finding("definitions", ERROR, "definitions must be a JSON object", "compile")
    try:
        TavelinCore(1).compile("check", document)
    except RuntimeError as exc:
        text = str(exc).removeprefix("Definition error: ")
        where, sep, message = text.partition(": ")
        if not sep:
            where, message = "definitions", text
        return Finding(where, ERROR, message, "compile")
    except (TypeError, ValueError) as exc:
        return Finding("definitions", ERROR, f"not a JSON document: {exc}", "compile")
    return None


def check(document: Any) -> list[Finding]:
    """Compile the document, then lint it; the findings in document order."""
    failure = compile_error(document)
    if failure is not None:
        return [failure]
    return lint(document)


def lint(document: dict[str, Any]) -> list[Finding]:
    """Lint a document that compiles (``check`` makes sure of that first)."""
    return _Linter(document).run()


def _suggest(name: str, choices: Iterable[str]) -> str:
    close = difflib.get_close_matches(name, list(choices), n=1, cutoff=0.6)
    return f" (did you mean '{close[0]}'?)" if close else ""


def _listing(names: Iterable[str]) -> str:
    names = sorted(names)
    return ", ".join(f"'{n}'" for n in names) if names else "none"


@dataclass
class _Site:
    """Where an expression is evaluated, and so what it can see."""
    path: str
    key: str                              # guard, condition, compute, normalize
    context: str                          # handler, property, time rule, mapping, normalizer
    entity: Entity | None = None
    event: str | None = None              # the handler's event name


class _Linter:
    def __init__(self, document: dict[str, Any]) -> None:
        self.document = document
        self.findings: list[Finding] = []
        self.entities = entities(document)
        self.entity_names = {e.name for e in self.entities}
        self.events = source_events(document)
        self.has_sources = bool(members(document.get("sources")))
        self.event_fields: dict[str, set[str]] = {}
        for event in self.events:
            self.event_fields.setdefault(event.name, set()).update(event.mappings)
        # Per entity: properties read (with where) and written.
        self.reads: dict[str, dict[str, str]] = {}
        self.writes: dict[str, set[str]] = {}

    def add(self, path: str, level: str, code: str, message: str) -> None:
        self.findings.append(Finding(path, level, message, code))

    def run(self) -> list[Finding]:
        for entity in self.entities:
            self.reads[entity.name] = {}
            self.writes[entity.name] = set()
            self.entity(entity)
        for event in self.events:
            self.source_event(event)
        self.sources()
        return self.findings

    # -- entities -------------------------------------------------------------
    def entity(self, entity: Entity) -> None:
        states = entity.states
        if entity.starts not in states:
            self.add(entity.path, ERROR, "starts-unknown",
                     f"starts in '{entity.starts}', which is not one of its states ({_listing(states)}): "
                     f"declare it under 'states' or correct 'starts'{_suggest(entity.starts, states)}")
        elif not self.creates(entity):
            self.add(entity.path, ERROR, "never-created",
                     f"no handler of the starting state '{entity.starts}' or of 'always' has a create effect, "
                     f"so no entity of this type is ever created: add \"create\" to the handler that should "
                     f"bring one into existence")
        offered = {hint for event in self.events for hints in [obj(event.definition.get("hints")).get(entity.name)]
                   for hint in arr(hints) if isinstance(hint, str)}
        for name, identity in entity.identity.items():
            if self.has_sources and name not in offered:
                self.add(f"{entity.path} identity field '{name}'", WARNING, "identity-never-offered",
                         f"no source event offers a '{name}' hint for '{entity.name}', so this identity field "
                         f"is never used: list '{name}' under an event's hints, or correct the name"
                         f"{_suggest(name, offered)}")
            if isinstance(identity.get("normalize"), str):
                self.expression(_Site(f"{entity.path} identity field '{name}'", "normalize", "normalizer"),
                                identity["normalize"])
        for name, prop in entity.properties.items():
            if isinstance(prop.get("compute"), str):
                self.writes[entity.name].add(name)
                self.expression(_Site(f"{entity.path} property '{name}'", "compute", "property", entity),
                                prop["compute"])
        for handler in entity.handlers():
            self.handler(entity, handler)
        for rule in entity.time_rules():
            self.time_rule(entity, rule)
        self.reachability(entity)
        self.properties(entity)

    def creates(self, entity: Entity) -> bool:
        return any(effect.kind == "create" for handler in entity.handlers()
                   if handler.state in (None, entity.starts) for effect in handler.effects)

    def handler(self, entity: Entity, handler: Handler) -> None:
        if self.has_sources and handler.event not in self.event_fields:
            raw_matches = [e for e in self.events if e.raw_type == handler.event]
            if raw_matches:
                named = raw_matches[0]
                self.add(handler.path, ERROR, "handler-raw-type",
                         f"'{handler.event}' is the raw type of event '{named.name}' of source '{named.source}'; "
                         f"handlers are keyed by the event name, so this one never runs: "
                         f"rename the key to '{named.name}'")
            else:
                self.add(handler.path, ERROR, "handler-unknown-event",
                         f"no source defines an event named '{handler.event}', so this handler never runs: "
                         f"use one of the event names ({_listing(self.event_fields)})"
                         f"{_suggest(handler.event, self.event_fields)}")
        if handler.guard is not None:
            self.expression(_Site(handler.path, "guard", "handler", entity, handler.event), handler.guard)
        effects = handler.effects
        kinds = {effect.kind for effect in effects}
        if (handler.state is None and "create" not in kinds and handler.guard is None
                and kinds & {"transition", "set", "increment"}):
            self.add(handler.path, WARNING, "always-without-create",
                     "an always handler also runs for entities that do not exist yet, and its "
                     f"{_listing(kinds & {'transition', 'set', 'increment'})} effects then fail the entity: "
                     "put \"create\" first, or add a guard")
        for effect in effects:
            if effect.kind == "create" and handler.state not in (None, entity.starts):
                self.add(effect.path, WARNING, "create-outside-start",
                         f"does nothing: only handlers of the starting state '{entity.starts}' and always "
                         f"handlers create entities, and in state '{handler.state}' the entity already exists")
            self.effect(entity, effect, _Site(effect.path, "condition", "handler", entity, handler.event))

    def effect(self, entity: Entity, effect: Any, site: _Site, in_time_rule: bool = False) -> None:
        body = effect.body
        if effect.kind == "create":
            if isinstance(effect.raw, dict) and isinstance(effect.raw["create"], dict) \
                    and effect.raw["create"].get("condition") is not None:
                self.add(effect.body_path, ERROR, "create-condition",
                         "a create effect takes no condition: it is ignored and the entity is always created; "
                         "move the condition to the handler's 'guard'")
            return
        condition = body.get("condition")
        if isinstance(condition, str):
            if in_time_rule:
                self.add(effect.path, WARNING, "time-rule-condition",
                         "conditions are not evaluated in time rules, so this effect always runs: "
                         "remove the condition, or split the state")
            else:
                self.expression(site, condition)
        if effect.kind == "transition":
            target = body.get("to")
            if target not in entity.states:
                self.add(effect.body_path, ERROR, "transition-unknown-state",
                         f"transition to '{target}', which is not one of the states of '{entity.name}' "
                         f"({_listing(entity.states)}): declare it under 'states' or correct the name"
                         f"{_suggest(str(target), entity.states)}")
        elif effect.kind in ("set", "increment"):
            prop = body.get("property")
            self.writes[entity.name].add(prop)
            if prop not in entity.properties:
                self.add(effect.body_path, WARNING, "undeclared-property",
                         f"{effect.kind}s '{prop}', which '{entity.name}' does not declare under 'properties' "
                         f"(so it has no default): declare it or correct the name"
                         f"{_suggest(str(prop), entity.properties)}")
            if effect.kind == "set" and "compute" in body and isinstance(body["compute"], str):
                self.expression(_Site(effect.body_path, "compute", site.context, entity, site.event),
                                body["compute"])
            if effect.kind == "set" and isinstance(body.get("from"), str):
                self.from_path(entity, effect, site, body["from"])
            literal = body.get("value")
            if effect.kind == "set" and isinstance(literal, str) and _LOOKS_LIKE_EXPRESSION.search(literal):
                self.add(effect.body_path, WARNING, "value-looks-like-expression",
                         f"stores the text '{literal}' as it is: 'value' is a literal; write 'compute' to "
                         f"evaluate it as an expression")
            if effect.kind == "increment" and in_time_rule:
                pass                                  # reported with the other inert effects
        elif effect.kind == "relate":
            target = body.get("target")
            if target not in self.entity_names:
                self.add(effect.body_path, ERROR, "relate-unknown-target",
                         f"relates to entity type '{target}', which is not defined, so no relationship is ever "
                         f"made: use one of {_listing(self.entity_names)}{_suggest(str(target), self.entity_names)}")
            fields = self.event_fields.get(site.event or "")
            if fields is not None and not in_time_rule:
                for name, hint_fields in members(body.get("hints")):
                    for hint in arr(hint_fields):
                        if isinstance(hint, str) and hint not in fields:
                            self.add(effect.body_path, ERROR, "relate-unmapped-field",
                                     f"hint field '{hint}' (under '{name}') is not a data field of event "
                                     f"'{site.event}' ({_listing(fields)}), so it never finds an entity"
                                     f"{_suggest(hint, fields)}")

    def from_path(self, entity: Entity, effect: Any, site: _Site, text: str) -> None:
        segments = text.split(".")
        if len(segments) < 2 or segments[0] not in ("event", "entity"):
            self.add(effect.body_path, ERROR, "from-path",
                     f"'from' path '{text}' always gives null: write 'event.<field>' or 'entity.<property>'")
        elif segments[0] == "entity":
            self.reads[entity.name].setdefault(segments[1], effect.body_path)
        elif site.context == "time rule":
            self.add(effect.body_path, WARNING, "time-rule-event",
                     f"'from' path '{text}' gives null: a time rule has no event; use a 'value' or read "
                     f"'entity.<property>'")
        else:
            self.event_field(effect.body_path, site.event, segments[1], f"'from' path '{text}'")

    def event_field(self, path: str, event: str | None, name: str, what: str) -> None:
        fields = self.event_fields.get(event or "")
        if fields is not None and name not in fields:
            self.add(path, ERROR, "unknown-event-field",
                     f"{what} reads '{name}', which is not a data field of event '{event}' "
                     f"({_listing(fields)}), so it is always null: map it in the source or correct the name"
                     f"{_suggest(name, fields)}")

    # -- time rules -------------------------------------------------------------
    def time_rule(self, entity: Entity, rule: TimeRule) -> None:
        effects = rule.effects
        for effect in effects:
            if effect.kind not in ACTING_IN_TIME_RULES:
                self.add(effect.path, WARNING, "inert-time-rule-effect",
                         f"'{effect.kind}' does nothing in a time rule; only transition and set act there")
            self.effect(entity, effect, _Site(effect.path, "condition", "time rule", entity), in_time_rule=True)
        if not any(effect.kind in ACTING_IN_TIME_RULES for effect in effects):
            self.add(rule.path, WARNING, "time-rule-no-effect",
                     f"the {rule.label} rule fires but changes nothing: give it a transition or a set effect, "
                     f"or remove it")
        if rule.threshold > NEVER_SECONDS:
            self.add(rule.path, WARNING, "threshold-unreachable",
                     f"threshold '{rule.definition.get('threshold')}' is longer than ten thousand years, so it "
                     f"can never be reached: use a shorter threshold")
            return
        for other in entity.time_rules(rule.state):
            target = other.transition
            if other.index == rule.index or target is None or target == rule.state:
                continue
            earlier = other.threshold < rule.threshold or (
                other.threshold == rule.threshold and other.index < rule.index)
            # Elapsed times compare only when both rules measure from the same instant, or the
            # other measures from creation, which comes before every other reference.
            comparable = other.kind == rule.kind or other.kind == "expiration"
            if earlier and comparable:
                self.add(rule.path, WARNING, "threshold-unreachable",
                         f"the {rule.label} threshold can never be reached: time rule {other.index} "
                         f"({other.label}) moves the entity to '{target}' first; shorten this threshold or "
                         f"lengthen that one")
                break

    # -- states -----------------------------------------------------------------
    def reachability(self, entity: Entity) -> None:
        targets: dict[str | None, set[str]] = {}
        for handler in entity.handlers():
            for effect in handler.effects:
                if effect.kind == "transition":
                    targets.setdefault(handler.state, set()).add(str(effect.body.get("to")))
        for rule in entity.time_rules():
            if rule.transition is not None:
                targets.setdefault(rule.state, set()).add(rule.transition)
        always = targets.get(None, set())
        reached = {entity.starts}
        todo = [entity.starts]
        while todo:
            state = todo.pop()
            for target in targets.get(state, set()) | always:
                if target not in reached:
                    reached.add(target)
                    todo.append(target)
        for state in entity.states:
            if state not in reached:
                self.add(entity.state_path(state), WARNING, "unreachable-state",
                         f"no transition leads here from the starting state '{entity.starts}', so no entity is "
                         f"ever in this state: add a transition to it, or remove it")
                continue
            exits = (targets.get(state, set()) | always) - {state}
            rules = list(entity.time_rules(state))
            if rules and not exits:
                aimless = [r for r in rules if r.transition is None or r.transition == state]
                if aimless:
                    labels = ", ".join(f"{r.index} ({r.label})" for r in aimless)
                    self.add(entity.state_path(state), WARNING, "dead-end-time-rules",
                             f"this state has no way out, and its time rules {labels} lead to no other "
                             f"state: a rule that only sets fires again at every tick and every event; "
                             f"give it a transition, or remove it")

    # -- properties ---------------------------------------------------------------
    def properties(self, entity: Entity) -> None:
        reads = self.reads[entity.name]
        writes = self.writes[entity.name]
        for name, where in reads.items():
            if name in writes:
                continue
            if name not in entity.properties:
                self.add(where, ERROR, "unknown-property",
                         f"reads property '{name}', which '{entity.name}' does not declare and nothing sets, so "
                         f"it is always null: correct the name{_suggest(name, entity.properties)}")
            else:
                default = entity.properties[name].get("default")
                holds = f"its default {compact(default)}" if "default" in entity.properties[name] else "null"
                self.add(f"{entity.path} property '{name}'", WARNING, "never-written",
                         f"is read (at {where}) but never written: no set, increment or compute gives it a "
                         f"value, so it always holds {holds}")
        for handler in entity.handlers():
            for effect in handler.effects:
                if effect.kind != "increment":
                    continue
                prop = effect.body.get("property")
                default = obj(entity.properties.get(str(prop))).get("default")
                numeric = isinstance(default, (int, float)) and not isinstance(default, bool)
                if not numeric and not self.is_set(entity, prop):
                    self.add(effect.body_path, ERROR, "increment-null",
                             f"increments '{prop}', which starts as {compact(default)} and nothing sets first, "
                             f"so the increment fails the entity: give '{prop}' a numeric default such as 0")

    def is_set(self, entity: Entity, prop: Any) -> bool:
        return any(effect.kind == "set" and effect.body.get("property") == prop
                   for handler in entity.handlers() for effect in handler.effects)

    # -- expressions ----------------------------------------------------------------
    def expression(self, site: _Site, text: str) -> None:
        found = scan(text)
        where = f"{site.key} '{text}'"
        for call in found.calls:
            limits = BUILTINS.get(call.name)
            if limits is None:
                self.add(site.path, ERROR, "unknown-function",
                         f"{where} calls '{call.name}', which is not a built-in function, so every evaluation "
                         f"fails{_suggest(call.name, BUILTINS)}; the functions are listed in "
                         f"docs/expressions.md")
                continue
            low, high = limits
            if call.arguments < low or (high is not None and call.arguments > high):
                wanted = f"at least {low}" if high is None else str(low)
                self.add(site.path, ERROR, "argument-count",
                         f"{where} calls '{call.name}' with {call.arguments} argument"
                         f"{'' if call.arguments == 1 else 's'}; it takes {wanted}, so every evaluation fails")
        for path in found.paths:
            segments = path.segments
            if len(segments) == 1:
                if not (site.context == "normalizer" and segments[0] == "value"):
                    hint = "the hint text is 'value'" if site.context == "normalizer" else \
                        "write 'event.<field>' or 'entity.<property>'"
                    self.add(site.path, WARNING, "bare-name",
                             f"{where} reads '{segments[0]}', a local variable that does not exist here, so it "
                             f"is always null: {hint}")
                continue
            head, name = segments[0], segments[1]
            if head not in ("event", "entity"):
                self.add(site.path, ERROR, "unknown-context",
                         f"{where} reads '{path.text}', which fails when evaluated: a path starts with "
                         f"'event' or 'entity'")
                continue
            if len(segments) > 2:
                self.add(site.path, WARNING, "deep-path",
                         f"{where} reads '{path.text}', which is always null: values have no named members; "
                         f"map the nested field to a data field of its own")
                continue
            if head == "entity":
                if site.context in ("mapping", "normalizer"):
                    self.add(site.path, WARNING, "no-entity",
                             f"{where} reads '{path.text}', but there is no entity while events are normalized, "
                             f"so it is always null")
                elif site.entity is not None:
                    self.reads[site.entity.name].setdefault(name, site.path)
            elif site.context in ("property", "time rule", "normalizer"):
                what = {"property": "a computed property", "time rule": "a time rule",
                        "normalizer": "an identity normalizer"}[site.context]
                self.add(site.path, WARNING, "no-event",
                         f"{where} reads '{path.text}', but {what} sees no event, so it is always null")
            elif site.context == "handler":
                self.event_field(site.path, site.event, name, where)

    # -- sources ----------------------------------------------------------------------
    def source_event(self, event: SourceEvent) -> None:
        mappings = event.mappings
        for name, mapping in mappings.items():
            path = f"{event.path} mapping '{name}'"
            kind = mapping.get("type")
            if "type" in mapping and not isinstance(kind, str):
                self.add(path, WARNING, "mapping-type",
                         f"'type' {compact(kind)} is not a text, so it is ignored and the value is not converted: "
                         f"use one of {', '.join(MAPPING_TYPES)}")
            elif isinstance(kind, str) and kind not in MAPPING_TYPES:
                self.add(path, ERROR, "mapping-type",
                         f"unknown type '{kind}': every event of this kind fails to normalize; use one of "
                         f"{', '.join(MAPPING_TYPES)}{_suggest(kind, MAPPING_TYPES)}")
            has_from = isinstance(mapping.get("from"), str)
            if has_from and mapping["from"].startswith("event."):
                self.add(path, WARNING, "mapping-event-prefix",
                         f"'from' path '{mapping['from']}' starts at the raw event's top level, where there is "
                         f"usually no field 'event': write '{mapping['from'][len('event.'):]}'")
            has_compute = isinstance(mapping.get("compute"), str)
            if has_from and has_compute:
                self.add(path, WARNING, "mapping-from-and-compute",
                         "has both 'from' and 'compute'; 'from' wins and 'compute' is never used: remove one")
            elif not has_from and not has_compute and mapping.get("default") is None:
                self.add(path, WARNING, "mapping-empty",
                         "has neither 'from' nor 'compute' nor a default, so the field is always null")
            if has_compute and not has_from:
                self.expression(_Site(path, "compute", "mapping"), mapping["compute"])
        for entity_type, fields in members(event.definition.get("hints")):
            path = f"{event.path} hints '{entity_type}'"
            if entity_type not in self.entity_names:
                self.add(path, ERROR, "hint-unknown-entity",
                         f"hints name entity type '{entity_type}', which is not defined, so these hints resolve "
                         f"nothing: use one of {_listing(self.entity_names)}"
                         f"{_suggest(entity_type, self.entity_names)}")
            if not isinstance(fields, list):
                self.add(path, WARNING, "hint-not-array",
                         f"{compact(fields)} is not an array of data field names, so it is ignored")
                continue
            identity = next((e.identity for e in self.entities if e.name == entity_type), {})
            normalized = any(isinstance(obj(f).get("normalize"), str) for f in identity.values())
            for hint in fields:
                if not isinstance(hint, str):
                    continue
                if hint not in mappings:
                    self.add(path, ERROR, "hint-unmapped-field",
                             f"hint field '{hint}' is not a mapped data field of this event, so it never carries "
                             f"a hint: map it under 'mappings' or correct the name{_suggest(hint, mappings)}")
                elif normalized and hint not in identity:
                    self.add(path, WARNING, "hint-not-identity",
                             f"'{hint}' is not an identity field of '{entity_type}', so its hints are not "
                             f"normalized like {_listing(identity)}: add '{hint}' under its 'identity'")

    def sources(self) -> None:
        for source, definition in members(self.document.get("sources")):
            events = [e for e in self.events if e.source == source]
            seen: dict[str, str] = {}
            for event in events:
                if event.raw_type in seen:
                    self.add(event.path, ERROR, "duplicate-raw-type",
                             f"raw type '{event.raw_type}' also selects event '{seen[event.raw_type]}', so raw "
                             f"events of that type become only one of the two: give each event its own "
                             f"'raw_type'")
                else:
                    seen[event.raw_type] = event.name
            mapped = set().union(*(e.mappings for e in events)) if events else set()
            for name in arr(obj(definition).get("event_id")):
                if isinstance(name, str) and name not in mapped:
                    self.add(f"Source '{source}'", WARNING, "event-id-unmapped",
                             f"'event_id' names '{name}', which no event of this source maps, so it adds nothing "
                             f"to the identifiers{_suggest(name, mapped)}")


__all__ = ["ERROR", "WARNING", "Finding", "check", "compile_error", "has_errors", "lint"]
