"""State diagrams for the overview page: DOT with counts on the states, rendered to SVG by Graphviz.

The DOT text comes from ``tavelin.diagram`` (the ``tavelin diagram`` command's
output); the dashboard adds each state's count and the age of its oldest
entity to the state's label. Graphviz ``dot`` renders it server-side, and the
SVG is then rebuilt element by element from a fixed list of drawing elements
and attributes, every text and attribute value escaped again, so nothing from
a definition (type, state or event names) can reach the page as markup.
"""

from __future__ import annotations

import functools
import html
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET
from collections.abc import Mapping, Sequence
from typing import Any

SVG_NS = "{http://www.w3.org/2000/svg}"

ALLOWED_ELEMENTS = frozenset({"svg", "g", "title", "polygon", "polyline", "ellipse", "path", "text", "circle",
                              "line", "rect"})
ALLOWED_ATTRIBUTES = frozenset({
    "id", "class", "width", "height", "viewBox", "transform", "points", "cx", "cy", "r", "rx", "ry", "d", "x", "y",
    "x1", "y1", "x2", "y2", "fill", "stroke", "stroke-width", "stroke-dasharray", "fill-opacity", "stroke-opacity",
    "font-family", "font-size", "font-weight", "font-style", "text-anchor", "preserveAspectRatio",
})
# Attribute values that could carry a reference or script are refused even on allowed attributes.
_UNSAFE_VALUE = re.compile(r"(?i)(url\s*\(|javascript:|expression\s*\(|[<>])")

RENDER_TIMEOUT = 20.0


class DiagramError(RuntimeError):
    """Graphviz is missing or could not draw a diagram."""


def dot_string(text: str) -> str:
    """``text`` as a double-quoted DOT string that Graphviz shows literally.

    Backslashes are doubled (so Graphviz's ``\\N``, ``\\G``, ``\\l`` escapes never
    apply), quotes escaped, control characters replaced by spaces.
    """
    cleaned = "".join(" " if ord(c) < 32 or ord(c) == 127 else c for c in text)
    return '"' + cleaned.replace("\\", "\\\\").replace('"', '\\"') + '"'


def dot_label(lines: Sequence[str]) -> str:
    """A multi-line DOT label, each line shown literally."""
    return '"' + "\\n".join(dot_string(line)[1:-1] for line in lines) + '"'


_NODE_LINE = re.compile(r'^\s*(e\d+_s\d+) \[label=("(?:[^"\\]|\\.)*")', re.MULTILINE)


def _unquote(text: str) -> str:
    """The text of a double-quoted DOT string."""
    return re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), text[1:-1])


def entity_dot(entity_type: str, document: Mapping[str, Any]) -> tuple[str, dict[str, str]]:
    """The DOT text of one entity type's state machine and the DOT node name of each state.

    The text is the ``tavelin diagram --format dot`` output; its state nodes are
    the ones labelled with a state name.
    """
    from tavelin import diagram

    try:
        dot = diagram.dot(dict(document), entity_type)
    except (ValueError, KeyError, TypeError, AttributeError) as exc:
        raise DiagramError(f"no diagram of '{entity_type}': {exc}") from None
    nodes = {_unquote(label): node for node, label in _NODE_LINE.findall(dot)}
    return _for_overview(dot), nodes


_EDGE_LABEL = re.compile(r'^(\s*\S+ -> \S+ \[label=)("(?:[^"\\]|\\.)*")', re.MULTILINE)
_CUT = re.compile(r" \[| if | / ")


def _for_overview(dot: str) -> str:
    """The diagram as the overview draws it: no box around the entity type (the page names it), and
    each edge labelled with its event or time rule only (the guards and effects are on the
    ``tavelin diagram`` output)."""
    dot = re.sub(r"\bsubgraph cluster_(\d+)", r"subgraph part_\1", dot)

    def shorten(match: re.Match[str]) -> str:
        label = _unquote(match.group(2))
        return match.group(1) + dot_string(_CUT.split(label, 1)[0])
    return _EDGE_LABEL.sub(shorten, dot)


def annotate(dot: str, nodes: Mapping[str, str], labels: Mapping[str, Sequence[str]],
             styles: Mapping[str, str] | None = None) -> str:
    """``dot`` with each state's node relabelled with ``labels[state]`` (lines of text) and styled.

    The statements go at the end of the graph: a later attribute statement for a
    node overrides the earlier ones.
    """
    body = dot.rstrip()
    if not body.endswith("}"):
        raise DiagramError("the diagram's DOT text does not end its graph")
    extra = ['  node [shape=box, style="rounded,filled", fillcolor="#ffffff", color="#5b6b7f",'
             ' fontname="DejaVu Sans", fontsize=11];', '  edge [fontname="DejaVu Sans", fontsize=9, color="#7d8896"];'
             '  graph [fontname="DejaVu Sans"];']
    for state, node in nodes.items():
        attrs = [f"label={dot_label(labels.get(state, [state]))}", "shape=box", 'style="rounded,filled"',
                 'fontname="DejaVu Sans"', "fontsize=11", 'color="#5b6b7f"']
        if styles and state in styles:
            attrs.append(f"fillcolor={dot_string(styles[state])}")
        extra.append(f"  {node} [{', '.join(attrs)}];")
    # Defaults must precede the nodes they style: put the defaults right after the opening brace.
    opening = body.index("{") + 1
    head, rest = body[:opening], body[opening:-1]
    return head + "\n" + "\n".join(extra[:2]) + rest + "\n" + "\n".join(extra[2:]) + "\n}\n"


@functools.lru_cache(maxsize=128)
def render_svg(dot: str) -> str:
    """The sanitized inline SVG markup of a DOT graph (safe to insert into a page as it is)."""
    program = shutil.which("dot")
    if program is None:
        raise DiagramError("Graphviz 'dot' is not installed (apt-get install graphviz)")
    try:
        done = subprocess.run([program, "-Tsvg"], input=dot.encode("utf-8", "replace"), capture_output=True,
                              timeout=RENDER_TIMEOUT, check=False)
    except subprocess.TimeoutExpired:
        raise DiagramError(f"Graphviz took longer than {RENDER_TIMEOUT:g}s to draw the diagram") from None
    if done.returncode != 0:
        message = done.stderr.decode("utf-8", "replace").strip().splitlines()
        raise DiagramError("Graphviz could not draw the diagram: " + (message[0] if message else "no output"))
    return sanitize_svg(done.stdout)


def sanitize_svg(svg: bytes | str) -> str:
    """SVG markup rebuilt from the allowed elements and attributes only, every value escaped."""
    try:
        root = ET.fromstring(svg)
    except ET.ParseError as exc:
        raise DiagramError(f"Graphviz wrote SVG that does not parse: {exc}") from None
    out: list[str] = []
    _write(root, out)
    return "".join(out)


def _write(element: ET.Element, out: list[str]) -> None:
    tag = element.tag
    if not isinstance(tag, str) or not tag.startswith(SVG_NS) or tag[len(SVG_NS):] not in ALLOWED_ELEMENTS:
        return
    name = tag[len(SVG_NS):]
    attrs = []
    for key, value in element.attrib.items():
        if name == "svg" and key in ("width", "height") and value.endswith("pt"):
            value = value[:-2]        # points drawn as pixels: diagrams a quarter smaller, all to one scale
        if key in ALLOWED_ATTRIBUTES and not _UNSAFE_VALUE.search(value):
            attrs.append(f' {key}="{html.escape(value, quote=True)}"')
    if name == "svg":
        attrs.append(' xmlns="http://www.w3.org/2000/svg" role="img"')
    out.append(f"<{name}{''.join(attrs)}>")
    if element.text:
        out.append(html.escape(element.text, quote=False))
    for child in element:
        _write(child, out)
        if child.tail and child.tail.strip():
            out.append(html.escape(child.tail, quote=False))
    out.append(f"</{name}>")
