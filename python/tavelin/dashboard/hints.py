"""Identity hint forms for the entity search: what a typed value becomes under each identity normalizer.

The identities table holds hint values as normalization wrote them (an order id
upper-cased and trimmed, an e-mail lower-cased...). A person types "o-1001 ";
the search looks up the value as typed and as each identity field's normalizer
of the active definitions would write it. A small private core, compiled once
per definitions version, runs the normalizers exactly as normalization does.
"""

from __future__ import annotations

import hashlib
import json
import threading
from typing import Any

PROBE_TIME = "2000-01-01T00:00:00Z"


def _identity_fields(document: dict[str, Any]) -> list[tuple[str, str, dict[str, Any]]]:
    entities = document.get("entities")
    found = []
    for entity_type, spec in (entities.items() if isinstance(entities, dict) else []):
        identity = spec.get("identity") if isinstance(spec, dict) else None
        if isinstance(identity, dict):
            for field_name, rule in identity.items():
                found.append((str(entity_type), str(field_name), rule if isinstance(rule, dict) else {}))
    return found


class HintForms:
    """Turns a typed value into (entity type, hint value) pairs to look up in the identities table."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._key: str | None = None
        self._core: Any = None
        self._fields: list[tuple[str, str]] = []

    def _prepare(self, document: dict[str, Any]) -> None:
        key = hashlib.sha256(json.dumps(document, sort_keys=True, default=str).encode()).hexdigest()
        if key == self._key:
            return
        self._key, self._core, self._fields = key, None, []
        fields = _identity_fields(document)
        self._fields = [(t, f) for t, f, _ in fields]
        if not fields:
            return
        entities: dict[str, Any] = {}
        events: dict[str, Any] = {}
        for i, (entity_type, field_name, rule) in enumerate(fields):
            entity = entities.setdefault(entity_type, {"starts": "s", "states": {"s": None}, "identity": {}})
            entity["identity"][field_name] = rule
            events[f"p{i}"] = {"raw_type": f"p{i}", "mappings": {field_name: {"from": "v"}},
                               "hints": {entity_type: [field_name]}}
        probe = {"entities": entities, "sources": {"probe": {"event_type": "t", "timestamp": "at", "events": events}}}
        from tavelin import TavelinCore

        core = TavelinCore(1)
        try:
            core.compile("probe", probe)
            core.activate("probe")
        except (RuntimeError, ValueError, TypeError):
            return            # the search then looks up values as typed
        self._core = core

    def forms(self, document: dict[str, Any], text: str) -> list[tuple[str, str]]:
        """(entity type, hint) pairs for ``text``: as each normalizer writes it, then as typed and trimmed."""
        pairs: list[tuple[str, str]] = []
        with self._lock:
            self._prepare(document)
            if self._core is not None:
                raw = [{"t": f"p{i}", "at": PROBE_TIME, "v": text} for i in range(len(self._fields))]
                try:
                    rows = self._core.normalize("probe", raw)["ledger_rows"]
                except (RuntimeError, ValueError, TypeError):
                    rows = []
                for row in rows:
                    for entity_type, hints in row.get("resolution_hints", {}).items():
                        for value in hints.values():
                            if isinstance(value, str):
                                pairs.append((entity_type, value))
        types = list(dict.fromkeys(t for t, _ in self._fields))
        for entity_type in types:
            pairs.append((entity_type, text))
            pairs.append((entity_type, text.strip()))
        return list(dict.fromkeys(pairs))
