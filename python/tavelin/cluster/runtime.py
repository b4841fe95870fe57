"""The partitioned runtime: the runtime's interface, its entities spread over Ray actors.

``PartitionedRuntime`` is the driver. It keeps the single-process runtime's
methods and stored results, and changes where interpretation happens:

1. In one PostgreSQL transaction per batch (holding the database's write
   lock, so identities minted with ``INSERT ... ON CONFLICT`` never race), the
   driver normalizes (on the partition actors when the batch is large),
   dedupes, stores the ledger rows, resolves hints to entity ids, merges
   entities that one event's hints name together (reading both from
   PostgreSQL, writing the merged one), stores the event-to-entity routes, and
   appends the batch to the batch log (``tavelin.cluster.log``).
2. After the commit every partition applies the batch to the entities it owns
   (``tavelin.cluster.partition``) and commits its own results and checkpoint;
   the driver sums their reports.

While the partitions apply batch k the driver prepares batch k+1; it waits
for them before reading entity states for a merge, after its own commit, and
before any public call returns. ``tick`` is logged and applied the same way.
``install`` migrations that replay the ledger go chunk by chunk through the
log, each chunk its own transaction, and resume after a crash
(``cluster_rebuild`` in ``meta``).
"""

from __future__ import annotations

import json
import time
from collections.abc import Callable, Sequence
from datetime import datetime
from typing import Any, TypeVar

from tavelin.cluster import log, ray_support
from tavelin.cluster.ownership import owner
from tavelin.cluster.storage import driver_lock, is_postgres_url
from tavelin.runtime.progress import Progress
from tavelin.runtime.reports import IngestReport, InstallReport, TickReport
from tavelin.runtime.runtime import Runtime, _as_of_text, _instant, _now, _Outcome
from tavelin.runtime.storage import StorageError, mask_url
from tavelin.runtime.storage.base import RejectInsert, loads

T = TypeVar("T")

REBUILD_KEY = "cluster_rebuild"     # meta: a replay in progress, and where it stands
FANOUT_MIN = 20000                  # default: normalize on the partitions from this many events of one source


class PartitionError(RuntimeError):
    """A partition could not apply a batch; the batch stays in the log and is applied
    again by the next call (or the next connect)."""


class _RecordingCore:
    """The driver's core, noting every identity-cache update so that the partitions'
    caches receive the very same entries."""

    def __init__(self, core: Any) -> None:
        self._core = core
        self.recorded: list[tuple[str, str, str]] = []

    def update_cache(self, mappings: Sequence[tuple[str, str, str]]) -> None:
        self._core.update_cache(mappings)
        self.recorded.extend(mappings)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._core, name)


class PartitionedRuntime(Runtime):
    """A ``Runtime`` whose entities live in ``partitions`` Ray actors; see ``tavelin.cluster.connect``."""

    def __init__(self, url: str, *, partitions: int, ray_address: str | None = None, workers: int = 1,
                 batch_size: int = 5000, progress: bool | None = None, late_events: str = "replay",
                 actor_cpus: float = 0.0, normalize_fanout: int = FANOUT_MIN,
                 _stall_file: str | None = None) -> None:
        if isinstance(partitions, bool) or not isinstance(partitions, int) or partitions < 1:
            raise ValueError(f"partitions must be a positive integer, not {partitions!r}")
        if not is_postgres_url(url):
            raise ValueError(f"the partitioned runtime keeps its state in PostgreSQL: {mask_url(str(url))!r}"
                             " is not a postgresql:// URL")
        self.partitions = partitions
        self.normalize_fanout = normalize_fanout
        self._loaded: set[str] = set()
        self._pending: list[int] = []
        self._shipments: dict[int, list[dict[str, Any]]] = {}
        self._inflight: tuple[list[Any], list[int], int] | None = None   # (refs, batches, last batch)
        self._parts: list[dict[str, Any]] = []                          # partition reports not yet counted
        self._reached = -1             # the last batch every partition is known to have committed
        # Where ingest time goes, summed over calls (bench/cluster.py and docs/scaling.md):
        # the driver's transaction (normalize, ledger, identities, routes, log), the wait for
        # the partitions, and the partitions' own read / compute / write seconds.
        self.timings: dict[str, float] = dict.fromkeys(
            ("driver_seconds", "normalize_seconds", "apply_seconds", "partition_read_seconds", "partition_cpu_seconds",
             "partition_write_seconds", "partition_busiest_seconds", "events", "batches"), 0.0)
        self._actors: list[Any] = []
        self._ray: ray_support.RayHandle | None = None
        super().__init__(url, workers=workers, batch_size=batch_size, progress=progress, late_events=late_events)
        try:
            self._core = _RecordingCore(self._core)   # type: ignore[assignment]
            driver_lock(self._storage)
            with self._storage.transaction():
                log.create_tables(self._storage)
                stored = self._storage.get_meta(log.PARTITIONS_KEY)
                if stored is None:
                    self._storage.set_meta(log.PARTITIONS_KEY, str(partitions))
                elif int(stored) != partitions:
                    raise ValueError(
                        f"database {self._storage.url} is split into {stored} partitions, not {partitions}:"
                        f" run 'tavelin repartition --partitions {partitions}' first (with no runtime open)")
            self._ray = ray_support.RayHandle(ray_address)
            actor = ray_support.partition_actor_class(actor_cpus)
            self._actors = [actor.remote(url, i, partitions, workers=workers, late_events=late_events,
                                         stall_file=_stall_file) for i in range(partitions)]
            self._call_all("info")
            self._sync()
        except BaseException:
            self._shutdown()
            self._storage.close()
            raise

    # -- lifetime ---------------------------------------------------------------------
    def close(self) -> None:
        with self._lock:
            if self._closed:
                return
            self._shutdown()
        super().close()

    def _shutdown(self) -> None:
        actors, self._actors = self._actors, []
        for actor in actors:
            try:
                ray_support.kill(actor, restart=False)
            except Exception:       # already gone
                pass
        if self._ray is not None:
            self._ray.close()
            self._ray = None

    def __repr__(self) -> str:
        return (f"<tavelin.cluster.PartitionedRuntime {self._storage.url} partitions={self.partitions}"
                f" version={self._version!r}>")

    @property
    def actors(self) -> list[Any]:
        """The partition actors, by partition index (for tools and tests)."""
        return list(self._actors)

    # -- the driver's core holds no entities ----------------------------------------------
    def _restore(self) -> None:
        """Definitions only: entities live in the partitions, identities are read as needed."""
        self._stale = True
        core = self._core
        core.close()
        self._loaded = set()
        self._version = self._storage.get_meta("active_version")
        self._generation = int(self._storage.get_meta("generation") or 1)
        self._set_document({})
        self.restored_entities = self.restored_identities = 0
        if self._version is not None:
            stored = self._storage.load_version(self._version)
            if stored is None:
                raise StorageError(f"database {self._storage.url}: the active definitions version"
                                   f" {self._version!r} is missing from the versions table")
            self._set_document(stored[0])
            core.compile(self._version, self._document)
            core.activate(self._version)
        self._stale = False

    def _peek(self, entity_id: str) -> dict[str, Any]:
        """The entity as stored (merges read it here); loaded once per batch, after which the
        driver's core holds the batch's merges. The partitions' work in flight is awaited
        first, so the stored state is current."""
        if entity_id not in self._loaded:
            self._await()
            self._loaded.add(entity_id)
            stored = self._storage.get_entity(entity_id)
            if stored is not None:
                self._core.load_entities([stored])
        return super()._peek(entity_id)

    # -- ingest -------------------------------------------------------------------------------
    def _ingest_batch(self, items: Any, bad: Any, checkpoint: Any) -> IngestReport:
        """The runtime's batch, then the partitions: while the driver prepares batch k+1,
        the partitions apply batch k (``_launch``); the driver waits for them only after
        its own commit, before it reads entity states for a merge, and at the end of the call."""
        self._sync()
        started = time.perf_counter()
        report = super()._ingest_batch(items, bad, checkpoint)
        logged = time.perf_counter()
        self._await()
        self._launch()
        self._fold(report)
        timings = self.timings
        timings["driver_seconds"] += logged - started
        timings["apply_seconds"] += time.perf_counter() - logged
        timings["events"] += report.accepted
        timings["batches"] += 1
        return report

    def _locked(self, call: Callable[[], T]) -> T:
        return super()._locked(lambda: self._settled(call))

    def _locked_batch(self, call: Callable[[], T]) -> T:
        return super()._locked_batch(lambda: self._settled(call))

    def _settled(self, call: Callable[[], T]) -> T:
        """Run a public call and wait for the partitions' work it started, so that every call
        returns with its batches applied (and an ingest report counting them)."""
        try:
            result = call()
        except BaseException:
            try:
                self._await()
            except Exception:       # the log keeps the batch; the next call applies it
                pass
            self._parts = []
            raise
        waited = time.perf_counter()
        self._await()
        if isinstance(result, IngestReport):
            self._fold(result)
            self.timings["apply_seconds"] += time.perf_counter() - waited
        self._parts = []
        return result

    def _apply(self, rows: list[dict[str, Any]], *, held: bool, check_late: bool = True) -> _Outcome:
        """Resolve and route the rows and log them for the partitions (inside the caller's
        transaction); the partitions interpret them after the commit."""
        outcome = _Outcome()
        if not rows:
            return outcome
        recording: _RecordingCore = self._core   # type: ignore[assignment]
        recording.recorded = []
        self._loaded = set()
        try:
            _mapping, routes, _events_of, _existed = self._resolve(rows, outcome, held)
            self._storage.insert_routes(routes)
            number = self._log(log.Batch(0, log.EVENTS, self._version, self._generation,
                                         sequences=[int(r["sequence"]) for r in rows], merges=list(outcome.merged),
                                         identities=list(recording.recorded), options={"check_late": check_late}))
            self._ship(number, rows, routes)
        finally:
            recording.recorded = []
            recording.clear()          # entity states read for merges are the partitions' business
            self._loaded = set()
        return outcome

    def _normalize_source(self, source: str, entries: list[tuple[Any, int]], rejects: list[RejectInsert],
                          now: str) -> list[tuple[Any, list[tuple[Any, int]]]]:
        """Large batches are normalized on the partitions, one slice each, in parallel."""
        started = time.perf_counter()
        try:
            return self._normalize_spread(source, entries, rejects, now)
        finally:
            self.timings["normalize_seconds"] += time.perf_counter() - started

    def _normalize_spread(self, source: str, entries: list[tuple[Any, int]], rejects: list[RejectInsert],
                          now: str) -> list[tuple[Any, list[tuple[Any, int]]]]:
        if self.partitions < 2 or len(entries) < self.normalize_fanout or self._version is None:
            return super()._normalize_source(source, entries, rejects, now)
        size = -(-len(entries) // self.partitions)
        parts = [entries[i:i + size] for i in range(0, len(entries), size)]
        refs = [actor.normalize.remote(source, [raw for raw, _ in part], self._version)
                for actor, part in zip(self._actors, parts)]
        out: list[tuple[Any, list[tuple[Any, int]]]] = []
        for ref, part in zip(refs, parts):
            try:
                out.append((ray_support.get(ref), part))
            except Exception:       # an event a core cannot read: the driver splits that slice itself
                out += super()._normalize_source(source, part, rejects, now)
        return out

    # -- time -------------------------------------------------------------------------------------
    def tick(self, as_of: str | datetime | None = None) -> TickReport:
        text = _as_of_text(as_of)

        def run() -> TickReport:
            self._require_version()
            self._sync()
            with self._unit():
                self._log(log.Batch(0, log.TICK, self._version, self._generation, as_of=text))
                previous = self._storage.get_meta("last_tick")
                if previous is None or _instant(previous) < _instant(text):
                    self._storage.set_meta("last_tick", text)
            report = TickReport(text)
            for part in self._dispatch():
                report.snapshots += int(part.get("snapshots", 0))
                report.failures += _failures(part)
            return report
        return self._locked(run)

    # -- definitions ------------------------------------------------------------------------------
    def _install(self, version: str, definitions: dict[str, Any]) -> InstallReport:
        self._sync()
        report = super()._install(version, definitions)
        if self._pending:
            # rejects recovered by a source change were logged as batches
            for part in self._dispatch():
                report.snapshots += int(part.get("snapshots", 0))
        if self._storage.get_meta(REBUILD_KEY) is not None:
            self._continue_rebuild(report)
        report.generation = self._generation
        return report

    def rebuild(self, *, reset_identity: bool = False) -> InstallReport:
        def run() -> InstallReport:
            self._require_version()
            assert self._version is not None
            self._sync()
            report = InstallReport(self._version, self._version, identity_reset=reset_identity)
            with self._unit():
                self._rebuild(report, reset_identity=reset_identity)
            self._continue_rebuild(report)
            report.generation = self._generation
            return report
        return self._locked(run)

    def _rebuild(self, report: InstallReport, *, reset_identity: bool) -> None:
        """The first step of a replay, inside the caller's transaction: forget the derived
        state, start a new generation, and log the reset. The ledger itself is replayed
        chunk by chunk afterwards (``_continue_rebuild``)."""
        storage = self._storage
        self._core.clear()
        if reset_identity:
            self._core.clear_identity_cache()
        storage.clear_derived(identities=reset_identity)
        self._generation += 1
        storage.set_meta("generation", str(self._generation))
        self._log(log.Batch(0, log.RESET, self._version, self._generation, options={"identities": reset_identity}))
        storage.set_meta(REBUILD_KEY, json.dumps({"after": None, "events": 0, "snapshots": 0}))

    def _continue_rebuild(self, report: InstallReport | None) -> None:
        """Replay the ledger in event-time order from where the rebuild stands, one logged
        batch per chunk, then tick to the last tick."""
        storage = self._storage
        self._dispatch()
        state = json.loads(storage.get_meta(REBUILD_KEY) or "null")
        if state is None:
            return
        after = state["after"]
        events, snapshots = int(state["events"]), int(state["snapshots"])
        with Progress(max(storage.ledger_count() - events, 0), "rebuild", enabled=self.progress) as bar:
            while True:
                chunk = self._ledger_after(after, self.batch_size)
                if not chunk:
                    break
                with self._unit():
                    self._apply(chunk, held=False, check_late=False)
                    after = [chunk[-1]["timestamp"], chunk[-1]["sequence"]]
                    events += len(chunk)
                    storage.set_meta(REBUILD_KEY, json.dumps({"after": after, "events": events,
                                                               "snapshots": snapshots}))
                snapshots += sum(int(p.get("snapshots", 0)) for p in self._dispatch())
                bar.advance(len(chunk))
        last_tick = storage.get_meta("last_tick")
        with self._unit():
            if last_tick is not None:
                self._log(log.Batch(0, log.TICK, self._version, self._generation, as_of=last_tick))
            storage.set_meta(REBUILD_KEY, None)
        snapshots += sum(int(p.get("snapshots", 0)) for p in self._dispatch())
        if report is not None:
            report.replayed_events += events
            report.snapshots += snapshots

    def _ledger_after(self, after: list[Any] | None, limit: int) -> list[dict[str, Any]]:
        """The next ``limit`` ledger rows in event-time order after (timestamp, sequence)."""
        storage = self._storage
        if after is None:
            rows = storage._query(storage._sql(
                "SELECT sequence, body FROM ledger ORDER BY timestamp, sequence LIMIT ?"), (limit,))
        else:
            rows = storage._query(storage._sql(
                "SELECT sequence, body FROM ledger WHERE (timestamp, sequence) > (?, ?)"
                " ORDER BY timestamp, sequence LIMIT ?"), (after[0], after[1], limit))
        out = []
        for sequence, body in rows:
            row: dict[str, Any] = loads(body)
            row["sequence"] = int(sequence)
            out.append(row)
        return out

    # -- the batch log and the partitions ------------------------------------------------------------
    def _log(self, batch: log.Batch) -> int:
        batch.batch = log.last_batch(self._storage) + 1
        log.append(self._storage, batch, _now())
        self._pending.append(batch.batch)
        return batch.batch

    def _ship(self, number: int, rows: list[dict[str, Any]], routes: list[tuple[str, int, str]]) -> None:
        """Keep each partition's part of a logged batch (its routes and their ledger rows, as
        committed) to send along with the batch, so the partitions need not read them back."""
        by_sequence = {int(r["sequence"]): r for r in rows}
        parts: list[dict[str, Any]] = [{"rows": {}, "routes": []} for _ in range(self.partitions)]
        for entity_id, sequence, entity_type in routes:
            part = parts[owner(entity_id, self.partitions)]
            part["routes"].append((entity_id, sequence, entity_type))
            if sequence not in part["rows"]:
                part["rows"][sequence] = {k: v for k, v in by_sequence[sequence].items()
                                          if k not in ("_held", "sequence")}
        self._shipments[number] = parts

    def _sync(self) -> None:
        """Before any new work: bring every partition up to the last logged batch (after a
        crash of this process or of a partition), and finish an interrupted replay."""
        self._pending = []
        self._shipments = {}
        last = log.last_batch(self._storage)
        rebuilding = self._storage.get_meta(REBUILD_KEY) is not None
        if not rebuilding and (last == self._reached or
                               (self._inflight is not None and last == self._inflight[2])):
            return
        self._await()
        if last and min(self._call_all("catch_up", last)) < last:
            raise PartitionError(f"the partitions of {self._storage.url} did not reach batch {last}")
        self._reached = last
        if rebuilding:
            self._continue_rebuild(None)

    def _launch(self) -> None:
        """Start every partition on the batches logged since the last launch, without waiting.
        (Each actor runs its calls in order, so a batch is never applied before the previous.)"""
        pending, self._pending = self._pending, []
        if not pending:
            return
        assert self._inflight is None
        upto = pending[-1]
        shipments, self._shipments = self._shipments, {}
        refs = [actor.catch_up.remote(upto, {n: shipments[n][i] for n in pending if n in shipments})
                for i, actor in enumerate(self._actors)]
        self._inflight = (refs, pending, upto)

    def _await(self) -> None:
        """Wait for the launched batches; their reports go to ``self._parts``."""
        if self._inflight is None:
            return
        refs, pending, upto = self._inflight
        self._inflight = None
        reached = self._wait_all("catch_up", refs)
        if min(reached) < upto:
            raise PartitionError(f"the partitions of {self._storage.url} did not reach batch {upto}")
        self._reached = upto
        for number in pending:
            self._parts += log.reports(self._storage, number).values()

    def _dispatch(self) -> list[dict[str, Any]]:
        """Have every partition apply the batches logged since the last dispatch and wait;
        their reports, in batch and partition order."""
        self._await()
        self._launch()
        self._await()
        parts, self._parts = self._parts, []
        return parts

    def _fold(self, report: IngestReport) -> None:
        """Add the partitions' reports received so far to ``report``."""
        parts, self._parts = self._parts, []
        timings = self.timings
        busy = [sum(float(p.get(k, 0.0)) for k in ("read_seconds", "cpu_seconds", "write_seconds")) for p in parts]
        for key in ("read_seconds", "cpu_seconds", "write_seconds"):
            timings["partition_" + key] += sum(float(p.get(key, 0.0)) for p in parts)
        timings["partition_busiest_seconds"] += max(busy, default=0.0)
        for part in parts:
            report.snapshots += int(part.get("snapshots", 0))
            report.failures += _failures(part)
            report.late += int(part.get("late", 0))

    def _call_all(self, method: str, *args: Any) -> list[Any]:
        return self._call_each(method, [args] * len(self._actors))

    def _call_each(self, method: str, args: list[tuple[Any, ...]]) -> list[Any]:
        """Call ``method`` on every partition, partition i with ``args[i]``, and wait for all."""
        return self._wait_all(method, [getattr(actor, method).remote(*a) for actor, a in zip(self._actors, args)])

    def _wait_all(self, method: str, refs: list[Any]) -> list[Any]:
        results = []
        for index, ref in enumerate(refs):
            try:
                results.append(ray_support.get(ref))
            except Exception as exc:
                cause = getattr(exc, "cause", None) or exc
                raise PartitionError(f"partition {index} of {self._storage.url}: {method} failed:"
                                     f" {type(cause).__name__}: {cause}") from exc
        return results

    # -- reading -------------------------------------------------------------------------------------
    def status(self) -> dict[str, Any]:
        """The runtime's status, with the entities the partitions hold and how far each has applied the log."""
        with self._lock:
            self._ready()
            infos = self._call_all("info")
            status = super().status()
        status["partitions"] = self.partitions
        status["entities_in_memory"] = sum(int(i["entities_in_memory"]) for i in infos)
        status["partition_batches"] = [int(i["applied"]) for i in infos]
        return status


_FAILURE_KEYS = ("entity_id", "entity_type", "error", "event_id")


def _failures(part: dict[str, Any]) -> list[dict[str, Any]]:
    """A partition's failures with their keys in the runtime's order (jsonb reorders them)."""
    order = {key: i for i, key in enumerate(_FAILURE_KEYS)}
    return [dict(sorted(f.items(), key=lambda item: (order.get(item[0], len(order)), item[0])))
            for f in part.get("failures", [])]


def connect(url: str, *, partitions: int, ray_address: str | None = None, workers: int = 1,
            batch_size: int = 5000, progress: bool | None = None, late_events: str = "replay",
            actor_cpus: float = 0.0, normalize_fanout: int = FANOUT_MIN) -> PartitionedRuntime:
    """Open a partitioned runtime on the PostgreSQL database at ``url``.

    ``partitions`` Ray actors each hold the entities whose id hashes to them.
    ``ray_address`` joins a running Ray cluster (``"auto"``, ``"host:6379"``,
    ``"ray://host:10001"``); without it a local Ray instance is started and
    stopped with the runtime. ``workers`` is each partition's core pool size;
    ``actor_cpus`` the CPUs Ray reserves for each partition actor (0: none, so
    any number of partitions fits on a small machine). A batch with at least
    ``normalize_fanout`` events of one source is normalized on the partitions.
    """
    return PartitionedRuntime(url, partitions=partitions, ray_address=ray_address, workers=workers,
                              batch_size=batch_size, progress=progress, late_events=late_events,
                              actor_cpus=actor_cpus, normalize_fanout=normalize_fanout)
