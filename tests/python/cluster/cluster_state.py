"""The full stored state of a runtime's database, in a form two runs can compare.

Row ids (history, failures, rejects) and wall-clock columns depend on which
process wrote first and when, not on what was computed, so they are left out;
history keeps its per-entity order (by id), which is the order of the changes.
"""

from __future__ import annotations

from typing import Any

import psycopg


def stored_state(url: str) -> dict[str, Any]:
    with psycopg.connect(url) as conn:
        def rows(sql: str) -> list[tuple[Any, ...]]:
            return [tuple(r) for r in conn.execute(sql).fetchall()]
        history: dict[str, list[tuple[Any, ...]]] = {}
        for row in rows("SELECT entity_id, generation, version, entity_type, state, properties, relationships,"
                        " last_event_time, state_entered_time, created_time, cause, event_id, as_of"
                        " FROM history ORDER BY entity_id, id"):
            history.setdefault(row[0], []).append(row[1:])
        return {
            "entities": rows("SELECT entity_id, entity_type, state, properties, last_event_time,"
                             " state_entered_time, created_time, updated_sequence FROM entities ORDER BY entity_id"),
            "history": history,
            "relationships": rows("SELECT entity_id, relationship_type, target_entity_id, properties, event_id"
                                  " FROM relationships ORDER BY 1, 2, 3"),
            "failures": sorted(rows("SELECT entity_id, entity_type, error, cause, event_id, as_of FROM failures"),
                               key=repr),
            "identities": rows("SELECT entity_type, hint, entity_id FROM identities ORDER BY 1, 2"),
            "routes": rows("SELECT entity_id, sequence, entity_type FROM routes ORDER BY 1, 2"),
            "ledger": rows("SELECT sequence, event_id, source, event_type, timestamp, body FROM ledger ORDER BY 1"),
            "rejects": sorted(rows("SELECT source, raw, reason, handler, field, position FROM rejects"), key=repr),
            "meta": rows("SELECT key, value FROM meta WHERE key IN ('active_version', 'generation', 'last_tick')"
                         " ORDER BY key"),
            "applied": rows("SELECT position FROM checkpoints WHERE name = 'applied'"),
        }
