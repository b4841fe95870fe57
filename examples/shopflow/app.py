"""The shopflow application: a TavelinCore kept in step with a SQLite store.

The road of one batch of raw events (``Shopflow.ingest``):

1. normalize each source's raw events (``TavelinCore.normalize``); failures go
   to the ``rejects`` table;
2. store the ledger rows; the ledger's event identifier is unique, so an event
   delivered twice is stored, and interpreted, once;
3. hand the new rows to the core (``load_events``) in event-time order, so
   that a batch mixing several sources is interpreted as one stream;
4. resolve every resolution hint to an entity id: the engine's identity cache
   first (``resolve_cache``), then the ``identities`` table, and a new id for
   hints seen for the first time; new answers warm the cache (``update_cache``);
5. interpret (``interpret``) and write every snapshot to ``history`` and the
   latest one per entity to ``entities``.

All of it runs in one SQLite transaction together with the feed checkpoint.
If anything fails, the transaction rolls back and the core is restored from
the database, so memory never runs ahead of what is stored.

A new process restores the core from the database (``load_entities`` and
``update_cache``) and continues where the feed checkpoint says. A definitions
change is handled as its digests say: a changed source or identity digest
re-normalizes the ledger; a changed definition digest clears the entities and
replays the ledger; a changed identity digest also forgets every identity.
"""

from __future__ import annotations

import hashlib
import json
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from typing import TYPE_CHECKING, Any

from tavelin import TavelinCore

from examples.shopflow.progress import Progress
from examples.shopflow.storage import Store, dumps

if TYPE_CHECKING:
    from tavelin._core import DefinitionHashes, LedgerRow

FEED_KEY = "feed:"


def mint_entity_id(entity_type: str, hint: str) -> str:
    """A new entity's id, derived from the first hint that named it.

    Deriving it (instead of counting) makes ids independent of batch sizes and
    of restarts, so two runs over the same events agree on every id.
    """
    digest = hashlib.sha256(f"{entity_type}\0{hint}".encode()).hexdigest()
    return f"{entity_type}-{digest[:12]}"


@dataclass
class IngestReport:
    lines: int = 0
    accepted: int = 0
    duplicates: int = 0
    rejected: int = 0
    snapshots: int = 0
    failures: int = 0
    batches: int = 0
    resumed_at: int = 0

    def add(self, other: IngestReport) -> None:
        for name in ("lines", "accepted", "duplicates", "rejected", "snapshots", "failures", "batches"):
            setattr(self, name, getattr(self, name) + getattr(other, name))


@dataclass
class Migration:
    """What installing a definitions version did."""
    version: str
    previous: str | None
    changed: list[str] = field(default_factory=list)   # "source", "definition", "identity"
    renormalized: int = 0
    dropped_duplicates: int = 0
    newly_rejected: int = 0
    recovered_rejects: int = 0
    rebuilt_events: int = 0
    identity_reset: bool = False
    snapshots: int = 0

    @property
    def actions(self) -> list[str]:
        done = []
        if self.previous is None:
            done.append("first version: nothing to migrate")
        elif not self.changed:
            done.append("same digests: nothing to do")
        if self.renormalized:
            done.append(f"re-normalized {self.renormalized} ledger events")
        if self.recovered_rejects:
            done.append(f"recovered {self.recovered_rejects} rejected events")
        if self.identity_reset:
            done.append("cleared the identity cache and the identities table")
        if self.rebuilt_events:
            done.append(f"rebuilt the entities from {self.rebuilt_events} ledger events")
        return done


class Shopflow:
    """One installation: a database file and the engine object that serves it."""

    def __init__(self, db_path: str | Path, *, workers: int = 2, batch_size: int = 500,
                 progress: bool | None = None) -> None:
        self.store = Store(db_path)
        self.core = TavelinCore(workers)
        self.batch_size = batch_size
        self.progress = progress
        self.version: str | None = None
        self.document: dict[str, Any] = {}
        self.restored_entities = 0
        self.restored_identities = 0
        self.restore()

    def close(self) -> None:
        self.core.close()
        self.store.close()

    def __enter__(self) -> Shopflow:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- start-up -------------------------------------------------------------
    def restore(self) -> None:
        """Bring the core in line with the database: definitions, entities, identity cache."""
        self.core.close()
        self.version = self.store.get_meta("active_version")
        self.document = {}
        self.restored_entities = self.restored_identities = 0
        if self.version is None:
            return
        stored = self.store.load_definitions(self.version)
        if stored is None:
            raise RuntimeError(f"active definitions version {self.version!r} is missing from the database")
        self.document = stored[0]
        self.core.compile(self.version, self.document)
        self.core.activate(self.version)
        for chunk in self.store.entity_rows():
            self.restored_entities += self.core.load_entities(chunk)
        for triples in self.store.all_identities():
            self.core.update_cache(triples)
            self.restored_identities += len(triples)

    @property
    def entity_types(self) -> set[str]:
        return set(self.document.get("entities", {}))

    @property
    def sources(self) -> set[str]:
        return set(self.document.get("sources", {}))

    def _require_definitions(self) -> None:
        if self.version is None:
            raise RuntimeError("no definitions installed yet: run the 'define' command first")

    # -- definitions ------------------------------------------------------------
    def install(self, document: dict[str, Any], version: str) -> Migration:
        """Install a definitions version and migrate the stored data as its digests require."""
        self.core.compile(version, document)          # raises on a faulty document
        new = self.core.definition_hashes(version)
        previous = self.version
        old = self._hashes(previous)
        migration = Migration(version, previous)
        if old is not None:
            pairs = (("source", old["source_hash"], new["source_hash"]),
                     ("definition", old["definition_hash"], new["definition_hash"]),
                     ("identity", old["identity_hash"], new["identity_hash"]))
            migration.changed = [kind for kind, before, after in pairs if before != after]
        try:
            with self.store.transaction():
                self.store.save_definitions(version, document, new)
                self.store.set_meta("active_version", version)
                self.core.activate(version)
                self.version, self.document = version, document
                if old is not None:
                    self._migrate(migration)
        except BaseException:
            self.restore()
            raise
        return migration

    def _hashes(self, version: str | None) -> DefinitionHashes | None:
        stored = self.store.load_definitions(version) if version is not None else None
        return None if stored is None else stored[1]

    def _migrate(self, migration: Migration) -> None:
        changed = set(migration.changed)
        recovered: list[dict[str, Any]] = []
        if changed & {"source", "identity"}:
            # Resolution hints are computed while normalizing, with the identity
            # normalizers of the entities: both kinds of change call for it.
            migration.renormalized, migration.dropped_duplicates, migration.newly_rejected = self._renormalize()
        if "source" in changed:
            recovered = self._retry_rejects()
            migration.recovered_rejects = len(recovered)
        if "definition" in changed:
            migration.identity_reset = "identity" in changed
            migration.rebuilt_events, migration.snapshots = self._rebuild(reset_identity=migration.identity_reset)
        elif recovered:
            recovered.sort(key=lambda row: (row["timestamp"], row["sequence"]))
            for start in range(0, len(recovered), self.batch_size):
                snaps, _ = self._apply(recovered[start:start + self.batch_size], cause="recovered")
                migration.snapshots += snaps

    def _renormalize(self) -> tuple[int, int, int]:
        """Re-normalize every ledger row under the active version."""
        updates: list[tuple[int, LedgerRow]] = []
        drop: list[int] = []
        seen: set[str] = set()
        rejected = 0
        total = self.store.ledger_count()
        with Progress(total, "normalize", enabled=self.progress) as bar:
            for chunk in self.store.ledger_rows(order="sequence", chunk=20000):
                by_sequence = {row["sequence"]: row for row in chunk}
                result = self.core.renormalize(
                    [{"sequence": r["sequence"], "source": r["source"], "raw": r["raw"]} for r in chunk])
                for sequence, row in result["successes"]:
                    if row["duplicate_of"] is not None or row["event_id"] in seen:
                        drop.append(sequence)
                    else:
                        seen.add(row["event_id"])
                        updates.append((sequence, row))
                for sequence, message in result["failures"]:
                    old = by_sequence[sequence]
                    self.store.insert_reject(old["source"], dumps(old["raw"]), message, None, None)
                    drop.append(sequence)
                    rejected += 1
                bar.advance(len(chunk))
        self.store.rewrite_ledger(updates, drop)
        return len(updates), len(drop) - rejected, rejected

    def _retry_rejects(self) -> list[dict[str, Any]]:
        """Normalize the rejected events again; returns the ledger rows of those that now pass."""
        by_source: dict[str, list[tuple[int, Any]]] = {}
        for reject_id, source, raw in self.store.rejects():
            if source in self.sources:
                try:
                    by_source.setdefault(source, []).append((reject_id, json.loads(raw)))
                except json.JSONDecodeError:
                    continue
        recovered: list[dict[str, Any]] = []
        done: list[int] = []
        for source, items in by_source.items():
            outcomes = self._normalize_source(source, [raw for _, raw in items])
            for (reject_id, _), outcome in zip(items, outcomes):
                if isinstance(outcome, dict):
                    done.append(reject_id)
                    sequence = self.store.insert_ledger_row(outcome)
                    if sequence is not None:
                        recovered.append({**outcome, "sequence": sequence})
        self.store.delete_rejects(done)
        return recovered

    # -- ingest -----------------------------------------------------------------
    def ingest(self, path: str | Path, *, limit: int | None = None, from_start: bool = False) -> IngestReport:
        """Read a JSON Lines feed of ``{"source": ..., "event": ...}`` lines from its checkpoint on."""
        self._require_definitions()
        path = Path(path)
        key = FEED_KEY + str(path.resolve())
        offset = 0 if from_start else int(self.store.get_meta(key) or 0)
        report = IngestReport(resumed_at=offset)
        size = path.stat().st_size
        batch: list[tuple[str, Any]] = []
        bad: list[tuple[str, str]] = []
        with path.open("rb") as feed, Progress(size - offset, "ingest", enabled=self.progress) as bar:
            feed.seek(offset)
            for line in feed:
                offset += len(line)
                bar.advance(len(line))
                text = line.strip()
                if not text:
                    continue
                report.lines += 1
                envelope = _parse_envelope(text)
                if isinstance(envelope, str):
                    bad.append((text.decode("utf-8", "replace"), envelope))
                else:
                    batch.append(envelope)
                if len(batch) + len(bad) >= self.batch_size or (limit is not None and report.lines >= limit):
                    report.add(self._ingest_batch(batch, bad, (key, offset)))
                    batch, bad = [], []
                if limit is not None and report.lines >= limit:
                    break
            if batch or bad:
                report.add(self._ingest_batch(batch, bad, (key, offset)))
        return report

    def ingest_events(self, envelopes: Iterable[tuple[str, Any]]) -> IngestReport:
        """Ingest (source, raw event) pairs that did not come from a feed file."""
        self._require_definitions()
        items = list(envelopes)
        report = IngestReport(lines=len(items))
        for start in range(0, len(items), self.batch_size):
            report.add(self._ingest_batch(items[start:start + self.batch_size], [], None))
        return report

    def _ingest_batch(self, items: list[tuple[str, Any]], bad: list[tuple[str, str]],
                      checkpoint: tuple[str, int] | None) -> IngestReport:
        report = IngestReport(batches=1, rejected=len(bad))
        try:
            with self.store.transaction():
                for text, reason in bad:
                    self.store.insert_reject("(feed)", text, reason, None, None)
                rows = self._normalize_items(items, report)
                new = []
                for row in rows:
                    sequence = self.store.insert_ledger_row(row)
                    if sequence is None:
                        report.duplicates += 1
                    else:
                        new.append({**row, "sequence": sequence})
                report.accepted = len(new)
                new.sort(key=lambda row: (row["timestamp"], row["sequence"]))
                report.snapshots, report.failures = self._apply(new, cause="ingest")
                if checkpoint is not None:
                    self.store.set_meta(*map(str, checkpoint))
        except BaseException:
            self.restore()
            raise
        return report

    def _normalize_items(self, items: Sequence[tuple[str, Any]], report: IngestReport) -> list[LedgerRow]:
        """Ledger rows of the items that normalize, in input order; the others become rejects."""
        outcomes: list[LedgerRow | None] = [None] * len(items)
        positions: dict[str, list[int]] = {}
        for index, (source, _) in enumerate(items):
            positions.setdefault(source, []).append(index)
        for source, indexes in positions.items():
            if source not in self.sources:
                for i in indexes:
                    self.store.insert_reject(source, dumps(items[i][1]), f"unknown source '{source}'", None, None)
                report.rejected += len(indexes)
                continue
            results = self._normalize_source(source, [items[i][1] for i in indexes])
            for i, outcome in zip(indexes, results):
                if isinstance(outcome, dict):
                    outcomes[i] = outcome
                else:
                    report.rejected += 1
        return [row for row in outcomes if row is not None]

    def _normalize_source(self, source: str, raws: list[Any]) -> list[LedgerRow | None]:
        """Normalize one source's raw events: each event's ledger row, or None when it was rejected."""
        outcomes, failures = self._normalize_matched(source, raws)
        for failure in failures:
            self.store.insert_reject(*failure)
        return outcomes

    def _normalize_matched(self, source: str, raws: list[Any]) -> tuple[
            list[LedgerRow | None], list[tuple[str, str, str, str | None, str | None]]]:
        """``normalize`` returns the ledger rows of the events that passed, in input
        order, and the failures apart. A row carries its raw event, so the rows are
        matched back to their inputs in one walk (equal raw events always have
        equal outcomes, which makes the first match the right one). Should the
        walk not add up (a raw event that does not survive the JSON round trip
        unchanged, such as one holding NaN), the events go one by one.
        """
        try:
            result = self.core.normalize(source, raws)
        except (OverflowError, TypeError, ValueError) as exc:
            if len(raws) == 1:     # an event the core cannot even read, e.g. an integer beyond 64 bits
                return [None], [(source, repr(raws[0]), f"unreadable event: {exc}", None, None)]
            middle = len(raws) // 2
            first, first_failures = self._normalize_matched(source, raws[:middle])
            second, second_failures = self._normalize_matched(source, raws[middle:])
            return first + second, first_failures + second_failures
        failures = [(f["source"], f["raw"], f["error"], f["handler"], f["field"]) for f in result["failures"]]
        rows = result["ledger_rows"]
        if len(raws) == 1:
            return [rows[0] if rows else None], failures
        outcomes: list[LedgerRow | None] = []
        next_row = 0
        for raw in raws:
            if next_row < len(rows) and rows[next_row]["raw"] == raw:
                outcomes.append(rows[next_row])
                next_row += 1
            else:
                outcomes.append(None)
        if next_row == len(rows) and len(rows) + len(failures) == len(raws):
            return outcomes, failures
        outcomes, failures = [], []
        for raw in raws:
            one, one_failures = self._normalize_matched(source, [raw])
            outcomes += one
            failures += one_failures
        return outcomes, failures

    # -- interpretation -----------------------------------------------------------
    def _apply(self, rows: list[dict[str, Any]], cause: str) -> tuple[int, int]:
        """Interpret ledger rows (already stored) and store the outcome; returns (snapshots, failures)."""
        if not rows:
            return 0, 0
        self.core.load_events(rows)
        mapping = self._resolve(rows)
        result = self.core.interpret(mapping)
        self.store.save_snapshots(result["snapshots"], cause)
        self.store.save_failures(result["failures"], cause)
        return len(result["snapshots"]), len(result["failures"])

    def _resolve(self, rows: Sequence[dict[str, Any]]) -> list[tuple[int, str, str]]:
        """The (event index, entity id, entity type) tuples of the rows' resolution hints."""
        types = self.entity_types
        wanted: dict[tuple[str, str], None] = {}
        for row in rows:
            for entity_type, fields in row["resolution_hints"].items():
                if entity_type in types:
                    for hint in fields.values():
                        wanted[(entity_type, hint)] = None
        answer = self.core.resolve_cache(list(wanted))
        known = {(t, h): e for t, h, e in answer["resolved"]}
        from_table = self.store.find_identities([(t, h) for t, h in answer["unresolved"]])
        known.update(from_table)
        learned: list[tuple[str, str, str]] = []
        mapping: list[tuple[int, str, str]] = []
        for index, row in enumerate(rows):
            for entity_type in sorted(row["resolution_hints"]):
                if entity_type not in types:
                    continue
                hints = list(row["resolution_hints"][entity_type].values())
                entity_id = next((known[(entity_type, h)] for h in hints if (entity_type, h) in known), None)
                if entity_id is None:
                    entity_id = mint_entity_id(entity_type, hints[0])
                for hint in hints:
                    if (entity_type, hint) not in known:
                        known[(entity_type, hint)] = entity_id
                        learned.append((entity_type, hint, entity_id))
                mapping.append((index, entity_id, entity_type))
        self.store.add_identities(learned)
        self.core.update_cache([(t, h, e) for (t, h), e in from_table.items()] + learned)
        return mapping

    def rebuild(self, *, reset_identity: bool = False) -> tuple[int, int]:
        """Forget all entity state and replay the whole ledger; returns (events, snapshots)."""
        self._require_definitions()
        try:
            with self.store.transaction():
                return self._rebuild(reset_identity=reset_identity)
        except BaseException:
            self.restore()
            raise

    def _rebuild(self, *, reset_identity: bool) -> tuple[int, int]:
        self.core.clear()
        if reset_identity:
            self.core.clear_identity_cache()
        self.store.forget_derived_state(identities=reset_identity)
        events = snapshots = 0
        with Progress(self.store.ledger_count(), "rebuild", enabled=self.progress) as bar:
            for chunk in self.store.ledger_rows(order="time", chunk=self.batch_size):
                snapshots += self._apply(chunk, cause="rebuild")[0]
                events += len(chunk)
                bar.advance(len(chunk))
        last_tick = self.store.get_meta("last_tick")
        if last_tick is not None:
            snapshots += self._tick(last_tick)
        return events, snapshots

    # -- time -------------------------------------------------------------------
    def tick(self, as_of: str) -> int:
        """Fire the time rules of every entity as of ``as_of``; returns how many entities changed."""
        self._require_definitions()
        try:
            with self.store.transaction():
                return self._tick(as_of)
        except BaseException:
            self.restore()
            raise

    def _tick(self, as_of: str) -> int:
        snapshots = self.core.tick(as_of)
        self.store.save_snapshots(snapshots, f"tick {as_of}")
        previous = self.store.get_meta("last_tick")
        if previous is None or _instant(previous) < _instant(as_of):
            self.store.set_meta("last_tick", as_of)
        return len(snapshots)

    # -- reading ----------------------------------------------------------------
    def summary(self) -> dict[str, Any]:
        store = self.store
        hashes = self._hashes(self.version)
        return {
            "database": store.path,
            "version": self.version,
            "hashes": hashes,
            "ledger": dict(store.grouped("SELECT source, COUNT(*) FROM ledger GROUP BY source ORDER BY source")),
            "rejects": dict(store.grouped("SELECT error, COUNT(*) FROM rejects GROUP BY error ORDER BY 2 DESC")),
            "identities": store.count("identities"),
            "history": store.count("history"),
            "relationships": store.count("relationships"),
            "failures": store.count("failures"),
            "last_tick": store.get_meta("last_tick"),
            "entities": store.grouped("SELECT entity_type, state, COUNT(*) FROM entities"
                                      " GROUP BY entity_type, state ORDER BY entity_type, COUNT(*) DESC, state"),
            "stored_entities": store.entity_count(),
            "entities_in_memory": self.core.entity_count(),
        }

    def entity(self, entity_id: str) -> dict[str, Any] | None:
        """The stored entity with its relationships and its whole history."""
        for row in self.store.grouped("SELECT entity_type, state, properties FROM entities WHERE entity_id = ?",
                                      (entity_id,)):
            return {"entity_id": entity_id, "entity_type": row[0], "state": row[1],
                    "properties": json.loads(row[2]), "history": self.store.history_of(entity_id),
                    "relationships": self.store.grouped(
                        "SELECT relationship_type, target_entity_id FROM relationships WHERE entity_id = ?",
                        (entity_id,))}
        return None


def _instant(text: str) -> datetime:
    return datetime.fromisoformat(text.replace("Z", "+00:00").replace("z", "+00:00"))


def _parse_envelope(text: bytes) -> tuple[str, Any] | str:
    """A feed line as (source, raw event), or the reason it is unusable."""
    try:
        envelope = json.loads(text)
    except (json.JSONDecodeError, UnicodeDecodeError) as exc:
        return f"line is not JSON: {exc}"
    if not isinstance(envelope, dict) or not isinstance(envelope.get("source"), str) or "event" not in envelope:
        return "line is not an envelope {\"source\": ..., \"event\": ...}"
    return envelope["source"], envelope["event"]
