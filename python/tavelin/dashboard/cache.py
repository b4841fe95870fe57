"""Whole-table figures (state counts, row counts) kept for a few seconds.

Counting a million entities reads a million index entries, so the overview and
status pages read their counts through a ``Recent``: computed at most once per
``ttl`` seconds however many people look, one computation at a time, each
result shown with the time it was counted.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable
from datetime import datetime
from typing import Generic, TypeVar

T = TypeVar("T")


class Recent(Generic[T]):
    """A value recomputed by ``compute`` when it is older than ``ttl`` seconds (0: every time)."""

    def __init__(self, ttl: float, clock: Callable[[], datetime]) -> None:
        self.ttl = ttl
        self._clock = clock
        self._lock = threading.Lock()
        self._value: T | None = None
        self._counted: datetime | None = None
        self._expires = 0.0

    def get(self, compute: Callable[[], T]) -> tuple[T, datetime]:
        """The value and when it was computed; a failed computation keeps nothing."""
        with self._lock:
            if self._value is None or self._counted is None or time.monotonic() >= self._expires:
                self._value = compute()
                self._counted = self._clock()
                self._expires = time.monotonic() + self.ttl
            return self._value, self._counted
