"""A scanner for expression texts of a definitions document.

It finds the function calls (with their argument counts) and the name paths
an expression uses, without building a tree: enough for the lint to report
unknown functions, wrong argument counts, and which event fields and entity
properties a definition reads. It expects a text that the core has already
parsed successfully; on other texts it still returns, with partial results.
"""

from __future__ import annotations

from dataclasses import dataclass

# Built-in functions: name -> (fewest arguments, most arguments or None for no limit).
BUILTINS: dict[str, tuple[int, int | None]] = {
    "len": (1, 1), "str::trim": (1, 1), "str::to_lowercase": (1, 1), "str::to_uppercase": (1, 1),
    "str::substring": (3, 3), "contains": (2, 2), "starts_with": (2, 2), "ends_with": (2, 2),
    "replace": (3, 3), "regex_match": (2, 2), "regex_extract": (2, 2), "to_string": (1, 1),
    "to_int": (1, 1), "to_float": (1, 1), "split": (2, 2), "join": (2, 2), "coalesce": (1, None),
    "math::abs": (1, 1), "min": (2, 2), "max": (2, 2), "ceil": (1, 1), "floor": (1, 1),
    "round": (1, 1), "now": (0, 0), "year_of": (1, 1), "month_of": (1, 1), "day_of": (1, 1),
    "hour_of": (1, 1), "minute_of": (1, 1), "day_of_week": (1, 1), "days_since": (1, 1),
    "days_between": (2, 2), "hours_between": (2, 2), "minutes_between": (2, 2),
    "date_trunc": (2, 2), "parse_datetime": (2, 2),
}

KEYWORDS = frozenset({"if", "then", "else", "true", "false", "null", "and", "or", "not"})
UNITS = frozenset("dhms")


@dataclass(frozen=True)
class Call:
    """A call of a function by name, with the number of arguments written."""
    name: str
    arguments: int


@dataclass(frozen=True)
class Path:
    """A name path such as event.amount (two segments) or value (one)."""
    segments: tuple[str, ...]

    @property
    def text(self) -> str:
        return ".".join(self.segments)


@dataclass
class Scan:
    calls: list[Call]
    paths: list[Path]


def _is_start(c: str) -> bool:
    return c == "_" or ("a" <= c <= "z") or ("A" <= c <= "Z")


def _is_part(c: str) -> bool:
    return _is_start(c) or ("0" <= c <= "9")


class _Open:
    """An open parenthesis or bracket; for a call's parenthesis, its argument count so far."""
    __slots__ = ("call", "commas", "pending")

    def __init__(self, call: str | None) -> None:
        self.call = call
        self.commas = 0
        self.pending = False        # something was written since the last comma


def scan(text: str) -> Scan:
    """The calls and paths of an expression text, in the order they are written."""
    calls: list[Call] = []
    paths: list[Path] = []
    stack: list[_Open] = []
    n = len(text)
    i = 0

    def mark() -> None:
        if stack:
            stack[-1].pending = True

    def identifier(at: int) -> int:
        end = at
        while end < n and _is_part(text[end]):
            end += 1
        return end

    while i < n:
        c = text[i]
        if c.isspace():
            i += 1
        elif c in "\"'":
            mark()
            i += 1
            while i < n and text[i] != c:
                i += 2 if text[i] == "\\" else 1
            i += 1
        elif "0" <= c <= "9":
            mark()
            while i < n and "0" <= text[i] <= "9":
                i += 1
            if i + 1 < n and text[i] == "." and "0" <= text[i + 1] <= "9":
                i += 1
                while i < n and "0" <= text[i] <= "9":
                    i += 1
            elif i < n and text[i] in UNITS:
                i += 1
        elif _is_start(c):
            mark()
            end = identifier(i)
            name = text[i:end]
            if name in KEYWORDS:
                i = end
                continue
            if text.startswith("::", end) and end + 2 < n and _is_start(text[end + 2]):
                second = identifier(end + 2)
                name, end = text[i:second], second
            after = end
            while after < n and text[after].isspace():
                after += 1
            if after < n and text[after] == "(":
                stack.append(_Open(name))
                i = after + 1
                continue
            segments = [name]
            while end + 1 < n and text[end] == "." and _is_start(text[end + 1]):
                stop = identifier(end + 1)
                segments.append(text[end + 1:stop])
                end = stop
            paths.append(Path(tuple(segments)))
            i = end
        elif c in "([":
            mark()
            stack.append(_Open(None))
            i += 1
        elif c in ")]":
            if stack:
                top = stack.pop()
                if top.call is not None:
                    calls.append(Call(top.call, top.commas + (1 if top.pending else 0)))
            i += 1
        elif c == ",":
            if stack:
                stack[-1].commas += 1
                stack[-1].pending = False
            i += 1
        else:
            mark()
            i += 1
    return Scan(calls, paths)
