"""The runtime: one ``TavelinCore`` kept in step with durable storage.

``Runtime`` owns the core and a ``Storage``. Every public method holds the
runtime's lock for its whole call, so threads take turns; every change is one
storage transaction, and when one fails the core is restored from storage so
memory never runs ahead of what is stored. docs/runtime.md describes the
behaviour and the tables.
"""

from __future__ import annotations

import gc
import hashlib
import json
import re
import threading
from collections.abc import Callable, Iterable, Iterator, Sequence
from contextlib import contextmanager
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, TypeVar

from tavelin._core import TavelinCore
from tavelin.runtime.progress import Progress
from tavelin.runtime.reports import Failure, IngestReport, InstallReport, TickReport
from tavelin.runtime.storage import Storage, StorageError, open_storage
from tavelin.runtime.storage.base import (
    EntityUpsert,
    FailureInsert,
    HistoryInsert,
    RejectInsert,
    RelationshipUpsert,
    dumps,
    fast_dumps,
)

T = TypeVar("T")

LATE_POLICIES = ("replay", "apply")
APPLIED = "applied"              # checkpoint: the last ledger sequence applied
FEED_PREFIX = "feed:"
# An id no entity can have (ids never hold NUL): merging it into an entity
# changes nothing and returns that entity's snapshot, a cheap look at its times.
_PEEK_ID = "\x00tavelin-peek"
_EMPTY_LIST = "[]"
_NUL_ESCAPE = re.compile(r"(?<!\\)(?:\\\\)*\\u0000")     # a JSON escape of NUL, not an escaped backslash

# One item of a batch: (source, raw event, input position).
Item = tuple[str, Any, int]
# An input rejected before normalization: (source, raw text, reason, position).
Bad = tuple[str, str, str, int]


def mint_entity_id(entity_type: str, hint: str) -> str:
    """A new entity's id, derived from its type and the first hint that named it,
    so two runs over the same events agree on every id. 128 bits of the digest:
    with fewer (48 bits gives even odds of a clash at about 16 million entities
    of a type), two unrelated entities could be given one id."""
    digest = hashlib.sha256(f"{entity_type}\0{hint}".encode("utf-8", "surrogatepass")).hexdigest()
    return f"{entity_type}-{digest[:32]}"


def _now() -> str:
    return datetime.now(timezone.utc).isoformat()


def _as_of_text(as_of: str | datetime | None) -> str:
    if as_of is None:
        return _now()
    if isinstance(as_of, datetime):
        if as_of.tzinfo is None:
            raise ValueError("as_of must be an aware datetime (with a time zone), or an RFC 3339 text")
        return as_of.isoformat()
    if not isinstance(as_of, str):
        raise TypeError(f"as_of must be an RFC 3339 text, a datetime or None, not {type(as_of).__name__}")
    return as_of


def _instant(text: str) -> datetime:
    """An RFC 3339 text as an aware datetime (for ordering tick instants)."""
    return datetime.fromisoformat(text.replace("Z", "+00:00").replace("z", "+00:00"))


class Runtime:
    """A durable, thread-safe home for one ``TavelinCore``; see ``tavelin.connect``."""

    def __init__(self, url: str = "sqlite:///tavelin.db", *, workers: int = 1, batch_size: int = 5000,
                 progress: bool | None = None, late_events: str = "replay") -> None:
        if late_events not in LATE_POLICIES:
            raise ValueError(f"late_events must be one of {', '.join(LATE_POLICIES)}, not {late_events!r}")
        if not isinstance(batch_size, int) or batch_size < 1:
            raise ValueError("batch_size must be a positive integer")
        self.batch_size = batch_size
        self.progress = progress
        self.late_events = late_events
        self._lock = threading.RLock()
        self._closed = False
        self._stale = False
        self._storage: Storage = open_storage(url)
        try:
            self._core = TavelinCore(workers)
            self._version: str | None = None
            self._document: dict[str, Any] = {}
            self._entity_types: frozenset[str] = frozenset()
            self._sources: frozenset[str] = frozenset()
            self._generation = 1
            self._probe: TavelinCore | None = None
            self.restored_entities = 0
            self.restored_identities = 0
            self._restore()
        except BaseException:
            self._storage.close()
            raise

    # -- lifetime ---------------------------------------------------------------
    def __enter__(self) -> Runtime:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Close the core and the database; further calls raise. Closing twice is fine."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            try:
                self._core.close()
            finally:
                self._storage.close()

    def __repr__(self) -> str:
        return f"<tavelin.Runtime {self._storage.url} version={self._version!r}>"

    @property
    def storage(self) -> Storage:
        """The storage backend (for tools that read the tables directly)."""
        return self._storage

    @property
    def core(self) -> TavelinCore:
        """The engine object; change it only through the runtime."""
        return self._core

    @property
    def version(self) -> str | None:
        return self._version

    def _ready(self) -> None:
        if self._closed:
            raise RuntimeError("the runtime is closed")
        if self._stale:
            self._restore()

    def _require_version(self) -> None:
        if self._version is None:
            raise RuntimeError("no definitions installed yet: call install(version, definitions) first")

    def _locked(self, call: Callable[[], T]) -> T:
        with self._lock:
            self._ready()
            return call()

    def _locked_batch(self, call: Callable[[], T]) -> T:
        """``_locked`` with the cyclic garbage collector paused: a batch allocates many
        small containers (freed by reference counting) and collections would walk the
        whole heap again and again."""
        with self._lock:
            self._ready()
            enabled = gc.isenabled()
            gc.disable()
            try:
                return call()
            finally:
                if enabled:
                    gc.enable()

    # -- restore ------------------------------------------------------------------
    def _restore(self) -> None:
        """Bring the core in line with storage: definitions, entities, identity cache."""
        self._stale = True
        storage, core = self._storage, self._core
        core.close()
        self._version = storage.get_meta("active_version")
        self._generation = int(storage.get_meta("generation") or 1)
        self._set_document({})
        self.restored_entities = self.restored_identities = 0
        if self._version is not None:
            stored = storage.load_version(self._version)
            if stored is None:
                raise StorageError(f"database {storage.url}: the active definitions version"
                                   f" {self._version!r} is missing from the versions table")
            self._set_document(stored[0])
            core.compile(self._version, self._document)
            core.activate(self._version)
            for entities in storage.entity_chunks():
                self.restored_entities += core.load_entities(entities)
            for triples in storage.identity_chunks():
                core.update_cache(triples)
                self.restored_identities += len(triples)
        self._stale = False

    def _set_document(self, document: dict[str, Any]) -> None:
        self._document = document
        self._entity_types = frozenset(document.get("entities") or {})
        self._sources = frozenset(document.get("sources") or {})
        self._probe = None

    @contextmanager
    def _unit(self) -> Iterator[None]:
        """One transaction; on failure roll back and restore the core from storage."""
        try:
            with self._storage.transaction():
                yield
        except BaseException:
            try:
                self._restore()
            except Exception:       # storage is gone: restore at the next call
                self._stale = True
            raise

    # -- definitions ------------------------------------------------------------------
    def install(self, version: str, definitions: dict[str, Any]) -> InstallReport:
        """Compile and activate ``definitions`` as ``version`` and migrate the stored data
        as the three digests require, atomically."""
        if not isinstance(version, str) or not version:
            raise TypeError("version must be a non-empty str")
        return self._locked_batch(lambda: self._install(version, definitions))

    def _install(self, version: str, definitions: dict[str, Any]) -> InstallReport:
        storage, core = self._storage, self._core
        core.compile(version, definitions)            # a faulty document raises here and changes nothing
        document: dict[str, Any] = json.loads(json.dumps(definitions))
        hashes = core.definition_hashes(version)
        new = {"definition_hash": hashes["definition_hash"], "source_hash": hashes["source_hash"],
               "identity_hash": hashes["identity_hash"]}
        previous = self._version
        stored = storage.load_version(previous) if previous is not None else None
        old = stored[1] if stored is not None else None
        report = InstallReport(version, previous, generation=self._generation)
        if old is not None:
            pairs = (("source", "source_hash"), ("definition", "definition_hash"), ("identity", "identity_hash"))
            report.changed = [kind for kind, key in pairs if old[key] != new[key]]
        with self._unit():
            storage.save_version(version, document, new, _now())
            storage.set_meta("active_version", version)
            core.activate(version)
            self._version = version
            self._set_document(document)
            if old is not None:
                self._migrate(report)
        report.generation = self._generation
        return report

    def _migrate(self, report: InstallReport) -> None:
        changed = set(report.changed)
        recovered: list[dict[str, Any]] = []
        if changed & {"source", "identity"}:
            # Hints are computed while normalizing, with the identity normalizers:
            # both kinds of change call for a new normalization of the ledger.
            self._renormalize(report)
        if "source" in changed:
            recovered = self._retry_rejects()
            report.recovered_rejects = len(recovered)
        if changed & {"definition", "identity"}:
            report.identity_reset = "identity" in changed
            self._rebuild(report, reset_identity=report.identity_reset)
        elif recovered:
            recovered.sort(key=lambda row: (row["timestamp"], row["sequence"]))
            for start in range(0, len(recovered), self.batch_size):
                outcome = self._apply(recovered[start:start + self.batch_size], held=False)
                report.snapshots += outcome.snapshots

    def _renormalize(self, report: InstallReport) -> None:
        storage, core = self._storage, self._core
        updates: list[tuple[int, dict[str, Any]]] = []
        drop: list[int] = []
        rejects: list[RejectInsert] = []
        seen: set[str] = set()
        now = _now()
        with Progress(storage.ledger_count(), "normalize", enabled=self.progress) as bar:
            for chunk in storage.ledger_chunks(order="sequence", chunk=self.batch_size):
                by_sequence = {row["sequence"]: row for row in chunk}
                result = core.renormalize([{"sequence": r["sequence"], "source": r["source"], "raw": r["raw"]}
                                           for r in chunk])
                for sequence, row in result["successes"]:
                    body = dict(row)
                    body.pop("duplicate_of", None)
                    if row["duplicate_of"] is not None or row["event_id"] in seen:
                        drop.append(sequence)
                        report.dropped_duplicates += 1
                    else:
                        seen.add(row["event_id"])
                        updates.append((sequence, body))
                for sequence, message in result["failures"]:
                    old = by_sequence[sequence]
                    rejects.append((old["source"], dumps(old["raw"]), message, None, None, None, "install", now))
                    drop.append(sequence)
                bar.advance(len(chunk))
        storage.insert_rejects(rejects)
        storage.rewrite_ledger(updates, drop)
        report.renormalized = len(updates)
        report.newly_rejected = len(rejects)

    def _retry_rejects(self) -> list[dict[str, Any]]:
        """Normalize the rejects of known sources again; returns the ledger rows of those
        that pass now (stored, with their sequence)."""
        storage = self._storage
        by_source: dict[str, list[tuple[int, Any]]] = {}
        for reject_id, source, raw in storage.rejects():
            if source in self._sources:
                try:
                    by_source.setdefault(source, []).append((reject_id, json.loads(raw)))
                except ValueError:
                    continue
        recovered: list[dict[str, Any]] = []
        done: list[int] = []
        sequence = storage.next_sequence()
        for source, items in by_source.items():
            try:
                result = self._core.normalize_for_storage(source, [raw for _, raw in items])
            except (TypeError, ValueError, OverflowError):
                continue
            failed = {f["position"] for f in result["failures"]}
            kept = [reject_id for i, (reject_id, _) in enumerate(items) if i not in failed]
            existing = storage.existing_event_ids([row["event_id"] for row in result["ledger_rows"]])
            inserts = []
            for reject_id, row, text in zip(kept, result["ledger_rows"], result["ledger_texts"]):
                done.append(reject_id)
                if row["event_id"] in existing:
                    continue
                existing.add(row["event_id"])
                inserts.append((sequence, row["event_id"], row["source"], row["event_type"], row["timestamp"], text))
                recovered.append({**row, "sequence": sequence})
                sequence += 1
            storage.insert_ledger(inserts)
        storage.delete_rejects(done)
        return recovered

    def rebuild(self, *, reset_identity: bool = False) -> InstallReport:
        """Forget all entity state and replay the ledger (a new history generation)."""
        def run() -> InstallReport:
            self._require_version()
            assert self._version is not None
            report = InstallReport(self._version, self._version, identity_reset=reset_identity)
            with self._unit():
                self._rebuild(report, reset_identity=reset_identity)
            report.generation = self._generation
            return report
        return self._locked_batch(run)

    def _rebuild(self, report: InstallReport, *, reset_identity: bool) -> None:
        storage, core = self._storage, self._core
        core.clear()
        if reset_identity:
            core.clear_identity_cache()
        storage.clear_derived(identities=reset_identity)
        self._generation += 1
        storage.set_meta("generation", str(self._generation))
        with Progress(storage.ledger_count(), "rebuild", enabled=self.progress) as bar:
            for chunk in storage.ledger_chunks(order="time", chunk=self.batch_size):
                outcome = self._apply(chunk, held=False, check_late=False)
                report.snapshots += outcome.snapshots
                report.replayed_events += len(chunk)
                bar.advance(len(chunk))
        last_tick = storage.get_meta("last_tick")
        if last_tick is not None:
            report.snapshots += self._tick_persist(last_tick, TickReport(last_tick))

    # -- ingest ---------------------------------------------------------------------------
    def ingest(self, source: str, raw_events: Iterable[Any], *,
               checkpoint: tuple[str, str | int] | None = None) -> IngestReport:
        """Normalize, dedupe, resolve, interpret and persist raw events of one source.

        One transaction per ``batch_size`` events. ``checkpoint`` is an optional
        (name, position) pair stored with the last batch, read back by ``checkpoint(name)``.
        """
        if not isinstance(source, str):
            raise TypeError(f"source must be str, not {type(source).__name__}")
        if isinstance(raw_events, (str, bytes, dict)):
            raise TypeError("raw_events must be an iterable of raw events (dicts), not a single "
                            f"{type(raw_events).__name__}")
        raws = list(raw_events)

        def run() -> IngestReport:
            self._require_version()
            report = IngestReport()
            starts = range(0, len(raws), self.batch_size) if raws else range(1)
            for start in starts:
                chunk = raws[start:start + self.batch_size]
                last = start + self.batch_size >= len(raws)
                report += self._ingest_batch([(source, raw, start + i) for i, raw in enumerate(chunk)], [],
                                             checkpoint if last else None)
            return report
        return self._locked_batch(run)

    def ingest_feed(self, path: str | Path, *, source: str | None = None, from_start: bool = False,
                    limit: int | None = None) -> IngestReport:
        """Ingest a JSON Lines file from its checkpoint on.

        Each line is a raw event of ``source``, or, with ``source`` None, an envelope
        ``{"source": ..., "event": ...}``. Unusable lines become rejects whose position
        is their line number. ``limit`` stops after that many lines.
        """
        feed_path = Path(path)

        def run() -> IngestReport:
            self._require_version()
            name = FEED_PREFIX + str(feed_path.resolve())
            stored = self._storage.get_checkpoint(name)
            offset, line_number = (0, 0) if from_start or stored is None else _feed_position(stored)
            report = IngestReport(resumed_at=offset)
            items: list[Item] = []
            bad: list[Bad] = []
            size = feed_path.stat().st_size
            with feed_path.open("rb") as feed, Progress(size - offset, "ingest", enabled=self.progress) as bar:
                feed.seek(offset)
                for line in feed:
                    offset += len(line)
                    line_number += 1
                    bar.advance(len(line))
                    text = line.strip()
                    if text:
                        report.lines += 1
                        parsed = _parse_line(text, source)
                        if isinstance(parsed, str):
                            bad.append((source or "(feed)", text.decode("utf-8", "replace"), parsed, line_number))
                        else:
                            items.append((parsed[0], parsed[1], line_number))
                    full = limit is not None and report.lines >= limit
                    if len(items) + len(bad) >= self.batch_size or full:
                        report += self._ingest_batch(items, bad, (name, f"{offset}:{line_number}"))
                        items, bad = [], []
                    if full:
                        break
                if items or bad:
                    report += self._ingest_batch(items, bad, (name, f"{offset}:{line_number}"))
            return report
        return self._locked_batch(run)

    def _ingest_batch(self, items: list[Item], bad: list[Bad],
                      checkpoint: tuple[str, str | int] | None) -> IngestReport:
        storage = self._storage
        report = IngestReport(batches=1)
        now = _now()
        with self._unit():
            rejects: list[RejectInsert] = [(s, raw, reason, None, None, pos, now, now) for s, raw, reason, pos in bad]
            rows, held = self._normalize_items(items, rejects, now)
            if not storage.stores_nul:
                rows = self._drop_nul(rows, rejects, now)
            report.rejected = len(rejects)
            rejects.sort(key=lambda r: -1 if r[5] is None else r[5])
            storage.insert_rejects(rejects)
            # Dedupe against the ledger and within the batch.
            existing = storage.existing_event_ids([row["event_id"] for row, _, _, _ in rows])
            seen: set[str] = set()
            new: list[tuple[dict[str, Any], str, int, int]] = []
            for entry in rows:
                event_id = entry[0]["event_id"]
                if event_id in existing or event_id in seen:
                    report.duplicates += 1
                else:
                    seen.add(event_id)
                    new.append(entry)
            report.accepted = len(new)
            sequence = storage.next_sequence()
            ledger = []
            ordered: list[dict[str, Any]] = []
            for i, (row, text, _, index) in enumerate(new):
                ledger.append((sequence + i, row["event_id"], row["source"], row["event_type"], row["timestamp"],
                               text))
                row["sequence"] = sequence + i
                row["_held"] = index
                ordered.append(row)
            storage.insert_ledger(ledger)
            ordered.sort(key=lambda r: r["timestamp"])          # stable: ties keep input order
            outcome = self._apply(ordered, held=held)
            report.snapshots = outcome.snapshots
            report.failures = outcome.failures
            report.late = outcome.late
            report.merged = outcome.merged
            if new:
                storage.set_checkpoint(APPLIED, str(sequence + len(new) - 1), now)
            if checkpoint is not None:
                storage.set_checkpoint(checkpoint[0], str(checkpoint[1]), now)
        return report

    def _normalize_items(self, items: list[Item], rejects: list[RejectInsert],
                         now: str) -> tuple[list[tuple[dict[str, Any], str, int, int]], bool]:
        """Ledger rows (row, text, position, index among the core's held events) of the items
        that normalize, in input order; the others go to ``rejects``. The flag says whether the
        core holds exactly these rows' events (one source, one normalize call)."""
        by_source: dict[str, list[tuple[Any, int]]] = {}
        for source, raw, position in items:
            by_source.setdefault(source, []).append((raw, position))
        rows: list[tuple[dict[str, Any], str, int, int]] = []
        calls = 0
        for source, entries in by_source.items():
            if source not in self._sources:
                message = f"Source '{source}' not found in current definitions"
                rejects.extend((source, _raw_text(raw), message, None, None, pos, now, now) for raw, pos in entries)
                continue
            for result, part in self._normalize_source(source, entries, rejects, now):
                calls += 1
                failed = set()
                for failure in result["failures"]:
                    failed.add(failure["position"])
                    rejects.append((source, failure["raw"], failure["error"], failure["handler"], failure["field"],
                                    part[failure["position"]][1], now, now))
                positions = [pos for i, (_, pos) in enumerate(part) if i not in failed]
                for index, (row, text, pos) in enumerate(zip(result["ledger_rows"], result["ledger_texts"],
                                                             positions)):
                    rows.append((row, text, pos, index))
        if len(by_source) > 1:
            rows.sort(key=lambda entry: entry[2])
        return rows, calls == 1

    @staticmethod
    def _drop_nul(rows: list[tuple[dict[str, Any], str, int, int]], rejects: list[RejectInsert],
                  now: str) -> list[tuple[dict[str, Any], str, int, int]]:
        """Events whose text holds a NUL character become rejects (PostgreSQL's jsonb cannot
        hold one); the others go on."""
        kept = []
        for entry in rows:
            if "\\u0000" in entry[1] and _NUL_ESCAPE.search(entry[1]):
                row = entry[0]
                rejects.append((row["source"], fast_dumps(row["raw"]), "the event holds a NUL character (\\u0000),"
                                " which this database cannot store", None, None, entry[2], now, now))
            else:
                kept.append(entry)
        return kept

    def _normalize_source(self, source: str, entries: list[tuple[Any, int]], rejects: list[RejectInsert],
                          now: str) -> list[tuple[Any, list[tuple[Any, int]]]]:
        """``normalize_for_storage`` over the entries, split by halving around raw events the
        core cannot read at all (an integer beyond 64 bits, a ``str()`` that raises), which
        become rejects."""
        try:
            return [(self._core.normalize_for_storage(source, [raw for raw, _ in entries]), entries)]
        except Exception as exc:        # whatever a raw event's own str() raised
            if len(entries) <= 1:
                for raw, pos in entries:
                    rejects.append((source, _raw_text(raw), f"unreadable event: {type(exc).__name__}: {exc}",
                                    None, None, pos, now, now))
                return []
            middle = len(entries) // 2
            return (self._normalize_source(source, entries[:middle], rejects, now)
                    + self._normalize_source(source, entries[middle:], rejects, now))

    # -- interpretation ----------------------------------------------------------------------
    def _apply(self, rows: list[dict[str, Any]], *, held: bool, check_late: bool = True) -> _Outcome:
        """Resolve, interpret and persist ledger rows that are stored already, in the order given."""
        outcome = _Outcome()
        if not rows:
            return outcome
        storage, core = self._storage, self._core
        if not held:
            core.load_events(rows)
        mapping, routes, events_of, existed = self._resolve(rows, outcome, held)
        storage.insert_routes(routes)
        late: set[str] = set()
        if check_late:
            for entity_id in existed:
                evs = events_of.get(entity_id)
                if not evs:
                    continue
                last = self._peek(entity_id)["last_event_time"]
                if last is not None and evs[0][0] < last:
                    late.add(entity_id)
            outcome.late = len(late)
        if late and self.late_events == "replay":
            mapping = [m for m in mapping if m[1] not in late]
        result = core.interpret(mapping)
        records = self._attribute(result["snapshots"], events_of)
        last_sequence = max(r["sequence"] for r in rows)
        if result["failures"]:
            records += self._step_failed(result["failures"], mapping, rows, held, outcome)
        if late and self.late_events == "replay":
            records += self._replay(sorted(late), outcome)
            self._storage.delete_history(sorted(late), self._generation)
        self._persist(records, last_sequence)
        self._record_failures(outcome.failures, "event", None)
        outcome.snapshots = len(records)
        return outcome

    def _step_failed(self, failures: list[Any], mapping: list[tuple[int, str, str]], rows: list[dict[str, Any]],
                     held: bool, outcome: _Outcome) -> list[tuple[dict[str, Any], str, str | None, str | None]]:
        """An entity whose batch failed gets its events again one at a time, so only the failing
        events are lost (as if each event had come alone) and each failure names its event."""
        core = self._core
        by_position = {row["_held"]: row for row in rows} if held else dict(enumerate(rows))
        steps: dict[tuple[str, str], list[dict[str, Any]]] = {(f["entity_id"], f["entity_type"]): []
                                                              for f in failures}
        for position, entity_id, entity_type in mapping:
            group = steps.get((entity_id, entity_type))
            if group is not None:
                group.append(by_position[position])
        records: list[tuple[dict[str, Any], str, str | None, str | None]] = []
        for (entity_id, entity_type), group in steps.items():
            for row in group:
                core.load_events([row])
                result = core.interpret([(0, entity_id, entity_type)])
                for failure in result["failures"]:
                    outcome.failures.append({**failure, "event_id": row["event_id"]})
                records += self._attribute(result["snapshots"], {entity_id: [(row["timestamp"], row["event_id"])]})
        return records

    def _peek(self, entity_id: str) -> dict[str, Any]:
        """The core's current snapshot of an entity (state "" when it does not exist)."""
        return dict(self._core.merge(_PEEK_ID, entity_id))

    def _resolve(self, rows: list[dict[str, Any]], outcome: _Outcome, held: bool) -> tuple[
            list[tuple[int, str, str]], list[tuple[str, int, str]], dict[str, list[tuple[str, str]]], list[str]]:
        """The entity mapping of the rows (event order; indexes into the core's held events),
        their routes, per entity its events' (timestamp, event id) in order, and the entities
        that existed before these rows. Learns new identities and merges entities
        that one event's hints name together."""
        storage, core = self._storage, self._core
        types = self._entity_types
        wanted: dict[tuple[str, str], None] = {}
        for row in rows:
            for entity_type, fields in row["resolution_hints"].items():
                if entity_type in types:
                    for hint in fields.values():
                        wanted[(entity_type, hint)] = None
        answer = core.resolve_cache(list(wanted))
        known = {(t, h): e for t, h, e in answer["resolved"]}
        warm: list[tuple[str, str, str]] = []
        if answer["unresolved"]:
            from_table = storage.find_identities(answer["unresolved"])
            known.update(from_table)
            warm = [(t, h, e) for (t, h), e in from_table.items()]
        existing = set(known.values())
        learned: dict[tuple[str, str], str] = {}
        mapping: list[tuple[int, str, str]] = []
        routes: list[tuple[str, int, str]] = []
        events_of: dict[str, list[tuple[str, str]]] = {}
        known_get = known.get
        for index, row in enumerate(rows):
            hints = row["resolution_hints"]
            position = row["_held"] if held else index
            sequence, stamp, event_id = row["sequence"], row["timestamp"], row["event_id"]
            for entity_type in (sorted(hints) if len(hints) > 1 else hints):
                if entity_type not in types:
                    continue
                fields = hints[entity_type]
                if len(fields) == 1:
                    (hint,) = fields.values()
                    key = (entity_type, hint)
                    entity_id = known_get(key)
                    if entity_id is None:
                        entity_id = mint_entity_id(entity_type, hint)
                        known[key] = learned[key] = entity_id
                else:
                    values = list(fields.values())
                    ids = list(dict.fromkeys(e for e in map(known_get, [(entity_type, v) for v in values])
                                             if e is not None))
                    if not ids:
                        entity_id = mint_entity_id(entity_type, values[0])
                    elif len(ids) == 1:
                        entity_id = ids[0]
                    else:
                        entity_id = self._merge_ids(ids, existing, known, learned, mapping, routes, events_of,
                                                    outcome)
                    for v in values:
                        if known_get((entity_type, v)) != entity_id:
                            known[(entity_type, v)] = learned[(entity_type, v)] = entity_id
                mapping.append((position, entity_id, entity_type))
                routes.append((entity_id, sequence, entity_type))
                entity_events = events_of.get(entity_id)
                if entity_events is None:
                    events_of[entity_id] = [(stamp, event_id)]
                else:
                    entity_events.append((stamp, event_id))
        triples = [(t, h, e) for (t, h), e in learned.items()]
        storage.add_identities(triples)
        core.update_cache(warm + triples)
        return mapping, routes, events_of, [e for e in existing if e in events_of]

    def _merge_ids(self, ids: list[str], existing: set[str], known: dict[tuple[str, str], str],
                   learned: dict[tuple[str, str], str], mapping: list[tuple[int, str, str]],
                   routes: list[tuple[str, int, str]], events_of: dict[str, list[tuple[str, str]]],
                   outcome: _Outcome) -> str:
        """One event's hints name several entities: keep the earliest created one and merge
        the others into it (core ``merge``, identities, routes, relationships, history)."""
        stored = {e: self._peek(e) for e in ids if e in existing}
        alive = [e for e in ids if e in stored and stored[e]["state"] != ""]

        def created(e: str) -> tuple[str, str]:
            # Not created yet: its first event in this batch stands for its creation.
            if e in alive and stored[e]["created_time"]:
                return (stored[e]["created_time"], e)
            first = events_of.get(e)
            return (first[0][0] if first else "\uffff", e)
        # An entity that exists survives one that does not exist yet (its state must not be lost).
        into = min(alive or ids, key=created)
        for other in ids:
            if other == into:
                continue
            outcome.merged.append((other, into))
            hints = self._storage.identities_of(other)
            if other in alive:
                snapshot = self._core.merge(other, into)
                self._storage.delete_entities([other])
                self._persist([(dict(snapshot), "merge", None, None)], None)
            self._storage.repoint_identities(other, into)
            self._core.update_cache([(t, h, into) for t, h in hints])
            self._storage.repoint_routes(other, into)
            self._storage.repoint_relationships(other, into)
            for key, value in list(known.items()):
                if value == other:
                    known[key] = into
                    learned[key] = into
            for i, (position, entity_id, entity_type) in enumerate(mapping):
                if entity_id == other:
                    mapping[i] = (position, into, entity_type)
            for i, (entity_id, sequence, entity_type) in enumerate(routes):
                if entity_id == other:
                    routes[i] = (into, sequence, entity_type)
            if other in events_of:
                events_of.setdefault(into, []).extend(events_of.pop(other))
                events_of[into].sort()
            existing.discard(other)
            existing.add(into)
        return into

    def _attribute(self, snapshots: list[Any], events_of: dict[str, list[tuple[str, str]]]
                   ) -> list[tuple[dict[str, Any], str, str | None, str | None]]:
        """(snapshot, cause, event id, as_of) for interpret's snapshots. A snapshot made by an
        event carries that event's time as its last event time; one that does not was made by a
        time rule that fired before the entity's next event."""
        records: list[tuple[dict[str, Any], str, str | None, str | None]] = []
        append = records.append
        cursor: dict[str, int] = {}
        for snap in snapshots:
            entity_id = snap["entity_id"]
            evs = events_of.get(entity_id, ())
            i = cursor.get(entity_id, 0)
            stamp = snap["last_event_time"]
            j = i
            n = len(evs)
            while j < n and evs[j][0] != stamp:
                j += 1
            if j < n:
                append((snap, "event", evs[j][1], None))
                cursor[entity_id] = j + 1
            else:
                append((snap, "time_rule", evs[i][1] if i < n else None, None))
        return records

    def _replay(self, entity_ids: list[str], outcome: _Outcome
                ) -> list[tuple[dict[str, Any], str, str | None, str | None]]:
        """Replay entities from the ledger in event-time order (the late-event policy)."""
        storage, core = self._storage, self._core
        rows_of = storage.ledger_rows_of(entity_ids)
        events: list[dict[str, Any]] = []
        mapping: list[tuple[int, str, str]] = []
        events_of: dict[str, list[tuple[str, str]]] = {}
        for entity_id in entity_ids:
            entity_type = self._peek(entity_id)["entity_type"]
            core.delete(entity_id)
            for row in rows_of[entity_id]:
                mapping.append((len(events), entity_id, entity_type))
                events.append(row)
                events_of.setdefault(entity_id, []).append((row["timestamp"], row["event_id"]))
        core.load_events(events)
        result = core.interpret(mapping)
        records = self._attribute(result["snapshots"], events_of)
        if result["failures"]:
            records += self._step_failed(result["failures"], mapping, events, False, outcome)
        last_tick = storage.get_meta("last_tick")
        if last_tick is not None:
            try:
                records += [(dict(s), "time_rule", None, last_tick) for s in core.tick_entities(entity_ids, last_tick)]
            except RuntimeError:
                pass                # the failing time rule is reported by the next tick
        return records

    def _persist(self, records: Sequence[tuple[dict[str, Any], str, str | None, str | None]],
                 sequence: int | None) -> None:
        """History rows for every snapshot, the latest state per entity, relationships."""
        if not records:
            return
        version = self._version or ""
        generation = self._generation
        history: list[HistoryInsert] = []
        latest: dict[str, EntityUpsert] = {}
        links: dict[tuple[str, str, str], RelationshipUpsert] = {}
        append = history.append
        for snap, cause, event_id, as_of in records:
            entity_id, entity_type, state, properties, relationships, last_event, entered, created = snap.values()
            props = fast_dumps(properties)
            append((generation, version, entity_id, entity_type, state, props,
                    fast_dumps(relationships) if relationships else _EMPTY_LIST, last_event, entered, created,
                    cause, event_id, as_of))
            latest[entity_id] = (entity_id, entity_type, state, props, last_event, entered, created, sequence)
            for rel in relationships:
                key = (entity_id, rel["relationship_type"], rel["target_entity_id"])
                links[key] = (*key, fast_dumps(rel["properties"]), event_id)
        self._storage.insert_history(history)
        self._storage.upsert_entities(list(latest.values()))
        if links:
            self._storage.upsert_relationships(list(links.values()))

    def _record_failures(self, failures: list[Failure], cause: str, as_of: str | None) -> None:
        if failures:
            now = _now()
            rows: list[FailureInsert] = [(f["entity_id"], f["entity_type"], f["error"], cause, f.get("event_id"),
                                          as_of, now) for f in failures]
            self._storage.insert_failures(rows)

    # -- time ----------------------------------------------------------------------------------------
    def tick(self, as_of: str | datetime | None = None) -> TickReport:
        """Fire time rules of every entity as of ``as_of`` (None: now) and persist the changes.
        An entity whose time rule fails is reported and skipped; the others go on."""
        text = _as_of_text(as_of)

        def run() -> TickReport:
            self._require_version()
            report = TickReport(text)
            with self._unit():
                report.snapshots = self._tick_persist(text, report)
            return report
        return self._locked_batch(run)

    def _tick_persist(self, as_of: str, report: TickReport) -> int:
        core, storage = self._core, self._storage
        try:
            snapshots = [dict(s) for s in core.tick(as_of)]
        except RuntimeError as exc:
            if str(exc).startswith(("No active version", "Active version")):
                raise
            # One entity's rule failed; the others were written to memory but not reported.
            # Bring memory back to storage and find the failing entities by halving.
            self._reload_entities(None)
            snapshots = []
            for chunk in storage.entity_chunks(chunk=20000):
                snapshots += self._tick_halving([e["entity_id"] for e in chunk], as_of, report)
        self._persist([(s, "time_rule", None, as_of) for s in snapshots], None)
        self._record_failures(report.failures, "time_rule", as_of)
        previous = storage.get_meta("last_tick")
        if previous is None or _instant(previous) < _instant(as_of):
            storage.set_meta("last_tick", as_of)
        return len(snapshots)

    def _tick_halving(self, ids: list[str], as_of: str, report: TickReport) -> list[dict[str, Any]]:
        try:
            return [dict(s) for s in self._core.tick_entities(ids, as_of)]
        except RuntimeError as exc:
            self._reload_entities(ids)
            if len(ids) == 1:
                stored = self._storage.get_entity(ids[0])
                report.failures.append({"entity_id": ids[0],
                                        "entity_type": stored["entity_type"] if stored else "",
                                        "error": str(exc)})
                return []
            middle = len(ids) // 2
            return (self._tick_halving(ids[:middle], as_of, report)
                    + self._tick_halving(ids[middle:], as_of, report))

    def _reload_entities(self, ids: list[str] | None) -> None:
        """Put the stored state of these entities (None: all) back into the core."""
        if ids is None:
            for chunk in self._storage.entity_chunks():
                self._core.load_entities(chunk)
            return
        for entity_id in ids:
            stored = self._storage.get_entity(entity_id)
            if stored is None:
                self._core.delete(entity_id)
            else:
                self._core.load_entities([stored])

    # -- reading ---------------------------------------------------------------------------------------
    def get(self, entity_id: str) -> dict[str, Any] | None:
        """The entity's latest stored state with its relationships, or None."""
        def run() -> dict[str, Any] | None:
            entity = self._storage.get_entity(entity_id)
            if entity is None:
                return None
            entity["relationships"] = self._storage.relationships_of([entity_id])[entity_id]
            return _entity_view(entity)
        return self._locked(run)

    def find(self, entity_type: str, **hint: Any) -> dict[str, Any] | None:
        """The entity of ``entity_type`` that one of the hint values names, or None.

        ``find("customer", email="Ann@Example.com")``: each value goes through the identity
        normalizer of its field (as normalization would) and is looked up in the identities.
        Raises ValueError when the hints name two different entities.
        """
        if not hint:
            raise TypeError("find() needs at least one hint, e.g. find('customer', email='a@example.com')")

        def run() -> dict[str, Any] | None:
            found: list[str] = []
            for field_name, value in hint.items():
                for candidate in self._hint_forms(entity_type, field_name, value):
                    entity_id = self._storage.find_identities([(entity_type, candidate)]).get(
                        (entity_type, candidate))
                    if entity_id is not None:
                        if entity_id not in found:
                            found.append(entity_id)
                        break
            if len(found) > 1:
                raise ValueError(f"the hints name {len(found)} different {entity_type} entities: "
                                 + ", ".join(found))
            return self.get(found[0]) if found else None
        return self._locked(run)

    def _hint_forms(self, entity_type: str, field_name: str, value: Any) -> list[str]:
        """The hint text of a value as normalization would produce it, then the text as given."""
        if isinstance(value, bool) or not isinstance(value, (str, int, float)):
            raise TypeError(f"hint {field_name!r} must be str, int or float, not {type(value).__name__}")
        text = value if isinstance(value, str) else _number_text(value)
        forms = [text]
        normalized = self._normalize_hint(entity_type, field_name, text)
        if normalized is not None and normalized != text:
            forms.insert(0, normalized)
        return forms

    def _normalize_hint(self, entity_type: str, field_name: str, text: str) -> str | None:
        """Run the identity normalizer of a field through a small private core."""
        entity = (self._document.get("entities") or {}).get(entity_type)
        identity = (entity or {}).get("identity") or {}
        if not isinstance(identity, dict) or field_name not in identity:
            return None
        if self._probe is None:
            self._probe = TavelinCore(1)
        probe_doc = {
            "entities": {entity_type: {"starts": "s", "states": {"s": None}, "identity": identity}},
            "sources": {"probe": {"event_type": "t", "timestamp": "at", "events": {"p": {
                "mappings": {field_name: {"from": "v"}}, "hints": {entity_type: [field_name]}}}}},
        }
        try:
            self._probe.compile("probe", probe_doc)
            self._probe.activate("probe")
            rows = self._probe.normalize("probe", [{"t": "p", "at": "2000-01-01T00:00:00Z", "v": text}])
        except (RuntimeError, ValueError, TypeError):
            return None
        if not rows["ledger_rows"]:
            return None
        fields = rows["ledger_rows"][0]["resolution_hints"].get(entity_type, {})
        result = fields.get(field_name)
        return result if isinstance(result, str) else None

    def history(self, entity_id: str, *, generation: int | None = None) -> list[dict[str, Any]]:
        """Every snapshot of the entity in a history generation (default: the current), oldest first."""
        return self._locked(lambda: self._storage.history_of(
            entity_id, self._generation if generation is None else generation))

    def entities(self, entity_type: str | None = None, state: str | None = None) -> Iterator[dict[str, Any]]:
        """Stored entities (as ``get`` returns them), ordered by entity id. Pages are read
        under the lock one at a time, so other calls may run between pages."""
        after: str | None = None
        page_size = 1000
        while True:
            def page(after: str | None = after) -> list[dict[str, Any]]:
                rows = self._storage.entity_page(entity_type, state, after, page_size)
                links = self._storage.relationships_of([r["entity_id"] for r in rows])
                for r in rows:
                    r["relationships"] = links[r["entity_id"]]
                return [_entity_view(r) for r in rows]
            rows = self._locked(page)
            yield from rows
            if len(rows) < page_size:
                return
            after = rows[-1]["entity_id"]

    def events(self, entity_id: str) -> list[dict[str, Any]]:
        """The ledger rows routed to the entity, in event-time order."""
        return self._locked(lambda: self._storage.ledger_rows_of([entity_id])[entity_id])

    def checkpoint(self, name: str) -> str | None:
        """The position stored under ``name`` (by ``ingest(..., checkpoint=...)``), or None."""
        return self._locked(lambda: self._storage.get_checkpoint(name))

    def status(self) -> dict[str, Any]:
        """What the database holds and what the core holds in memory."""
        def run() -> dict[str, Any]:
            storage = self._storage
            stored = storage.load_version(self._version) if self._version is not None else None
            counts = storage.counts()
            return {
                "database": storage.url, "backend": storage.backend, "version": self._version,
                "hashes": stored[1] if stored else None, "generation": self._generation,
                "last_tick": storage.get_meta("last_tick"),
                "applied_sequence": int(storage.get_checkpoint(APPLIED) or 0),
                **counts, "entities_in_memory": self._core.entity_count(),
            }
        return self._locked(run)


class _Outcome:
    """What applying some ledger rows produced."""

    def __init__(self) -> None:
        self.snapshots = 0
        self.failures: list[Failure] = []
        self.late = 0
        self.merged: list[tuple[str, str]] = []


def _entity_view(entity: dict[str, Any]) -> dict[str, Any]:
    return {"entity_id": entity["entity_id"], "entity_type": entity["entity_type"], "state": entity["state"],
            "properties": entity["properties"], "relationships": entity.get("relationships", []),
            "last_event_time": entity["last_event_time"], "state_entered_time": entity["state_entered_time"],
            "created_time": entity["created_time"]}


def _number_text(value: int | float) -> str:
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e300:
        return str(int(value))
    return repr(value)


def _raw_text(raw: Any) -> str:
    """A raw event as text for the rejects table, whatever it holds."""
    try:
        text = dumps(raw)
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:                  # lone surrogates: escape them
        return json.dumps(raw, separators=(",", ":"))
    except (TypeError, ValueError, RecursionError):
        try:
            return repr(raw)
        except Exception:           # an object whose repr raises
            return f"<unprintable {type(raw).__name__}>"


def _feed_position(stored: str) -> tuple[int, int]:
    offset, _, line = stored.partition(":")
    return int(offset), int(line or 0)


def _parse_line(text: bytes, source: str | None) -> tuple[str, Any] | str:
    """A feed line as (source, raw event), or the reason it is unusable."""
    try:
        value = json.loads(text)
    except (ValueError, RecursionError) as exc:
        return f"line is not JSON: {exc}"
    if source is not None:
        return source, value
    if not isinstance(value, dict) or not isinstance(value.get("source"), str) or "event" not in value:
        return 'line is not an envelope {"source": ..., "event": ...}'
    return value["source"], value["event"]


def connect(url: str = "sqlite:///tavelin.db", *, workers: int = 1, batch_size: int = 5000,
            progress: bool | None = None, late_events: str = "replay", partitions: int | None = None,
            ray_address: str | None = None) -> Runtime:
    """Open (creating when needed) the database at ``url`` and return a ready ``Runtime``
    whose core is restored from it. See docs/runtime.md.

    With ``partitions`` (a PostgreSQL database, ``pip install "tavelin[cluster]"``) the
    entities are spread over that many Ray actors, on the Ray cluster at ``ray_address``
    or on a local Ray instance without it: a ``tavelin.cluster.runtime.PartitionedRuntime``
    with the same methods and stored results. See docs/scaling.md."""
    if partitions is not None:
        from tavelin.cluster.runtime import PartitionedRuntime     # imports Ray: only here

        return PartitionedRuntime(url, partitions=partitions, ray_address=ray_address, workers=workers,
                                  batch_size=batch_size, progress=progress, late_events=late_events)
    if ray_address is not None:
        raise ValueError("ray_address needs partitions: tavelin.connect(url, partitions=N, ray_address=...)")
    return Runtime(url, workers=workers, batch_size=batch_size, progress=progress, late_events=late_events)


__all__ = ["Runtime", "connect", "mint_entity_id"]
