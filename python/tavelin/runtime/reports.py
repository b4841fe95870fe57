"""What the runtime's calls report: ingest, tick and install (migration) reports."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

Failure = dict[str, Any]        # {"entity_id", "entity_type", "error"} and, for events, "event_id"


@dataclass
class IngestReport:
    """One ``ingest`` or ``ingest_feed`` call; reports add up with ``+=``."""

    accepted: int = 0           # new ledger events
    duplicates: int = 0         # events already in the ledger, or repeated within the call
    rejected: int = 0           # inputs that did not normalize or could not be read
    snapshots: int = 0          # history rows written
    failures: list[Failure] = field(default_factory=list)   # entities whose interpretation failed
    late: int = 0               # entities that received late events
    merged: list[tuple[str, str]] = field(default_factory=list)   # (from_id, into_id) identity merges
    lines: int = 0              # feeds: lines read
    batches: int = 0            # transactions committed
    resumed_at: int = 0         # feeds: byte offset the call started from

    def __iadd__(self, other: IngestReport) -> IngestReport:
        for name in ("accepted", "duplicates", "rejected", "snapshots", "late", "lines", "batches"):
            setattr(self, name, getattr(self, name) + getattr(other, name))
        self.failures += other.failures
        self.merged += other.merged
        return self


@dataclass
class TickReport:
    """One ``tick`` call."""

    as_of: str
    snapshots: int = 0          # entities changed by time rules
    failures: list[Failure] = field(default_factory=list)   # entities whose time rule failed


@dataclass
class InstallReport:
    """What ``install`` (or ``rebuild``) did to the stored data."""

    version: str
    previous: str | None
    changed: list[str] = field(default_factory=list)   # of "source", "definition", "identity", in that order
    renormalized: int = 0
    dropped_duplicates: int = 0
    newly_rejected: int = 0
    recovered_rejects: int = 0
    replayed_events: int = 0
    identity_reset: bool = False
    snapshots: int = 0
    generation: int = 1

    @property
    def actions(self) -> list[str]:
        done = []
        if self.previous is None and not self.replayed_events:
            done.append("first version: nothing to migrate")
        elif self.previous is not None and not self.changed and not self.replayed_events:
            done.append("same digests: nothing to do")
        if self.renormalized:
            done.append(f"re-normalized {self.renormalized} ledger events")
        if self.dropped_duplicates:
            done.append(f"dropped {self.dropped_duplicates} ledger events that now repeat another one")
        if self.newly_rejected:
            done.append(f"moved {self.newly_rejected} ledger events that no longer normalize to the rejects")
        if self.recovered_rejects:
            done.append(f"recovered {self.recovered_rejects} rejected events")
        if self.identity_reset:
            done.append("cleared the identity cache and the identities table")
        if self.replayed_events:
            done.append(f"rebuilt the entities from {self.replayed_events} ledger events"
                        f" (history generation {self.generation})")
        return done
