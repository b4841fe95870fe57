"""The dashboard's queries over the runtime's tables (see docs/runtime.md, "Storage schema").

Each function takes a ``Reader`` (one read-only transaction) and returns plain
data (dicts, lists, texts, numbers) that both the HTML pages and the JSON API
show. Lists are read a page at a time through ``paging.read_page`` on indexed
keys; every value from the database is handed on as data, never as markup.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from tavelin.dashboard.database import Reader
from tavelin.dashboard.paging import BadRequest, Keyset, Page, read_page

HISTORY_PAGE = 100
LINKS_SHOWN = 200
SEARCH_LIMIT = 100


# -- definitions and meta -----------------------------------------------------

def schema_version(reader: Reader) -> str | None:
    """The runtime schema's version; fails (a database error) when the runtime's tables are not there."""
    row = reader.one("SELECT value FROM meta WHERE key = ?", ("schema_version",))
    reader.one("SELECT COUNT(*) FROM entities WHERE entity_id = ?", ("",))
    return None if row is None else str(row[0])


def meta(reader: Reader) -> dict[str, str]:
    return {str(k): str(v) for k, v in reader.all("SELECT key, value FROM meta")}


def active_definitions(reader: Reader, meta_values: dict[str, str] | None = None) -> tuple[str | None, dict[str, Any]]:
    """The active version's name and definitions document (an empty dict when none is installed)."""
    version = (meta_values if meta_values is not None else meta(reader)).get("active_version")
    if not version:
        return None, {}
    row = reader.one("SELECT document FROM versions WHERE version = ?", (version,))
    document = reader.json(row[0]) if row else None
    return version, document if isinstance(document, dict) else {}


def entity_definitions(document: dict[str, Any]) -> dict[str, dict[str, Any]]:
    entities = document.get("entities")
    if not isinstance(entities, dict):
        return {}
    return {str(name): spec for name, spec in entities.items() if isinstance(spec, dict)}


def defined_states(spec: dict[str, Any]) -> list[str]:
    """An entity type's states, its starting state first, the others in the document's order."""
    states = spec.get("states")
    names = [str(s) for s in states] if isinstance(states, dict) else []
    start = spec.get("starts")
    if isinstance(start, str) and start in names:
        names.remove(start)
        names.insert(0, start)
    return names


def current_generation(meta_values: dict[str, str]) -> int:
    """The history generation being written (the runtime starts at 1 and stores it once it moves)."""
    try:
        return int(meta_values.get("generation", "1"))
    except ValueError:
        return 1


# -- overview -----------------------------------------------------------------

def overview(reader: Reader) -> dict[str, Any]:
    """Per entity type, each state with its count and the time its oldest entity entered it.

    Types and states of the active definitions come first, in their order; types
    or states present only in the stored entities (left by an earlier version)
    follow, marked ``defined: False``.
    """
    meta_values = meta(reader)
    version, document = active_definitions(reader, meta_values)
    definitions = entity_definitions(document)
    counts: dict[str, dict[str, int]] = {}
    for entity_type, state, count in reader.all(
            "SELECT entity_type, state, COUNT(*) FROM entities GROUP BY entity_type, state"):
        counts.setdefault(str(entity_type), {})[str(state)] = int(count)
    types = []
    for entity_type in list(definitions) + sorted(t for t in counts if t not in definitions):
        spec = definitions.get(entity_type, {})
        names = defined_states(spec)
        stored = counts.get(entity_type, {})
        states = []
        for state in names + sorted(s for s in stored if s not in names):
            count = stored.get(state, 0)
            oldest = None
            if count:
                row = reader.one("SELECT MIN(state_entered_time) FROM entities WHERE entity_type = ? AND state = ?",
                                 (entity_type, state))
                oldest = row[0] if row else None
            states.append({"state": state, "count": count, "oldest_since": oldest, "defined": state in names,
                           "start": state == spec.get("starts")})
        types.append({"entity_type": entity_type, "defined": entity_type in definitions,
                      "total": sum(stored.values()), "states": states})
    return {"version": version, "last_tick": meta_values.get("last_tick"), "entity_types": types}


# -- entities -----------------------------------------------------------------

ENTITY_COLUMNS = "entity_id, entity_type, state, last_event_time, state_entered_time, created_time"


def _entity_summary(row: Sequence[Any]) -> dict[str, Any]:
    return {"entity_id": row[0], "entity_type": row[1], "state": row[2], "last_event_time": row[3],
            "state_entered_time": row[4], "created_time": row[5]}


def entity_page(reader: Reader, entity_type: str | None, state: str | None, limit: int,
                after: str | None = None, before: str | None = None) -> Page:
    """Entities of a type (and state), a page at a time.

    Orders follow the indexes: by entity id for all entities or one type and
    state, by state then entity id for one type (index entity_type, state, entity_id).
    """
    select = f"SELECT {ENTITY_COLUMNS} FROM entities"
    if state is not None and entity_type is None:
        raise BadRequest("choose an entity type to list the entities of one state")
    if entity_type is None:
        page = read_page(reader, select, [], [], Keyset(("entity_id",), (str,)), lambda r: (r[0],),
                         limit, after, before)
    elif state is None:
        page = read_page(reader, select, ["entity_type = ?"], [entity_type],
                         Keyset(("state", "entity_id"), (str, str)), lambda r: (r[2], r[0]), limit, after, before)
    else:
        page = read_page(reader, select, ["entity_type = ?", "state = ?"], [entity_type, state],
                         Keyset(("entity_id",), (str,)), lambda r: (r[0],), limit, after, before)
    page.rows = [_entity_summary(r) for r in page.rows]
    return page


def search_entities(reader: Reader, hint: str, pairs: Sequence[tuple[str, str]],
                    entity_type: str | None = None) -> list[dict[str, Any]]:
    """Entities whose identity table holds one of ``pairs`` (entity type, hint value: the typed
    value in the forms the identity normalizers give it), or whose entity id is ``hint``.

    Each pair is one lookup of the identities primary key (entity_type, hint).
    """
    wanted = [(t, v) for t, v in dict.fromkeys(pairs) if entity_type is None or t == entity_type][:100]
    found: dict[str, list[tuple[str, str]]] = {}
    for start in range(0, len(wanted), 50):
        part = wanted[start:start + 50]
        where = " OR ".join(["(entity_type = ? AND hint = ?)"] * len(part))
        for etype, value, entity_id in reader.all(
                f"SELECT entity_type, hint, entity_id FROM identities WHERE {where}", [x for p in part for x in p]):
            found.setdefault(str(entity_id), []).append((str(etype), str(value)))
    ids = sorted(found)
    if hint not in found:
        ids.insert(0, hint)
    results = []
    for entity_id in ids[:SEARCH_LIMIT]:
        row = reader.one(f"SELECT {ENTITY_COLUMNS} FROM entities WHERE entity_id = ?", (entity_id,))
        if row is None or (entity_type and row[1] != entity_type):
            continue
        summary = _entity_summary(row)
        summary["matched"] = [{"entity_type": t, "hint": v} for t, v in found.get(entity_id, [])] or [
            {"entity_type": row[1], "entity_id": entity_id}]
        results.append(summary)
    return results


def _diff(before: dict[str, Any] | None, after: dict[str, Any]) -> dict[str, Any]:
    """What changed from one history snapshot to the next: state, properties, and the relationships
    the snapshot reported that the one before did not (a snapshot reports links, it never drops one)."""
    new_props = _as_dict(after["properties"])
    new_links = _links(after["relationships"])
    if before is None:
        return {"created": True, "state": [None, after["state"]],
                "properties": [{"name": k, "before": None, "after": v, "change": "set"}
                               for k, v in sorted(new_props.items()) if v is not None],
                "relationships_added": new_links}
    old_props = _as_dict(before["properties"])
    changes = []
    for name in sorted(set(old_props) | set(new_props)):
        if name not in new_props:
            changes.append({"name": name, "before": old_props[name], "after": None, "change": "removed"})
        elif name not in old_props:
            changes.append({"name": name, "before": None, "after": new_props[name], "change": "set"})
        elif old_props[name] != new_props[name]:
            changes.append({"name": name, "before": old_props[name], "after": new_props[name], "change": "changed"})
    old_links = _links(before["relationships"])
    return {"created": False,
            "state": [before["state"], after["state"]] if before["state"] != after["state"] else None,
            "properties": changes,
            "relationships_added": [x for x in new_links if x not in old_links]}


def _as_dict(value: Any) -> dict[str, Any]:
    return value if isinstance(value, dict) else {}


def _links(value: Any) -> list[dict[str, Any]]:
    if not isinstance(value, list):
        return []
    links = []
    for item in value:
        if isinstance(item, dict):
            links.append({"relationship_type": item.get("relationship_type"),
                          "target_entity_id": item.get("target_entity_id")})
    return links


HISTORY_COLUMNS = ("id, generation, version, state, properties, relationships, last_event_time,"
                   " state_entered_time, created_time, cause, event_id, as_of, entity_type")


def _history_row(reader: Reader, row: Sequence[Any]) -> dict[str, Any]:
    return {"sequence": row[0], "generation": row[1], "version": row[2], "state": row[3],
            "properties": reader.json(row[4]), "relationships": reader.json(row[5]), "last_event_time": row[6],
            "state_entered_time": row[7], "created_time": row[8], "cause": row[9], "event_id": row[10],
            "as_of": row[11], "entity_type": row[12]}


def entity_detail(reader: Reader, entity_id: str, *, generation: int | None = None, limit: int = HISTORY_PAGE,
                  after: str | None = None, before: str | None = None) -> dict[str, Any] | None:
    """An entity's current state, identity hints, relationships both ways, failures, and one page of its
    history (oldest first) in a generation (the current one by default), each step with its cause and
    what it changed. None when no such entity exists, now or in any stored history."""
    meta_values = meta(reader)
    current = current_generation(meta_values)
    row = reader.one("SELECT entity_id, entity_type, state, properties, last_event_time, state_entered_time,"
                     " created_time, updated_sequence FROM entities WHERE entity_id = ?", (entity_id,))
    generations = [int(g) for (g,) in reader.all(
        "SELECT DISTINCT generation FROM history WHERE entity_id = ? ORDER BY generation", (entity_id,))]
    if row is None and not generations:
        return None
    entity: dict[str, Any] = {"entity_id": entity_id, "entity_type": None, "exists": row is not None}
    if row is not None:
        entity.update({"entity_type": row[1], "state": row[2], "properties": reader.json(row[3]),
                       "last_event_time": row[4], "state_entered_time": row[5], "created_time": row[6],
                       "updated_sequence": row[7]})
    entity["identities"] = [{"entity_type": t, "hint": h} for t, h in reader.all(
        "SELECT entity_type, hint FROM identities WHERE entity_id = ? ORDER BY entity_type, hint LIMIT ?",
        (entity_id, LINKS_SHOWN))]
    entity["relationships"] = [
        {"relationship_type": t, "target_entity_id": target, "properties": reader.json(p), "event_id": e}
        for t, target, p, e in reader.all(
            "SELECT relationship_type, target_entity_id, properties, event_id FROM relationships"
            " WHERE entity_id = ? ORDER BY relationship_type, target_entity_id LIMIT ?", (entity_id, LINKS_SHOWN))]
    entity["related_from"] = [
        {"relationship_type": t, "entity_id": source} for source, t in reader.all(
            "SELECT entity_id, relationship_type FROM relationships WHERE target_entity_id = ?"
            " ORDER BY entity_id, relationship_type LIMIT ?", (entity_id, LINKS_SHOWN))]
    entity["failures"] = [
        {"id": i, "error": err, "cause": cause, "event_id": ev, "as_of": as_of, "created_at": created}
        for i, err, cause, ev, as_of, created in reader.all(
            "SELECT id, error, cause, event_id, as_of, created_at FROM failures WHERE entity_id = ?"
            " ORDER BY id DESC LIMIT ?", (entity_id, LINKS_SHOWN))]
    if generation is None:
        generation = current if current in generations or not generations else generations[-1]
    page = read_page(reader, f"SELECT {HISTORY_COLUMNS} FROM history", ["entity_id = ?", "generation = ?"],
                     [entity_id, generation], Keyset(("id",), (int,)), lambda r: (r[0],), limit, after, before)
    steps = [_history_row(reader, r) for r in page.rows]
    previous = None
    if steps:
        prior = reader.one(f"SELECT {HISTORY_COLUMNS} FROM history WHERE entity_id = ? AND generation = ?"
                           " AND id < ? ORDER BY id DESC LIMIT 1", (entity_id, generation, steps[0]["sequence"]))
        previous = _history_row(reader, prior) if prior else None
    events = ledger_by_ids(reader, [s["event_id"] for s in steps if s["event_id"]])
    documents: dict[str, dict[str, Any]] = {}
    for step in steps:
        step["changes"] = _diff(previous, step)
        step["event"] = events.get(step["event_id"]) if step["event_id"] else None
        step["rules"] = []
        if step["cause"] == "time_rule" and previous is not None:
            version = str(step["version"])
            if version not in documents:
                stored = reader.one("SELECT document FROM versions WHERE version = ?", (version,))
                loaded = reader.json(stored[0]) if stored else None
                documents[version] = loaded if isinstance(loaded, dict) else {}
            step["rules"] = time_rules_between(documents[version], str(step["entity_type"]),
                                               previous["state"], step["state"])
        previous = step
    page.rows = steps
    entity["events"] = routed_events(reader, entity_id)
    if entity.get("entity_type") is None and steps:
        entity["entity_type"] = steps[0]["entity_type"]
    return {"entity": entity, "generation": generation, "current_generation": current,
            "generations": generations, "history": page}


ROUTED_SHOWN = 50


def routed_events(reader: Reader, entity_id: str) -> dict[str, Any]:
    """The latest ledger events routed to the entity (whether or not they changed it), newest first,
    each marked with whether a history row of the entity names it; and how many there are."""
    total = reader.one("SELECT COUNT(*) FROM routes WHERE entity_id = ?", (entity_id,))
    rows = reader.all(f"SELECT {', '.join('l.' + c.strip() for c in LEDGER_COLUMNS.split(','))}"
                      " FROM routes r JOIN ledger l ON l.sequence = r.sequence WHERE r.entity_id = ?"
                      " ORDER BY r.sequence DESC LIMIT ?", (entity_id, ROUTED_SHOWN))
    events = [_ledger_row(reader, r) for r in rows]
    ids = [e["event_id"] for e in events]
    changed: set[str] = set()
    for start in range(0, len(ids), 200):
        part = ids[start:start + 200]
        marks = ", ".join("?" for _ in part)
        changed.update(str(e) for (e,) in reader.all(
            f"SELECT DISTINCT event_id FROM history WHERE entity_id = ? AND event_id IN ({marks})",
            [entity_id, *part]))
    for event in events:
        event["changed_it"] = event["event_id"] in changed
    return {"total": int(total[0]) if total else 0, "rows": events}


def time_rules_between(document: dict[str, Any], entity_type: str, before: str, after: str) -> list[str]:
    """The time rules of state ``before`` that can lead to ``after`` ("state_duration 3d"): those whose
    effects move to ``after``, or, when the state stayed, those that move nowhere."""
    spec = entity_definitions(document).get(entity_type, {})
    states = spec.get("states")
    body = states.get(before) if isinstance(states, dict) else None
    rules = body.get("after") if isinstance(body, dict) else None
    found = []
    for rule in rules if isinstance(rules, list) else []:
        if not isinstance(rule, dict):
            continue
        targets = [e["transition"].get("to") for e in rule.get("effects") or []
                   if isinstance(e, dict) and isinstance(e.get("transition"), dict)]
        if (after in targets) if after != before else not targets:
            found.append(f"{rule.get('type', 'time rule')} {rule.get('threshold', '')}".strip())
    return found


# -- ledger and rejects -------------------------------------------------------

def ledger_by_ids(reader: Reader, event_ids: Sequence[str]) -> dict[str, dict[str, Any]]:
    found: dict[str, dict[str, Any]] = {}
    ids = list(dict.fromkeys(event_ids))
    for start in range(0, len(ids), 200):
        part = ids[start:start + 200]
        marks = ", ".join("?" for _ in part)
        for row in reader.all(f"SELECT {LEDGER_COLUMNS} FROM ledger WHERE event_id IN ({marks})", part):
            found[row[1]] = _ledger_row(reader, row)
    return found


LEDGER_COLUMNS = "sequence, event_id, source, event_type, timestamp, body"


def _ledger_row(reader: Reader, row: Sequence[Any]) -> dict[str, Any]:
    stored = reader.json(row[5])
    stored = stored if isinstance(stored, dict) else {}
    return {"sequence": row[0], "event_id": row[1], "source": row[2], "event_type": row[3], "timestamp": row[4],
            "data": stored.get("data"), "raw": stored.get("raw"), "resolution_hints": stored.get("resolution_hints")}


def _filters(equal: tuple[tuple[str, str | None], ...], time_column: str, since: str | None,
             until: str | None) -> tuple[list[str], list[Any]]:
    """Conditions and parameters: each (column, value) with a value, and ``time_column``
    in [since, until). Column names are this module's own, never input."""
    where: list[str] = []
    params: list[Any] = []
    for column, value in equal:
        if value is not None:
            where.append(f"{column} = ?")
            params.append(value)
    if since is not None:
        where.append(f"{time_column} >= ?")
        params.append(since)
    if until is not None:
        where.append(f"{time_column} < ?")
        params.append(until)
    return where, params


def ledger_page(reader: Reader, *, source: str | None, event_type: str | None, since: str | None,
                until: str | None, limit: int, after: str | None = None, before: str | None = None) -> Page:
    """Ledger events, newest event time first (ties: latest arrival first), filtered by source,
    event type and a time range [since, until). Index (timestamp, sequence); with a source or
    event type filter, indexes (source, timestamp, sequence) and (event_type, timestamp, sequence)."""
    where, params = _filters((("source", source), ("event_type", event_type)), "timestamp", since, until)
    page = read_page(reader, f"SELECT {LEDGER_COLUMNS} FROM ledger", where, params,
                     Keyset(("timestamp", "sequence"), (str, int), descending=True), lambda r: (r[4], r[0]),
                     limit, after, before)
    page.rows = [_ledger_row(reader, r) for r in page.rows]
    return page


REJECT_COLUMNS = "id, source, raw, reason, handler, field, position, batch, created_at"


def reject_page(reader: Reader, *, source: str | None, event_type: str | None, since: str | None,
                until: str | None, limit: int, after: str | None = None, before: str | None = None) -> Page:
    """Rejected inputs, latest first, filtered by source, the event type whose handler rejected them
    and the time they were rejected [since, until)."""
    where, params = _filters((("source", source), ("handler", event_type)), "created_at", since, until)
    page = read_page(reader, f"SELECT {REJECT_COLUMNS} FROM rejects", where, params,
                     Keyset(("id",), (int,), descending=True), lambda r: (r[0],), limit, after, before)
    page.rows = [{"id": r[0], "source": r[1], "raw": r[2], "reason": r[3], "event_type": r[4], "field": r[5],
                  "position": r[6], "batch": r[7], "created_at": r[8]} for r in page.rows]
    return page


def sources(document: dict[str, Any]) -> list[str]:
    value = document.get("sources")
    return sorted(str(s) for s in value) if isinstance(value, dict) else []


def event_types(document: dict[str, Any]) -> list[str]:
    """Every typed event name the active sources produce, for the filter lists."""
    names: set[str] = set()
    value = document.get("sources")
    for spec in value.values() if isinstance(value, dict) else []:
        events = spec.get("events") if isinstance(spec, dict) else None
        if isinstance(events, dict):
            names.update(str(name) for name in events)
    return sorted(names)


# -- status -------------------------------------------------------------------

COUNTED_TABLES = ("ledger", "rejects", "identities", "entities", "history", "relationships", "failures")


def status(reader: Reader) -> dict[str, Any]:
    meta_values = meta(reader)
    versions = [
        {"version": v, "definition_hash": d, "source_hash": s, "identity_hash": i, "installed_at": at,
         "active": v == meta_values.get("active_version")}
        for v, d, s, i, at in reader.all("SELECT version, definition_hash, source_hash, identity_hash, installed_at"
                                         " FROM versions ORDER BY installed_at, version")]
    counts = {table: int(reader.one(f"SELECT COUNT(*) FROM {table}")[0])  # type: ignore[index]
              for table in COUNTED_TABLES}
    checkpoints = [{"name": n, "position": p, "updated_at": u} for n, p, u in reader.all(
        "SELECT name, position, updated_at FROM checkpoints ORDER BY name LIMIT ?", (LINKS_SHOWN,))]
    return {"version": meta_values.get("active_version"), "generation": current_generation(meta_values),
            "schema_version": meta_values.get("schema_version"), "last_tick": meta_values.get("last_tick"),
            "versions": versions, "counts": counts, "checkpoints": checkpoints}
