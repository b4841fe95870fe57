"""How the dashboard shows values: ages, instants, JSON, filter times, links.

Everything here returns plain text; the templates escape it when they put it
into a page.
"""

from __future__ import annotations

import json
import math
from datetime import datetime, timezone
from typing import Any
from urllib.parse import quote, urlencode

from tavelin.dashboard.paging import BadRequest


def parse_instant(text: Any) -> datetime | None:
    """An RFC 3339 text as an aware datetime, or None when it is not one."""
    if not isinstance(text, str) or not text:
        return None
    try:
        value = datetime.fromisoformat(text.replace("Z", "+00:00") if text.endswith("Z") else text)
    except ValueError:
        return None
    return value if value.tzinfo is not None else value.replace(tzinfo=timezone.utc)


def age(text: Any, now: datetime) -> str:
    """How long ago an instant was, in its two largest units ("3d 4h", "12m 5s"); "" when unknown."""
    then = parse_instant(text)
    if then is None:
        return ""
    seconds = (now - then).total_seconds()
    if not math.isfinite(seconds):
        return ""
    future = seconds < 0
    seconds = int(abs(seconds))
    parts: list[str] = []
    for unit, size in (("y", 365 * 86400), ("d", 86400), ("h", 3600), ("m", 60), ("s", 1)):
        if seconds >= size or (unit == "s" and not parts):
            parts.append(f"{seconds // size}{unit}")
            seconds %= size
        if len(parts) == 2:
            break
    text_age = " ".join(parts)
    return f"in {text_age}" if future else text_age


def instant(text: Any) -> str:
    """An instant for reading: "2024-05-02 10:00:00 UTC" (the stored text when it does not parse)."""
    value = parse_instant(text)
    if value is None:
        return "" if text is None else str(text)
    value = value.astimezone(timezone.utc)
    shown = value.strftime("%Y-%m-%d %H:%M:%S")
    if value.microsecond:
        shown += f".{value.microsecond:06d}".rstrip("0")
    return shown + " UTC"


def clock_time(text: Any) -> str:
    """The time of day of an instant, to the second: "10:00:00 UTC"."""
    value = parse_instant(text)
    return "" if value is None else value.astimezone(timezone.utc).strftime("%H:%M:%S UTC")


def filter_time(name: str, text: str | None) -> str | None:
    """A time filter parameter (RFC 3339, or a date meaning its midnight UTC) in the stored text form."""
    if text is None or not text.strip():
        return None
    value = parse_instant(text.strip())
    if value is None:
        raise BadRequest(f"{name} must be a date (2024-05-02) or an RFC 3339 time (2024-05-02T10:00:00Z)")
    return value.astimezone(timezone.utc).isoformat()


def pretty_json(value: Any) -> str:
    """Indented JSON text of a value (the value's own text when it is text that is not JSON data)."""
    try:
        return json.dumps(value, indent=2, ensure_ascii=False, sort_keys=True, default=str)
    except (ValueError, RecursionError, TypeError):
        return str(value)


def compact_json(value: Any, limit: int = 240) -> str:
    """One-line JSON text of a value, cut to ``limit`` characters."""
    if isinstance(value, str):
        text = json.dumps(value, ensure_ascii=False)
    else:
        try:
            text = json.dumps(value, ensure_ascii=False, sort_keys=True, separators=(", ", ": "), default=str)
        except (ValueError, RecursionError, TypeError):
            text = str(value)
    return text if len(text) <= limit else text[:limit - 1] + "…"


def path_part(value: Any) -> str:
    """A value as one URL path segment (slashes and everything else percent-encoded)."""
    return quote(str(value), safe="")


def query_url(path: str, **params: Any) -> str:
    """``path`` with the given query parameters; None and empty values are left out."""
    kept = {k: str(v) for k, v in params.items() if v is not None and v != ""}
    return path + ("?" + urlencode(kept) if kept else "")
