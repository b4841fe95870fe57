"""Pure-Python normalization, interpretation and tick for the bench workload.

This is the code an application would write by hand instead of using the
native core: standard library only, plain loops and dicts. It implements the
same rules as the core but only for the definitions of ``workload.py``; the
guards, conditions and computed values of that document are written out as
Python rather than interpreted from expression text.

Results have the shapes of the TavelinCore methods: ``normalize`` returns
{"ledger_rows", "failures", "count"}, ``interpret`` returns {"snapshots",
"failures"}, ``tick`` a list of snapshot dicts.

Instants are kept as integer nanoseconds since the epoch, so nothing is lost
to datetime's microseconds.
"""

from __future__ import annotations

import datetime as _dt
import hashlib
import json
import math
import re
from json.encoder import encode_basestring as _json_str
from typing import Any, Callable, Iterable

import workload

NS = 1_000_000_000
I64_MIN, I64_MAX = -(1 << 63), (1 << 63) - 1
_EPOCH_ORDINAL = _dt.date(1970, 1, 1).toordinal()


# ---------------------------------------------------------------------------
# Values
#
# Engine values map onto Python: String str, Float float, Int int, Bool bool,
# Null None, Array list, DateTime DT (below). Durations do not occur here.

class DT:
    """A UTC instant, nanoseconds since the epoch."""
    __slots__ = ("ns",)

    def __init__(self, ns: int):
        self.ns = ns

    def __eq__(self, other: object) -> bool:
        return isinstance(other, DT) and other.ns == self.ns

    def __hash__(self) -> int:
        return hash(self.ns)

    def __repr__(self) -> str:
        return f"DT({format_instant(self.ns)})"


def variant(v: Any) -> str:
    """Variant name, as expression and interpreter messages print it."""
    if v is None:
        return "Null"
    if isinstance(v, bool):
        return "Bool"
    if isinstance(v, int):
        return "Int"
    if isinstance(v, float):
        return "Float"
    if isinstance(v, str):
        return "String"
    if isinstance(v, DT):
        return "DateTime"
    return "Array"


_TYPE_WORD = {"Null": "null", "Bool": "boolean", "Int": "integer", "Float": "float",
              "String": "string", "DateTime": "datetime", "Array": "array"}


def type_word(v: Any) -> str:
    """Lower-case type name used by the coercion messages."""
    return _TYPE_WORD[variant(v)]


def json_kind(j: Any) -> str:
    if j is None:
        return "null"
    if isinstance(j, bool):
        return "boolean"
    if isinstance(j, (int, float)):
        return "number"
    if isinstance(j, str):
        return "string"
    if isinstance(j, list):
        return "array"
    return "object"


def to_json_value(x: Any) -> Any:
    """A Python object as the core reads it: NaN and infinities become None,
    unknown types their str() text, dict keys must be str."""
    if x is None or isinstance(x, (bool, str)):
        return x
    if isinstance(x, int):
        if not I64_MIN <= x <= I64_MAX:
            raise OverflowError("Python int too large to convert to C long")
        return x
    if isinstance(x, float):
        return x if math.isfinite(x) else None
    if isinstance(x, list):
        return [to_json_value(i) for i in x]
    if isinstance(x, dict):
        return {k: to_json_value(v) for k, v in x.items()}
    return str(x)


def value_of(j: Any) -> Any:
    """JSON value -> engine value: objects become Null."""
    if isinstance(j, dict):
        return None
    if isinstance(j, list):
        return [value_of(i) for i in j]
    return j


def to_py(v: Any) -> Any:
    """Engine value -> Python result object (instants as offset-form text)."""
    if isinstance(v, DT):
        return format_instant(v.ns)
    if isinstance(v, list):
        return [to_py(i) for i in v]
    return v


# ---------------------------------------------------------------------------
# Instants

_RFC3339 = re.compile(
    r"([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt ]([0-9]{2}):([0-9]{2}):([0-9]{2})"
    r"(?:\.([0-9]+))?(?:([Zz])|([+-])([0-9]{2}):([0-9]{2}))\Z")
_MONTH_DAYS = (31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)


def parse_rfc3339(text: str) -> int:
    """RFC 3339 date-time with offset -> UTC nanoseconds; ValueError otherwise."""
    m = _RFC3339.match(text)
    if m is None:
        raise ValueError("input is not in RFC 3339 form")
    y, mo, d, h, mi, s = (int(g) for g in m.group(1, 2, 3, 4, 5, 6))
    if not 1 <= mo <= 12 or not 1 <= d <= _MONTH_DAYS[mo - 1]:
        raise ValueError("input is out of range")
    if mo == 2 and d == 29 and not (y % 4 == 0 and (y % 100 != 0 or y % 400 == 0)):
        raise ValueError("input is out of range")
    if h > 23 or mi > 59 or s > 60 or y == 0:
        raise ValueError("input is out of range")
    frac = m.group(7) or ""
    nanos = int((frac[:9]).ljust(9, "0")) if frac else 0
    offset = 0
    if m.group(9):
        oh, om = int(m.group(10)), int(m.group(11))
        if oh > 23 or om > 59:
            raise ValueError("input is out of range")
        offset = (oh * 3600 + om * 60) * (1 if m.group(9) == "+" else -1)
    days = _dt.date(y, mo, d).toordinal() - _EPOCH_ORDINAL
    secs = days * 86400 + h * 3600 + mi * 60 + s - offset
    return secs * NS + nanos


def format_instant(ns: int, zulu: bool = False) -> str:
    """Offset form (…+00:00) or Z form; fraction in 3, 6 or 9 digits when non-zero."""
    secs, nanos = divmod(ns, NS)
    days, sod = divmod(secs, 86400)
    date = _dt.date.fromordinal(days + _EPOCH_ORDINAL).isoformat()
    text = f"{date}T{sod // 3600:02d}:{sod // 60 % 60:02d}:{sod % 60:02d}"
    if nanos:
        if nanos % 1_000_000 == 0:
            text += f".{nanos // 1_000_000:03d}"
        elif nanos % 1000 == 0:
            text += f".{nanos // 1000:06d}"
        else:
            text += f".{nanos:09d}"
    return text + ("Z" if zulu else "+00:00")


_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)


def parse_stored_time(text: str) -> int:
    """Timestamps of stored entities (always well formed): via fromisoformat."""
    delta = _dt.datetime.fromisoformat(text) - _EPOCH
    return (delta.days * 86400 + delta.seconds) * NS + delta.microseconds * 1000


# ---------------------------------------------------------------------------
# Text forms of numbers and JSON

def _shortest(x: float) -> tuple[str, int]:
    """Shortest round-trip digits of |x| (no leading/trailing zeros) and the
    decimal exponent of the first digit."""
    r = repr(abs(x))
    mant, _, exp = r.partition("e")
    ip, _, fp = mant.partition(".")
    digits = ip + fp
    k = len(ip) - 1 + (int(exp) if exp else 0)
    stripped = digits.lstrip("0")
    k -= len(digits) - len(stripped)
    return stripped.rstrip("0") or "0", k


def json_float(x: float) -> str:
    """A float as the compact JSON writer prints it."""
    if not math.isfinite(x):
        return "null"
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    digits, k = _shortest(x)
    n = len(digits)
    sign = "-" if x < 0 else ""
    if -5 <= k <= 15:
        if k < 0:
            body = "0." + "0" * (-k - 1) + digits
        elif k < n - 1:
            body = digits[:k + 1] + "." + digits[k + 1:]
        else:
            body = digits + "0" * (k - n + 1) + ".0"
    else:
        body = digits[0] + ("." + digits[1:] if n > 1 else "") + "e" + \
            ("+" if k > 0 else "-") + str(abs(k))
    return sign + body


def display_float(x: float) -> str:
    """Float display text: plain notation, no fraction for integral values."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    if x == 0:
        return "-0" if math.copysign(1.0, x) < 0 else "0"
    digits, k = _shortest(x)
    n = len(digits)
    sign = "-" if x < 0 else ""
    if k < 0:
        return sign + "0." + "0" * (-k - 1) + digits
    if k < n - 1:
        return sign + digits[:k + 1] + "." + digits[k + 1:]
    return sign + digits + "0" * (k - n + 1)


def compact_json(j: Any) -> str:
    """Compact JSON text with sorted object keys."""
    if j is None:
        return "null"
    if j is True:
        return "true"
    if j is False:
        return "false"
    if isinstance(j, int):
        return str(j)
    if isinstance(j, float):
        return json_float(j)
    if isinstance(j, str):
        return _json_str(j)
    if isinstance(j, list):
        return "[" + ",".join(compact_json(i) for i in j) + "]"
    return "{" + ",".join(_json_str(k) + ":" + compact_json(j[k]) for k in sorted(j)) + "}"


def tagged(v: Any) -> str:
    """Tagged serialization of an engine value (the input of event ids)."""
    if v is None:
        return '"Null"'
    if v is True:
        return '{"Bool":true}'
    if v is False:
        return '{"Bool":false}'
    if isinstance(v, int):
        return '{"Int":%d}' % v
    if isinstance(v, float):
        return '{"Float":' + json_float(v) + "}"
    if isinstance(v, str):
        return '{"String":' + _json_str(v) + "}"
    if isinstance(v, DT):
        return '{"DateTime":"' + format_instant(v.ns, zulu=True) + '"}'
    return '{"Array":[' + ",".join(tagged(i) for i in v) + "]}"


def value_to_json(v: Any) -> Any:
    if isinstance(v, DT):
        return format_instant(v.ns)
    if isinstance(v, float) and not math.isfinite(v):
        return None
    if isinstance(v, list):
        return [value_to_json(i) for i in v]
    return v


# ---------------------------------------------------------------------------
# Small parts of the expression language used by the workload

class BuildError(Exception):
    """An evaluation or interpretation error; str() is the bare message."""

    @property
    def display(self) -> str:
        return "Build error: " + str(self)


def _is_num(v: Any) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def compare(a: Any, b: Any) -> int:
    """Ordering of two values (-1, 0, 1), or the evaluator's error."""
    if isinstance(a, str) and isinstance(b, str):
        pa, pb = a.encode(), b.encode()
        return (pa > pb) - (pa < pb)
    if _is_num(a) and _is_num(b):
        if isinstance(a, int) and isinstance(b, int):
            return (a > b) - (a < b)
        fa, fb = float(a), float(b)
        if math.isnan(fa) or math.isnan(fb):
            raise BuildError("Cannot compare NaN values")
        return (fa > fb) - (fa < fb)
    if isinstance(a, DT) and isinstance(b, DT):
        return (a.ns > b.ns) - (a.ns < b.ns)
    raise BuildError(f"Cannot compare {variant(a)} with {variant(b)} — "
                     "both sides must be the same type")


def equals(a: Any, b: Any) -> bool:
    """The == operator: numbers across Int and Float, arrays never equal."""
    if _is_num(a) and _is_num(b):
        return float(a) == float(b) if isinstance(a, float) or isinstance(b, float) else a == b
    if isinstance(a, list) or type(a) is not type(b):
        return False
    return a == b


def add(a: Any, b: Any) -> Any:
    if isinstance(a, str) and isinstance(b, str):
        return a + b
    if _is_num(a) and _is_num(b):
        if isinstance(a, int) and isinstance(b, int):
            return ((a + b + (1 << 63)) % (1 << 64)) - (1 << 63)
        return float(a) + float(b)
    raise BuildError(f"Cannot apply '+' to {variant(a)} and {variant(b)}")


def if_bool(cond: Any) -> bool:
    if not isinstance(cond, bool):
        raise BuildError(f"'if' condition must be Bool, got {variant(cond)} — wrap in a "
                         "comparison like '> 0' or '!= null'")
    return cond


# Unicode White_Space, as str::trim strips it.
_WHITE = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006" \
         "\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"


def email_normalizer(value: str) -> Any:
    """str::to_lowercase(str::trim(value))"""
    return value.strip(_WHITE).lower()


def channel_label(event: dict) -> str:
    """str::to_uppercase(event.channel) + '/' + coalesce(event.region, 'global')"""
    channel = value_of(event.get("channel"))
    if not isinstance(channel, str):
        raise BuildError(f"'str::to_uppercase' expects String, got {variant(channel)}")
    region = value_of(event.get("region"))
    return add(channel.upper() + "/", "global" if region is None else region)


# ---------------------------------------------------------------------------
# Normalization

class NormalizedEvent:
    __slots__ = ("event_id", "source", "event_type", "timestamp", "data", "raw",
                 "resolution_hints")


class NormalizeError(Exception):
    def __init__(self, message: str, handler: str | None, field: str | None):
        super().__init__(message)
        self.handler = handler
        self.field = field


# Mapping: (data field, raw path segments or None, compute function or None,
# target type or None, has default, default value)
Mapping = tuple[str, list[str] | None, Callable | None, str | None, bool, Any]


def _compile_source(doc: dict) -> tuple[dict, dict, list[str] | None, dict]:
    """The parts of the source definition that drive normalization. Only
    data, not logic: the compute mapping is looked up in _COMPUTED."""
    src = doc["sources"][workload.SOURCE]
    events = {}
    for name, ev in src["events"].items():
        mappings: list[Mapping] = []
        for field, m in sorted(ev.get("mappings", {}).items()):
            path = m["from"].split(".") if isinstance(m.get("from"), str) else None
            compute = _COMPUTED[m["compute"]] if path is None and m.get("compute") else None
            mappings.append((field, path, compute, m.get("type"), "default" in m,
                             value_of(m.get("default"))))
        events[ev.get("raw_type", name)] = (name, mappings, ev.get("hints", {}))
    normalizers = {}
    for etype, ent in doc["entities"].items():
        normalizers[etype] = {f: _NORMALIZERS[d["normalize"]]
                              for f, d in ent["identity"].items() if d.get("normalize")}
    return events, normalizers, src.get("event_id"), src


_COMPUTED = {workload.CHANNEL_LABEL: channel_label}
_NORMALIZERS = {workload.EMAIL_NORMALIZER: email_normalizer}

_FLOAT_TEXT = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?\Z")
_FLOAT_WORDS = {"inf", "+inf", "-inf", "infinity", "+infinity", "-infinity",
                "nan", "+nan", "-nan"}
_INT_TEXT = re.compile(r"[+-]?[0-9]+\Z")


def _walk(raw: Any, path: list[str]) -> Any:
    cur = raw
    for seg in path:
        if isinstance(cur, dict):
            cur = cur.get(seg)
        elif isinstance(cur, list):
            if not re.fullmatch(r"\+?[0-9]+", seg):
                return None
            i = int(seg)
            if i >= len(cur):
                return None
            cur = cur[i]
        else:
            return None
    return value_of(cur)


def _saturating_trunc(x: float) -> int:
    if math.isnan(x):
        return 0
    if x >= 9.223372036854775807e18:
        return I64_MAX
    if x <= -9.223372036854775808e18:
        return I64_MIN
    return int(x)


def coerce(v: Any, target: str) -> Any:
    """Coerce a non-null value to a declared field type; ValueError(message)."""
    if target == "string":
        if isinstance(v, str):
            return v
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, int):
            return str(v)
        if isinstance(v, float):
            return display_float(v)
        raise ValueError(f"cannot coerce {type_word(v)} to string")
    if target == "number":
        if isinstance(v, str):
            if _FLOAT_TEXT.match(v) or v.lower() in _FLOAT_WORDS:
                return float(v)
            raise ValueError(f"cannot parse '{v}' as number")
        if isinstance(v, float):
            return v
        if isinstance(v, int) and not isinstance(v, bool):
            return float(v)
        raise ValueError(f"cannot coerce {type_word(v)} to number")
    if target == "integer":
        if isinstance(v, str):
            if _INT_TEXT.match(v) and I64_MIN <= int(v) <= I64_MAX:
                return int(v)
            raise ValueError(f"cannot parse '{v}' as integer")
        if isinstance(v, float):
            return _saturating_trunc(v)
        if isinstance(v, int) and not isinstance(v, bool):
            return v
        raise ValueError(f"cannot coerce {type_word(v)} to integer")
    if target == "boolean":
        if isinstance(v, str):
            low = v.lower()
            if low in ("true", "1", "yes"):
                return True
            if low in ("false", "0", "no"):
                return False
            raise ValueError(f"cannot parse '{v}' as boolean")
        if isinstance(v, bool):
            return v
        if isinstance(v, int):
            return v != 0
        raise ValueError(f"cannot coerce {type_word(v)} to boolean")
    if target == "datetime":
        if isinstance(v, str):
            try:
                return DT(parse_rfc3339(v))
            except ValueError as e:
                raise ValueError(f"cannot parse '{v}' as datetime (ISO 8601): {e}") from None
        if isinstance(v, DT):
            return v
        raise ValueError(f"cannot coerce {type_word(v)} to datetime")
    raise ValueError(f"unknown target type '{target}'")


def _timestamp(j: Any, field: str) -> int:
    if isinstance(j, str):
        try:
            return parse_rfc3339(j)
        except ValueError as e:
            raise ValueError(f"Failed to parse timestamp '{j}' as ISO 8601: {e}. Use a compute "
                             "mapping with parse_datetime() for custom formats.") from None
    if isinstance(j, bool) or not isinstance(j, (int, float)):
        raise ValueError(f"Timestamp field '{field}' must be an ISO 8601 string or Unix epoch "
                         f"number, got {json_kind(j)}")
    if isinstance(j, int):
        secs, nanos, shown = j, 0, str(j)
    else:
        secs = _saturating_trunc(j)
        nanos = min(max((j - secs) * 1e9, 0.0), 4294967295.0)
        nanos, shown = int(nanos), display_float(j)
    # Instants are representable for years 1 to 9999.
    if not -62135596800 <= secs + nanos // NS <= 253402300799:
        raise ValueError(f"Invalid Unix timestamp: {shown}")
    return secs * NS + nanos


class Normalizer:
    """Normalizes raw events of the workload's source."""

    def __init__(self, doc: dict | None = None):
        doc = doc or workload.definitions()
        self.events, self.normalizers, event_id, src = _compile_source(doc)
        self.id_fields = set(event_id) if event_id is not None else None
        self.type_field = src["event_type"]
        self.time_field = src["timestamp"]

    def normalize_one(self, raw: Any) -> tuple[NormalizedEvent, dict]:
        raw_type = raw.get(self.type_field) if isinstance(raw, dict) else None
        if not isinstance(raw_type, str):
            raise NormalizeError(f"Missing or non-string event type field '{self.type_field}'",
                                 None, self.type_field)
        found = self.events.get(raw_type)
        if found is None:
            raise NormalizeError(f"Unknown event type '{raw_type}' — not defined in source "
                                 f"'{workload.SOURCE}'", None, self.type_field)
        name, mappings, hint_spec = found
        if self.time_field not in raw:
            raise NormalizeError(f"Missing timestamp field '{self.time_field}'",
                                 name, self.time_field)
        try:
            ts = _timestamp(raw[self.time_field], self.time_field)
        except ValueError as e:
            raise NormalizeError(str(e), name, self.time_field) from None

        data: dict[str, Any] = {}
        for field, path, compute, target, has_default, default in mappings:
            if path is not None:
                v = _walk(raw, path)
            elif compute is not None:
                try:
                    v = compute(raw)
                except BuildError as e:
                    raise NormalizeError(f"Compute expression failed for field '{field}': "
                                         f"{e.display}", name, field) from None
            else:
                v = None
            if v is None:
                v = default if has_default else None
            elif target is not None:
                try:
                    v = coerce(v, target)
                except ValueError as e:
                    raise NormalizeError(f"Type coercion failed for field '{field}' to "
                                         f"'{target}': {e}", name, field) from None
            data[field] = v

        ids = sorted(k for k in data if self.id_fields is None or k in self.id_fields)
        text = "[" + ",".join("[" + _json_str(k) + "," + tagged(data[k]) + "]" for k in ids) + "]"
        event_id = "e_" + hashlib.sha256((name + "|" + text).encode()).hexdigest()

        hints: dict[str, list[tuple[str, str]]] = {}
        for etype, fields in hint_spec.items():
            norm = self.normalizers.get(etype, {})
            pairs = []
            for f in fields:
                v = data.get(f)
                if isinstance(v, str):
                    hint = v
                elif isinstance(v, float):
                    hint = display_float(v)
                elif isinstance(v, int) and not isinstance(v, bool):
                    hint = str(v)
                else:
                    continue
                if f in norm:
                    out = norm[f](hint)
                    if isinstance(out, str):
                        hint = out
                pairs.append((f, hint))
            if pairs:
                hints[etype] = pairs

        ev = NormalizedEvent()
        ev.event_id, ev.source, ev.event_type, ev.timestamp = event_id, workload.SOURCE, name, ts
        ev.data, ev.raw, ev.resolution_hints = data, raw, hints
        row = {
            "data": {k: value_to_json(data[k]) for k in sorted(data)},
            "event_id": event_id,
            "event_type": name,
            "raw": json.loads(json.dumps(raw, sort_keys=True)),
            "resolution_hints": {t: dict(sorted(dict(p).items())) for t, p in sorted(hints.items())},
            "source": workload.SOURCE,
            "timestamp": format_instant(ts),
        }
        return ev, row

    def normalize(self, raw_events: Iterable[Any]) -> tuple[dict, list[NormalizedEvent]]:
        """Like TavelinCore.normalize; also returns the normalized events."""
        rows, failures, events = [], [], []
        for raw in raw_events:
            try:
                ev, row = self.normalize_one(raw)
            except NormalizeError as e:
                failures.append({"raw": compact_json(to_json_value(raw)), "error": str(e),
                                 "source": workload.SOURCE, "handler": e.handler,
                                 "field": e.field})
                continue
            events.append(ev)
            rows.append(row)
        return {"ledger_rows": rows, "failures": failures, "count": len(rows)}, events


# ---------------------------------------------------------------------------
# Entities, effects and time rules

class Entity:
    __slots__ = ("entity_id", "entity_type", "state", "properties", "last_event_time",
                 "state_entered_time", "created_time")

    def copy(self) -> "Entity":
        e = Entity()
        e.entity_id, e.entity_type, e.state = self.entity_id, self.entity_type, self.state
        e.properties = dict(self.properties)
        e.last_event_time = self.last_event_time
        e.state_entered_time = self.state_entered_time
        e.created_time = self.created_time
        return e


def _time_text(ns: int | None) -> str | None:
    return None if ns is None else format_instant(ns)


def snapshot(ent: Entity, relationships: list[dict]) -> dict:
    return {
        "entity_id": ent.entity_id,
        "entity_type": ent.entity_type,
        "state": ent.state,
        "properties": {k: to_py(v) for k, v in ent.properties.items()},
        "relationships": relationships,
        "last_event_time": _time_text(ent.last_event_time),
        "state_entered_time": _time_text(ent.state_entered_time),
        "created_time": _time_text(ent.created_time),
    }


class Step:
    """Working state while one event is applied to one entity."""
    __slots__ = ("model", "entity_id", "ent", "data", "ts", "changed", "rels", "cache")

    def __init__(self, model: "Model", entity_id: str, ent: Entity | None, ev: NormalizedEvent,
                 cache: dict):
        self.model, self.entity_id, self.ent = model, entity_id, ent
        self.data, self.ts, self.cache = ev.data, ev.timestamp, cache
        self.changed = False
        self.rels: list[dict] = []

    # Values an effect reads.
    def event(self, name: str) -> Any:
        return self.data.get(name)

    def prop(self, name: str) -> Any:
        return self.ent.properties.get(name) if self.ent is not None else None

    def condition(self, fn: Callable[["Step"], Any]) -> bool:
        try:
            return fn(self) is True
        except BuildError as e:
            raise BuildError(f"Entity '{self.model.name}' effect condition failed: "
                             f"{e.display}") from None

    # Effects.
    def create(self) -> None:
        if self.ent is not None:
            return
        e = Entity()
        e.entity_id, e.entity_type, e.state = self.entity_id, self.model.name, self.model.starts
        e.properties = dict(self.model.defaults)
        e.last_event_time = None
        e.state_entered_time = e.created_time = self.ts
        self.ent = e
        self.changed = True

    def transition(self, to: str) -> None:
        if self.ent is None:
            raise BuildError(f"Entity '{self.model.name}': transition to '{to}' but entity "
                             "doesn't exist (missing 'create' effect before transition?)")
        self.ent.state = to
        self.ent.state_entered_time = self.ts
        self.changed = True

    def set(self, prop: str, value: Any = None, compute: Callable | None = None) -> None:
        if self.ent is None:
            raise BuildError(f"Entity '{self.model.name}': set property '{prop}' but entity "
                             "doesn't exist")
        if compute is not None:
            try:
                value = compute(self)
            except BuildError as e:
                raise BuildError(f"Entity '{self.model.name}': compute expression failed: "
                                 f"{e.display}") from None
        self.ent.properties[prop] = value
        self.changed = True

    def increment(self, prop: str, by: Any = 1) -> None:
        if self.ent is None:
            raise BuildError(f"Entity '{self.model.name}': increment '{prop}' but entity "
                             "doesn't exist")
        cur = self.ent.properties.get(prop, 0)
        if not (_is_num(cur) and _is_num(by)):
            raise BuildError(f"Entity '{self.model.name}': increment '{prop}' failed: cannot add "
                             f"{variant(cur)} and {variant(by)} — increment requires numeric "
                             "values")
        self.ent.properties[prop] = add(cur, by)
        self.changed = True

    def relate(self, rel_type: str, target: str, fields: list[str]) -> None:
        if not self.data:
            return
        for f in fields:
            v = self.data.get(f)
            if isinstance(v, str):
                hit = self.cache.get((target, v))
                if hit is not None:
                    self.rels.append({"relationship_type": rel_type, "target_entity_id": hit,
                                      "properties": {}})
                    self.changed = True
                    return


class Handler:
    """A handler: optional guard, its effects, and whether they include create."""
    __slots__ = ("guard", "effects", "creates")

    def __init__(self, guard: Callable[[Step], Any] | None, effects: Callable[[Step], None],
                 creates: bool = False):
        self.guard, self.effects, self.creates = guard, effects, creates


class Model:
    """One entity type of the workload, written out by hand."""

    def __init__(self, name: str, starts: str, defaults: dict, handlers: dict,
                 always: dict, rules: dict, computed: dict):
        self.name, self.starts, self.defaults = name, starts, defaults
        self.handlers: dict[str, dict[str, Handler]] = handlers   # state -> event -> handler
        self.always: dict[str, Handler] = always
        # state -> [(reference field, threshold ns, effects(ent, fire_ns))]
        self.rules = rules
        self.computed = computed                                   # property -> fn(props)

    def recompute(self, ent: Entity) -> None:
        results = {}
        for prop, fn in self.computed.items():
            try:
                results[prop] = fn(ent.properties)
            except BuildError as e:
                raise BuildError(f"Entity '{ent.entity_type}': computed property '{prop}' "
                                 f"failed: {e.display}") from None
        ent.properties.update(results)

    def time_rules(self, ent: Entity, at: int) -> bool:
        fired = False
        for field, threshold, effects in self.rules.get(ent.state, ()):
            ref = getattr(ent, field)
            if ref is None or at - ref <= threshold:
                continue
            fired = effects(self, ent, ref + threshold) or fired
        return fired


def _rule_transition(to: str, sets: Iterable[tuple[str, Callable[[dict], Any]]] = ()):
    def run(model: Model, ent: Entity, fire: int) -> bool:
        ent.state = to
        ent.state_entered_time = fire
        _rule_sets(model, ent, sets)
        return True
    return run


def _rule_sets(model: Model, ent: Entity, sets) -> bool:
    for prop, fn in sets:
        try:
            ent.properties[prop] = fn(ent.properties)
        except BuildError as e:
            raise BuildError(f"Entity '{model.name}': time rule compute expression failed: "
                             f"{e.display}") from None
    return bool(sets)


def _rule_set_only(sets):
    return lambda model, ent, fire: _rule_sets(model, ent, sets)


D, HOUR = 86400 * NS, 3600 * NS


def _customer() -> Model:
    def signed_up(s: Step) -> None:
        s.create()
        s.set("email", s.event("customer_email"))
        s.set("name", s.event("customer_name"))
        s.set("tier", s.event("tier"))
        s.set("marketing_opt_in", s.event("marketing_opt_in"))

    def ordered(s: Step) -> None:
        s.increment("order_count")
        s.set("lifetime_value", compute=lambda s: add(s.prop("lifetime_value"), s.event("total")))
        s.set("last_order_id", s.event("order_id"))

    def ordered_again(s: Step) -> None:
        s.transition("active")
        ordered(s)

    def segment(p: dict) -> str:
        if if_bool(compare(p.get("lifetime_value"), 1000.0) >= 0):
            return "vip"
        return "repeat" if if_bool(compare(p.get("order_count"), 3) >= 0) else "new"

    return Model(
        "customer", "active",
        {"email": None, "name": None, "tier": "standard", "marketing_opt_in": False,
         "order_count": 0, "lifetime_value": 0.0, "last_order_id": None, "segment": None},
        {"active": {"customer_signed_up": Handler(None, signed_up, creates=True),
                    "order_placed": Handler(lambda s: compare(s.event("total"), 0) >= 0, ordered)},
         "dormant": {"order_placed": Handler(None, ordered_again)}},
        {},
        {"active": [("last_event_time", 90 * D, _rule_transition("dormant"))],
         "dormant": [("created_time", 730 * D, _rule_transition("archived"))]},
        {"segment": segment})


def _order() -> Model:
    def placed(s: Step) -> None:
        s.create()
        for prop in ("customer_email", "total", "currency", "item_count"):
            s.set(prop, s.event(prop))
        s.set("express", compute=lambda s: equals(s.event("shipping_method"), "express"))
        s.set("promised_by", s.event("promised_by"))
        s.relate("placed_by", "customer", ["customer_email"])

    def paid(s: Step) -> None:
        s.transition("paid")
        s.set("paid_amount", s.event("amount"))
        s.set("payment_method", s.event("payment_method"))
        if s.condition(lambda s: compare(s.event("amount"), s.prop("total")) > 0):
            s.set("overpaid", True)

    def shipped(s: Step) -> None:
        s.transition("shipped")
        s.increment("shipment_count")

    def delivered(s: Step) -> None:
        if s.condition(lambda s: equals(s.event("outcome"), "delivered")):
            s.transition("delivered")

    def priority(p: dict) -> str:
        return "urgent" if if_bool(p.get("express")) else "high"

    return Model(
        "order", "placed",
        {"customer_email": None, "total": 0.0, "currency": "EUR", "item_count": 0,
         "express": False, "promised_by": None, "paid_amount": None, "payment_method": None,
         "overpaid": False, "shipment_count": 0, "cancel_reason": None, "delayed": False,
         "priority": "normal"},
        {"placed": {"order_placed": Handler(None, placed, creates=True),
                    "order_paid": Handler(
                        lambda s: compare(s.event("amount"), s.prop("total")) >= 0, paid)},
         "paid": {"order_shipped": Handler(None, shipped)},
         "shipped": {"shipment_delivered": Handler(None, delivered)}},
        {"order_shipped": Handler(None, lambda s: s.relate("shipped_by", "shipment",
                                                           ["shipment_id"]))},
        {"placed": [("state_entered_time", 48 * HOUR,
                     _rule_transition("cancelled", [("cancel_reason", lambda p: "unpaid")]))],
         "paid": [("state_entered_time", 7 * D,
                   _rule_set_only([("delayed", lambda p: True), ("priority", priority)]))]},
        {})


def _shipment() -> Model:
    def dispatched(s: Step) -> None:
        s.create()
        s.set("carrier", s.event("carrier"))
        s.set("order_id", s.event("order_id"))
        s.set("declared_value", s.event("declared_value"))
        if s.condition(lambda s: compare(s.event("declared_value"), 500.0) > 0):
            s.set("signature_required", True)
        s.relate("for_order", "order", ["order_id"])
        s.transition("in_transit")

    def delivered(s: Step) -> None:
        s.increment("attempts")
        s.set("last_outcome", s.event("outcome"))
        if s.condition(lambda s: equals(s.event("outcome"), "delivered")):
            s.set("delivered_at", s.event("delivered_at"))
        if s.condition(lambda s: equals(s.event("outcome"), "delivered")):
            s.transition("delivered")

    return Model(
        "shipment", "created",
        {"carrier": None, "order_id": None, "declared_value": 0.0, "signature_required": False,
         "attempts": 0, "last_outcome": None, "delivered_at": None},
        {"created": {"order_shipped": Handler(None, dispatched, creates=True)},
         "in_transit": {"shipment_delivered": Handler(None, delivered)}},
        {},
        {"in_transit": [("last_event_time", 10 * D, _rule_transition("lost"))]},
        {})


MODELS = {m.name: m for m in (_customer(), _order(), _shipment())}


# ---------------------------------------------------------------------------
# The engine object's state methods

class Engine:
    """Entity store, identity cache and the interpret / tick / load methods."""

    def __init__(self) -> None:
        self.entities: dict[str, Entity] = {}
        self.identity: dict[tuple[str, str], str] = {}
        self.models = MODELS

    def update_cache(self, mappings: Iterable[tuple[str, str, str]]) -> None:
        for etype, hint, eid in mappings:
            self.identity[(etype, hint)] = eid

    def resolve_cache(self, hints: Iterable[tuple[str, str]]) -> dict:
        resolved, unresolved = [], []
        for etype, hint in hints:
            eid = self.identity.get((etype, hint))
            if eid is None:
                unresolved.append((etype, hint))
            else:
                resolved.append((etype, hint, eid))
        return {"resolved": resolved, "unresolved": unresolved}

    def load_entities(self, entities: Iterable[dict]) -> int:
        n = 0
        for d in entities:
            e = Entity()
            e.entity_id, e.entity_type, e.state = d["entity_id"], d["entity_type"], d["state"]
            e.properties = {k: v if v is None or isinstance(v, (str, int, float, list)) else None
                            for k, v in d["properties"].items()}
            for key in ("last_event_time", "state_entered_time", "created_time"):
                text = d.get(key)
                setattr(e, key, None if text is None else parse_stored_time(text))
            self.entities[e.entity_id] = e
            n += 1
        return n

    def entity_count(self) -> int:
        return len(self.entities)

    # -- interpretation --

    def _run_group(self, entity_id: str, etype: str, events: list[NormalizedEvent]) -> list[dict]:
        model = self.models.get(etype)
        if model is None:
            raise BuildError(f"Entity type '{etype}' not found in compiled definitions")
        stored = self.entities.get(entity_id)
        ent = stored.copy() if stored is not None else None
        snaps: list[dict] = []
        dirty = False
        for ev in events:
            if ent is not None and model.time_rules(ent, ev.timestamp):
                snaps.append(snapshot(ent, []))
                dirty = True
            selected = []
            if ent is not None:
                h = model.handlers.get(ent.state, {}).get(ev.event_type)
            else:
                h = model.handlers.get(model.starts, {}).get(ev.event_type)
                h = h if h is not None and h.creates else None
            if h is not None:
                selected.append(h)
            if ev.event_type in model.always:
                selected.append(model.always[ev.event_type])
            step = Step(model, entity_id, ent, ev, self.identity)
            for h in selected:
                if h.guard is not None:
                    try:
                        ok = h.guard(step)
                    except BuildError as e:
                        state = step.ent.state if step.ent is not None else "(new)"
                        raise BuildError(f"Entity '{model.name}' state '{state}' handler "
                                         f"'{ev.event_type}': guard evaluation failed: "
                                         f"{e.display}") from None
                    if not isinstance(ok, bool):
                        raise BuildError(f"Entity '{model.name}' handler '{ev.event_type}': "
                                         f"guard must evaluate to boolean, got {variant(ok)}")
                    if not ok:
                        continue
                h.effects(step)
            ent = step.ent
            if step.changed:
                dirty = True
                if ent is not None:
                    ent.last_event_time = ev.timestamp
                    model.recompute(ent)
                    snaps.append(snapshot(ent, step.rels))
        if dirty and ent is not None:
            self.entities[entity_id] = ent
        return snaps

    def interpret(self, events: list[NormalizedEvent],
                  entity_mapping: Iterable[tuple[int, str, str]]) -> dict:
        groups: dict[tuple[str, str], list[NormalizedEvent]] = {}
        for idx, entity_id, etype in entity_mapping:
            if idx < len(events):
                groups.setdefault((entity_id, etype), []).append(events[idx])
        snapshots, failures = [], []
        for (entity_id, etype), evs in groups.items():
            try:
                snapshots.extend(self._run_group(entity_id, etype, evs))
            except BuildError as e:
                failures.append({"entity_id": entity_id, "entity_type": etype,
                                 "error": e.display})
        return {"snapshots": snapshots, "failures": failures}

    # -- time --

    def tick(self, as_of: str) -> list[dict]:
        """Time rules of every stored entity. Rules are applied to the stored
        entity directly (the workload's rules cannot fail half way)."""
        at = parse_rfc3339(as_of)
        out = []
        for ent in self.entities.values():
            model = self.models.get(ent.entity_type)
            if model is not None and model.time_rules(ent, at):
                out.append(snapshot(ent, []))
        return out


if __name__ == "__main__":
    # Quick self-checks of the text forms and of a small end-to-end run.
    assert json_float(1.0) == "1.0" and json_float(2.5) == "2.5"
    assert json_float(0.00001) == "0.00001" and json_float(0.000001) == "1e-6"
    assert json_float(1.5e-7) == "1.5e-7" and json_float(1e15) == "1000000000000000.0"
    assert json_float(1e16) == "1e+16" and json_float(1.25e20) == "1.25e+20"
    assert json_float(-0.0) == "-0.0" and json_float(float("nan")) == "null"
    assert display_float(2.0) == "2" and display_float(0.1) == "0.1"
    assert display_float(1e21) == "1" + "0" * 21 and display_float(4711.0) == "4711"
    assert tagged(None) == '"Null"' and tagged("") == '{"String":""}'
    t = parse_rfc3339("2024-03-01T12:00:00.5Z")
    assert format_instant(t) == "2024-03-01T12:00:00.500+00:00"
    assert format_instant(t, zulu=True) == "2024-03-01T12:00:00.500Z"
    assert format_instant(t + 1000 - 500_000_000) == "2024-03-01T12:00:00.000001+00:00"
    assert format_instant(parse_rfc3339("2024-03-01T10:00:00+02:00")) == \
        "2024-03-01T08:00:00+00:00"
    assert parse_rfc3339("2024-03-01 10:00:00z") == parse_rfc3339("2024-03-01T10:00:00Z")
    for bad in ("2024-03-01T10:00:00", "2024-03-01", "2024-02-30T10:00:00Z", "yesterday"):
        try:
            parse_rfc3339(bad)
        except ValueError:
            pass
        else:
            raise AssertionError(bad)
    assert _timestamp(1700000000, "ts") == _timestamp(1700000000.0, "ts")
    assert _timestamp(1.5, "ts") == 1_500_000_000 and _timestamp(-1.5, "ts") == -NS
    assert coerce("YES", "boolean") is True and coerce(12.9, "integer") == 12
    assert coerce(-12.9, "integer") == -12 and coerce("1e3", "number") == 1000.0
    assert coerce(3.0, "string") == "3"
    assert email_normalizer("\u00a0 Alice@Example.COM\t") == "alice@example.com"

    norm = Normalizer()
    result, events = norm.normalize(workload.raw_events(4000))
    print(f"normalize: {result['count']} rows, {len(result['failures'])} failures")
    for f in result["failures"][:3]:
        print("   ", f["error"], "| handler", f["handler"], "| field", f["field"])
    # The same event with keys in another order has the same id.
    raw = workload.raw_events(50)[10]
    again = dict(reversed(list(raw.items())))
    assert norm.normalize_one(raw)[0].event_id == norm.normalize_one(again)[0].event_id
    engine = Engine()
    mapping, fresh = workload.resolve_mapping(result["ledger_rows"], engine.resolve_cache,
                                              engine.update_cache)
    out = engine.interpret(events, mapping)
    print(f"interpret: {len(mapping)} mapping tuples, {len(out['snapshots'])} snapshots, "
          f"{len(out['failures'])} failures, {engine.entity_count()} entities")
    for f in out["failures"][:2]:
        print("   ", f["error"])
    rels = sum(len(s["relationships"]) for s in out["snapshots"])
    print(f"           {rels} relationships in snapshots")
    tick_engine = Engine()
    tick_engine.load_entities(workload.stored_entities(20000))
    assert tick_engine.tick(workload.TICK_NONE_AT) == []
    due = tick_engine.tick(workload.TICK_DUE_AT)
    print(f"tick: {len(due)} of {tick_engine.entity_count()} stored entities due")
    assert len(due) == 2000
    print("ok")
