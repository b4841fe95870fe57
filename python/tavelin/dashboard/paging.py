"""Keyset paging for the dashboard's lists.

Every list is ordered by a unique key of indexed columns and a page is read
with ``WHERE (key columns) > (last key) ORDER BY key LIMIT n + 1``, so a page
deep into a table of millions costs the same as the first one (no OFFSET).
Page links carry the boundary key as an opaque cursor: URL-safe base64 of a
JSON array, checked on the way back in.
"""

from __future__ import annotations

import base64
import binascii
import json
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from tavelin.dashboard.database import Reader

DEFAULT_LIMIT = 50
MAX_LIMIT = 500


class BadRequest(ValueError):
    """A request parameter that cannot be used; the message says which and why."""


def encode_cursor(key: Sequence[Any]) -> str:
    text = json.dumps(list(key), separators=(",", ":"), ensure_ascii=True)
    return base64.urlsafe_b64encode(text.encode("ascii")).decode("ascii").rstrip("=")


def decode_cursor(token: str, kinds: Sequence[type]) -> tuple[Any, ...]:
    """The key of a cursor made by ``encode_cursor``; ``kinds`` gives each column's type (str or int)."""
    try:
        if len(token) > 4096:
            raise ValueError("too long")
        raw = base64.urlsafe_b64decode(token + "=" * (-len(token) % 4))
        key = json.loads(raw.decode("ascii"))
    except (ValueError, binascii.Error, UnicodeDecodeError, RecursionError):
        raise BadRequest("the page cursor is not one this dashboard made; start again from the first page") from None
    if (not isinstance(key, list) or len(key) != len(kinds)
            or not all(type(value) is kind for value, kind in zip(key, kinds))
            or any(isinstance(value, int) and not -2**63 <= value < 2**63 for value in key)):
        raise BadRequest("the page cursor does not fit this list; start again from the first page")
    return tuple(key)


def page_limit(text: str | None) -> int:
    """The page size asked for (``limit`` parameter), 1 to MAX_LIMIT."""
    if text is None or text == "":
        return DEFAULT_LIMIT
    try:
        limit = int(text)
    except ValueError:
        raise BadRequest(f"limit must be a whole number from 1 to {MAX_LIMIT}") from None
    if not 1 <= limit <= MAX_LIMIT:
        raise BadRequest(f"limit must be a whole number from 1 to {MAX_LIMIT}")
    return limit


@dataclass
class Page:
    """One page of a list: its rows and the cursors of the pages before and after it."""

    rows: list[Any]
    limit: int
    after: str | None = None    # cursor of the next page, None on the last one
    before: str | None = None   # cursor of the previous page, None on the first one
    extra: dict[str, Any] = field(default_factory=dict)


@dataclass(frozen=True)
class Keyset:
    """A list's order: its key columns (SQL expressions) and their Python types; descending or not."""

    columns: tuple[str, ...]
    kinds: tuple[type, ...]
    descending: bool = False

    def condition(self, forward: bool) -> str:
        """The WHERE condition for rows past a key, reading forward (page order) or backward."""
        greater = forward != self.descending
        op = ">" if greater else "<"
        if len(self.columns) == 1:
            return f"{self.columns[0]} {op} ?"
        marks = ", ".join("?" for _ in self.columns)
        return f"({', '.join(self.columns)}) {op} ({marks})"

    def order(self, forward: bool) -> str:
        direction = "DESC" if forward == self.descending else "ASC"
        return ", ".join(f"{column} {direction}" for column in self.columns)


def read_page(reader: Reader, select: str, where: Sequence[str], params: Sequence[Any], keyset: Keyset,
              key_of: Callable[[tuple[Any, ...]], Sequence[Any]], limit: int,
              after: str | None = None, before: str | None = None) -> Page:
    """One page of ``select`` (a SELECT ... FROM ... without WHERE) filtered by ``where`` (ANDed, with ``params``).

    ``after`` reads the page following that cursor, ``before`` the page preceding it,
    neither the first page. ``key_of`` gives a row's key values.
    """
    if after and before:
        raise BadRequest("ask for the page after a cursor or before one, not both")
    forward = before is None
    cursor = after if forward else before
    conditions = list(where)
    values = list(params)
    if cursor:
        conditions.append(keyset.condition(forward))
        values.extend(decode_cursor(cursor, keyset.kinds))
    sql = select
    if conditions:
        sql += " WHERE " + " AND ".join(conditions)
    sql += f" ORDER BY {keyset.order(forward)} LIMIT ?"
    values.append(limit + 1)
    rows = reader.all(sql, values)
    more = len(rows) > limit
    rows = rows[:limit]
    if not forward:
        rows.reverse()
    page = Page(rows=rows, limit=limit)
    if rows:
        first, last = encode_cursor(key_of(rows[0])), encode_cursor(key_of(rows[-1]))
        if forward:
            page.after = last if more else None
            page.before = first if cursor else None
        else:
            page.after = last
            page.before = first if more else None
    elif not forward:
        # Nothing before that cursor any more: the reader lands on the first page.
        page.after = None
    return page
