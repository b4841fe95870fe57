"""State-machine diagrams of a definitions document, as Mermaid or Graphviz text.

Each entity type becomes one state machine: its states, the starting state,
an edge per handler (labelled with the event name, the guard and the effects;
a handler that does not change the state is a loop on its state), an edge
per time rule (``after`` with the rule type and threshold, dashed in
Graphviz), and the always handlers as edges from a pseudo-state "any
state". Every name and expression is escaped, so documents may use any text::

    from tavelin.diagram import render
    print(render(document, format="mermaid"))
    svg = render(document, entity="order", format="svg")   # needs the graphviz package and `dot`
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from tavelin._document import Effect, Entity, entities

FORMATS = ("mermaid", "dot", "svg")
ANY = None                     # the source of always-handler edges


class DiagramError(ValueError):
    """A diagram cannot be made: unknown entity type or format, or SVG rendering unavailable."""


@dataclass(frozen=True)
class Edge:
    source: str | None         # a state name, or ANY
    target: str
    label: str
    timed: bool


def _effects_label(effects: list[Effect]) -> str:
    parts = []
    for effect in effects:
        if effect.kind == "create":
            parts.append("create")
        elif effect.kind == "transition":
            continue
        elif effect.kind in ("set", "increment"):
            parts.append(f"{effect.kind} {effect.body.get('property')}")
        else:
            parts.append(f"relate {effect.body.get('type')}")
        condition = effect.body.get("condition")
        if isinstance(condition, str) and parts:
            parts[-1] += f" if {condition}"
    return ", ".join(parts)


def _transitions(effects: list[Effect]) -> list[tuple[str, str | None]]:
    result = []
    for effect in effects:
        if effect.kind == "transition":
            condition = effect.body.get("condition")
            result.append((str(effect.body.get("to")), condition if isinstance(condition, str) else None))
    return result


def edges(entity: Entity) -> list[Edge]:
    """The edges of one entity type's state machine, in document order."""
    found: list[Edge] = []
    for handler in entity.handlers():
        head = handler.event + (f" [{handler.guard}]" if handler.guard else "")
        effects = handler.effects
        rest = _effects_label(effects)
        moves = _transitions(effects)
        source = handler.state
        if not moves:
            target = handler.state if handler.state is not None else "(any state)"
            found.append(Edge(source, target, head + (f" / {rest}" if rest else ""), False))
        for target, condition in moves:
            label = head + (f" if {condition}" if condition else "") + (f" / {rest}" if rest else "")
            found.append(Edge(source, target, label, False))
    for rule in entity.time_rules():
        rest = _effects_label(rule.effects)
        label = f"after {rule.label}" + (f" / {rest}" if rest else "")
        found.append(Edge(rule.state, rule.transition or rule.state, label, True))
    return found


def _select(document: dict[str, Any], entity: str | None) -> list[Entity]:
    found = entities(document)
    if entity is None:
        return found
    chosen = [e for e in found if e.name == entity]
    if not chosen:
        names = ", ".join(e.name for e in found) or "none"
        raise DiagramError(f"no entity type '{entity}' in the document (entity types: {names})")
    return chosen


def _states(entity: Entity, graph: list[Edge]) -> list[str]:
    """Declared states first, then states only named by 'starts' or a transition."""
    names = list(entity.states)
    for extra in [entity.starts] + [e.target for e in graph]:
        if extra not in names and extra != "(any state)":
            names.append(extra)
    return names


# -- Mermaid ---------------------------------------------------------------------
_MERMAID_SAFE = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-.,/()'=+*!")


def mermaid_text(text: str) -> str:
    """Text for a Mermaid label: every character outside a small safe set as an entity code."""
    return "".join(c if c in _MERMAID_SAFE else f"#{ord(c)};" for c in text)


def mermaid(document: dict[str, Any], entity: str | None = None) -> str:
    chosen = _select(document, entity)
    lines = ["stateDiagram-v2"]
    for i, ent in enumerate(chosen):
        graph = edges(ent)
        ids = {name: f"e{i}_s{j}" for j, name in enumerate(_states(ent, graph))}
        indent = "    "
        if len(chosen) > 1:
            lines.append(f'    state "{mermaid_text(ent.name)}" as e{i} {{')
            indent = "        "
        for name, node in ids.items():
            suffix = "" if name in ent.states else " (not declared)"
            lines.append(f'{indent}state "{mermaid_text(name + suffix)}" as {node}')
        if any(e.source is ANY for e in graph):
            lines.append(f'{indent}state "{mermaid_text("(any state)")}" as e{i}_any')
        lines.append(f"{indent}[*] --> {ids[ent.starts]}")
        for edge in graph:
            source = ids[edge.source] if edge.source is not ANY else f"e{i}_any"
            target = ids.get(edge.target, f"e{i}_any")
            lines.append(f"{indent}{source} --> {target} : {mermaid_text(edge.label)}")
        if len(chosen) > 1:
            lines.append("    }")
    return "\n".join(lines) + "\n"


# -- Graphviz ----------------------------------------------------------------------
def dot_text(text: str) -> str:
    """A Graphviz quoted string: backslashes and quotes escaped, line breaks as \\n."""
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\r", "").replace("\n", "\\n")
    return f'"{escaped}"'


def dot(document: dict[str, Any], entity: str | None = None) -> str:
    chosen = _select(document, entity)
    lines = ["digraph tavelin {", "    rankdir=LR;", '    node [shape=box, style=rounded, fontname="Helvetica"];',
             '    edge [fontname="Helvetica", fontsize=10];']
    for i, ent in enumerate(chosen):
        graph = edges(ent)
        ids = {name: f"e{i}_s{j}" for j, name in enumerate(_states(ent, graph))}
        lines.append(f"    subgraph cluster_{i} {{")
        lines.append(f"        label={dot_text(ent.name)};")
        lines.append(f'        e{i}_start [shape=point, label=""];')
        for name, node in ids.items():
            style = "" if name in ent.states else ", color=red"
            lines.append(f"        {node} [label={dot_text(name)}{style}];")
        if any(e.source is ANY for e in graph):
            lines.append(f'        e{i}_any [label={dot_text("(any state)")}, style=dashed];')
        lines.append(f"        e{i}_start -> {ids[ent.starts]};")
        for edge in graph:
            source = ids[edge.source] if edge.source is not ANY else f"e{i}_any"
            target = ids.get(edge.target, f"e{i}_any")
            style = ", style=dashed" if edge.timed else ""
            lines.append(f"        {source} -> {target} [label={dot_text(edge.label)}{style}];")
        lines.append("    }")
    lines.append("}")
    return "\n".join(lines) + "\n"


def svg(document: dict[str, Any], entity: str | None = None) -> str:
    """The Graphviz diagram rendered to SVG by the graphviz package and its `dot` program."""
    try:
        import graphviz  # type: ignore[import-untyped]
    except ImportError:
        raise DiagramError("SVG needs the graphviz package (pip install graphviz) and Graphviz's "
                           "dot program (apt-get install graphviz)") from None
    try:
        return str(graphviz.Source(dot(document, entity)).pipe(format="svg", encoding="utf-8"))
    except graphviz.ExecutableNotFound:
        raise DiagramError("SVG needs Graphviz's dot program on the PATH (apt-get install graphviz)") from None
    except graphviz.CalledProcessError as exc:
        raise DiagramError(f"Graphviz could not render the diagram: {exc.stderr!r}") from None


def render(document: dict[str, Any], entity: str | None = None, format: str = "mermaid") -> str:
    """The diagram of every entity type (or of one) in the given format."""
    if format == "mermaid":
        return mermaid(document, entity)
    if format == "dot":
        return dot(document, entity)
    if format == "svg":
        return svg(document, entity)
    raise DiagramError(f"unknown format '{format}': use one of {', '.join(FORMATS)}")


__all__ = ["DiagramError", "Edge", "FORMATS", "dot", "dot_text", "edges", "mermaid", "mermaid_text", "render", "svg"]
