"""Types of the native module ``tavelin._core``.

The dictionaries that cross the boundary are described as TypedDicts. They
exist for type checkers only (``@type_check_only``): import them under
``typing.TYPE_CHECKING``. Methods that take dictionaries accept either the
TypedDict or a plain ``dict[str, Any]``, since data read back from storage is
usually untyped.
"""

from collections.abc import Sequence
from typing import Any, TypedDict, final, type_check_only

from typing_extensions import NotRequired, Self, TypeAlias

_Json: TypeAlias = Any
"""A value made of dict, list, str, int, float, bool and None."""

__version__: str

# -- definitions ------------------------------------------------------------------

@type_check_only
class DefinitionsDocument(TypedDict, total=False):
    """The top level of a definitions document (see docs/definitions.md)."""

    entities: dict[str, dict[str, _Json]]
    sources: dict[str, dict[str, _Json]]
    schemas: dict[str, dict[str, _Json]]

@type_check_only
class DefinitionHashes(TypedDict):
    """Digests of a compiled version: entities, sources, identity rules."""

    definition_hash: str
    source_hash: str
    identity_hash: str

# -- normalization ----------------------------------------------------------------

@type_check_only
class LedgerRow(TypedDict):
    """One normalized event as the application stores it."""

    data: dict[str, _Json]
    event_id: str
    event_type: str
    raw: _Json
    resolution_hints: dict[str, dict[str, str]]
    source: str
    timestamp: str

@type_check_only
class RenormalizedRow(LedgerRow):
    """A ledger row from ``renormalize``: ``duplicate_of`` is the sequence of an earlier row with the same id."""

    duplicate_of: int | None

@type_check_only
class NormalizeFailure(TypedDict):
    raw: str
    error: str
    source: str
    handler: str | None
    field: str | None

@type_check_only
class NormalizeResult(TypedDict):
    ledger_rows: list[LedgerRow]
    failures: list[NormalizeFailure]
    count: int

@type_check_only
class StorageFailure(NormalizeFailure):
    """A failure from ``normalize_for_storage``: ``position`` is the raw event's index in the input."""

    position: int

@type_check_only
class StorageNormalizeResult(TypedDict):
    """``normalize``'s result plus each ledger row's compact JSON text, parallel to ``ledger_rows``."""

    ledger_rows: list[LedgerRow]
    failures: list[StorageFailure]
    count: int
    ledger_texts: list[str]

@type_check_only
class StoredEvent(TypedDict):
    """An event of the application's ledger, handed back to ``renormalize``."""

    sequence: int
    source: str
    raw: _Json

@type_check_only
class RenormalizeResult(TypedDict):
    successes: list[tuple[int, RenormalizedRow]]
    failures: list[tuple[int, str]]

# -- events and entities --------------------------------------------------------

@type_check_only
class EventInput(TypedDict):
    """An event for ``load_events``; a ``LedgerRow`` has exactly these keys."""

    event_id: str
    event_type: str
    timestamp: str
    source: str
    data: dict[str, _Json]
    raw: _Json
    resolution_hints: dict[str, dict[str, str]]

@type_check_only
class RelationshipSnapshot(TypedDict):
    relationship_type: str
    target_entity_id: str
    properties: dict[str, _Json]

@type_check_only
class EntitySnapshot(TypedDict):
    """An entity as ``interpret``, ``tick``, ``tick_entities`` and ``merge`` report it."""

    entity_id: str
    entity_type: str
    state: str
    properties: dict[str, _Json]
    relationships: list[RelationshipSnapshot]
    last_event_time: str | None
    state_entered_time: str | None
    created_time: str | None

@type_check_only
class EntityInput(TypedDict):
    """An entity for ``load_entities``; times are RFC 3339 texts, absent or None for no time."""

    entity_id: str
    entity_type: str
    state: str
    properties: dict[str, _Json]
    last_event_time: NotRequired[str | None]
    state_entered_time: NotRequired[str | None]
    created_time: NotRequired[str | None]

@type_check_only
class InterpretFailure(TypedDict):
    entity_id: str
    entity_type: str
    error: str

@type_check_only
class InterpretResult(TypedDict):
    snapshots: list[EntitySnapshot]
    failures: list[InterpretFailure]

@type_check_only
class ResolveResult(TypedDict):
    resolved: list[tuple[str, str, str]]
    unresolved: list[tuple[str, str]]

# -- the engine object --------------------------------------------------------------

@final
class TavelinCore:
    """The computation core: entity state, compiled definitions, identity cache and worker pool.

    ``workers`` is the size of the object's thread pool; 0 leaves it to the
    pool (one thread per processor).
    """

    def __new__(cls, workers: int = 1) -> Self: ...
    def compile(self, version: str, definitions: DefinitionsDocument | dict[str, Any]) -> None: ...
    def activate(self, version: str) -> None: ...
    def normalize(self, source: str, raw_events: Sequence[_Json]) -> NormalizeResult: ...
    def renormalize(self, events: Sequence[StoredEvent | dict[str, Any]]) -> RenormalizeResult: ...
    def load_events(self, events: Sequence[EventInput | LedgerRow | dict[str, Any]]) -> None: ...
    def interpret(self, entity_mapping: Sequence[tuple[int, str, str]]) -> InterpretResult: ...
    def tick(self, as_of: str) -> list[EntitySnapshot]: ...
    def tick_entities(self, entity_ids: Sequence[str], as_of: str) -> list[EntitySnapshot]: ...
    def resolve_cache(self, hints: Sequence[tuple[str, str]]) -> ResolveResult: ...
    def update_cache(self, mappings: Sequence[tuple[str, str, str]]) -> None: ...
    def remove_from_cache(self, hints: Sequence[tuple[str, str]]) -> None: ...
    def merge(self, from_id: str, into_id: str) -> EntitySnapshot: ...
    def delete(self, entity_id: str) -> None: ...
    def clear(self) -> None: ...
    def clear_identity_cache(self) -> None: ...
    def load_entities(self, entities: Sequence[EntityInput | EntitySnapshot | dict[str, Any]]) -> int: ...
    def entity_count(self) -> int: ...
    def definition_hashes(self, version: str) -> DefinitionHashes: ...
    def close(self) -> None: ...
    def normalize_for_storage(self, source: str, raw_events: Sequence[_Json]) -> StorageNormalizeResult: ...
