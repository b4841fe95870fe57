"""The dashboard's pieces on their own: SVG sanitizing, DOT escaping, cursors, URL masking, ages,
read-only connections."""

from __future__ import annotations

import html
import re
import shutil
import sqlite3
from datetime import datetime, timezone
from pathlib import Path

import pytest

from tavelin.dashboard.cache import Recent
from tavelin.dashboard.database import DashboardDatabaseError, ReadOnlyDatabase, mask_url
from tavelin.dashboard.formatting import age
from tavelin.dashboard.paging import BadRequest, decode_cursor, encode_cursor
from tavelin.dashboard.statechart import annotate, dot_label, dot_string, render_svg, sanitize_svg

SVG = '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="10pt">{}</svg>'


@pytest.mark.parametrize("inner, kept, dropped", [
    ('<script>alert(1)</script><text x="1">ok</text>', ["<text x=\"1\">ok</text>"], ["script", "alert"]),
    ('<g onload="alert(1)" id="n"><title>a</title></g>', ['<g id="n">'], ["onload"]),
    ('<a xlink:href="javascript:alert(1)"><text>t</text></a>', [], ["javascript", "<a", "<text>"]),
    ('<foreignObject><div>x</div></foreignObject>', [], ["foreignObject", "div"]),
    ('<path d="M0" style="fill:url(javascript:x)" fill="url(#g)"/>', ['<path d="M0">'], ["style", "url("]),
    ('<text>&lt;img src=x onerror=alert(1)&gt;</text>', ["&lt;img src=x onerror=alert(1)&gt;"], ["<img"]),
    ('<text font-family="a&quot;b" fill="a&gt;b">t</text>', ['font-family="a&quot;b"'], ["fill"]),
])
def test_sanitize_svg_keeps_drawing_only(inner: str, kept: list[str], dropped: list[str]) -> None:
    clean = sanitize_svg(SVG.format(inner))
    assert clean.startswith("<svg ")
    for text in kept:
        assert text in clean
    for text in dropped:
        assert text not in clean


@pytest.mark.parametrize("name", [
    'plain', 'with "quotes"', "back\\slash \\N \\G \\l", "<b>html</b> & <i>", "line\nbreak\ttab", "x\"];y->z [label=\"",
])
def test_names_reach_the_svg_as_literal_text(name: str) -> None:
    if shutil.which("dot") is None:
        pytest.fail("Graphviz dot is missing (scripts/setup.sh installs graphviz)")
    dot = f"digraph {dot_string(name)} {{ a; }}"
    svg = render_svg(annotate(dot, {name: "a"}, {name: [name, "3"]}))
    texts = [html.unescape(t) for t in re.findall(r"<text[^>]*>(.*?)</text>", svg)]
    assert texts == [name.replace("\n", " ").replace("\t", " "), "3"]
    assert "<script" not in svg and "<b>" not in svg and "<i>" not in svg


def test_dot_label_lines() -> None:
    assert dot_label(["a", 'b"c', "d\\e"]) == '"a\\nb\\"c\\nd\\\\e"'


@pytest.mark.parametrize("token, kinds, message", [
    ("!!!", (str,), "not one this dashboard made"),
    (encode_cursor(["a"]) + "x", (str,), "not one this dashboard made"),
    (encode_cursor(["a", 1]), (str,), "does not fit"),
    (encode_cursor([1]), (str,), "does not fit"),
    (encode_cursor([True]), (int,), "does not fit"),
    (encode_cursor([None]), (str,), "does not fit"),
    ("W" * 5000, (str,), "not one this dashboard made"),
    ("WwpbW1tbW1tbW1tbW1tbW1td", (str,), "not one this dashboard made"),
])
def test_bad_cursors(token: str, kinds: tuple[type, ...], message: str) -> None:
    with pytest.raises(BadRequest, match=message):
        decode_cursor(token, kinds)


def test_cursor_round_trip() -> None:
    key = ("2024-05-01T10:00:00+00:00", 17)
    assert decode_cursor(encode_cursor(key), (str, int)) == key
    odd = ("\u00e9\U0001f600 \"'<>&/?#", 2**62)
    assert decode_cursor(encode_cursor(odd), (str, int)) == odd


@pytest.mark.parametrize("url, shown", [
    ("postgresql://app:s3cret@db:5432/shop", "postgresql://app:***@db:5432/shop"),
    ("postgresql://app:p%40ss@[::1]/shop?sslmode=require", "postgresql://app:***@[::1]/shop?sslmode=require"),
    ("postgresql://app@db/shop", "postgresql://app@db/shop"),
    ("postgresql:///shop?host=/run/pg&password=s3cret", "postgresql:///shop?host=/run/pg&password=***"),
    ("sqlite:////var/lib/shop.db", "sqlite:////var/lib/shop.db"),
    ("postgresql://app:s3cret@db:99999999/shop", "postgresql://***@db:99999999/shop"),
])
def test_mask_url(url: str, shown: str) -> None:
    assert mask_url(url) == shown


NOW = datetime(2024, 5, 10, 12, 0, tzinfo=timezone.utc)


@pytest.mark.parametrize("text, shown", [
    ("2024-05-10T11:59:58+00:00", "2s"),
    ("2024-05-10T11:00:00Z", "1h"),
    ("2024-05-08T09:30:00+02:00", "2d 4h"),
    ("2023-05-10T12:00:00+00:00", "1y 1d"),
    ("2024-05-10T12:05:00+00:00", "in 5m"),
    ("not a time", ""),
    (None, ""),
    ("0001-01-01T00:00:00+00:00", "2024y 255d"),
])
def test_age(text: str | None, shown: str) -> None:
    assert age(text, NOW) == shown


def test_read_only_connection(tmp_path: Path) -> None:
    path = tmp_path / "x.db"
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)")
    database = ReadOnlyDatabase(f"sqlite:///{path}")
    with pytest.raises(DashboardDatabaseError, match="reading failed.*readonly|attempt to write"):
        with database.read() as reader:
            reader.all("INSERT INTO meta VALUES ('a', 'b')")
    with database.read() as reader:       # the pool goes on after a failed read
        assert reader.all("SELECT COUNT(*) FROM meta") == [(0,)]
    database.close()


@pytest.mark.parametrize("url, message", [
    ("sqlite:///{tmp}/missing.db", "no database file"),
    ("sqlite:///:memory:", "names no database file"),
    ("mysql://u:s3cret@h/db", "unknown database URL scheme"),
    ("sqlite:relative.db", "sqlite:///relative"),
])
def test_database_urls_refused(tmp_path: Path, url: str, message: str) -> None:
    with pytest.raises(DashboardDatabaseError, match=message) as caught:
        ReadOnlyDatabase(url.format(tmp=tmp_path))
    assert "s3cret" not in str(caught.value)


@pytest.mark.parametrize("ttl, computations", [(0.0, 3), (60.0, 1)])
def test_recent_counts(ttl: float, computations: int) -> None:
    calls: list[int] = []

    def compute() -> int:
        calls.append(1)
        return len(calls)

    recent: Recent[int] = Recent(ttl, lambda: NOW)
    values = [recent.get(compute) for _ in range(3)]
    assert len(calls) == computations and values[-1] == (computations, NOW)


def test_recent_keeps_no_failure() -> None:
    recent: Recent[int] = Recent(60.0, lambda: NOW)

    def failing() -> int:
        raise RuntimeError("database gone")

    with pytest.raises(RuntimeError):
        recent.get(failing)
    assert recent.get(lambda: 7) == (7, NOW)
