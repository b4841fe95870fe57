"""The dashboard's ASGI application (Starlette): HTML pages and their JSON twins under ``/api/``.

Only GET (and HEAD) routes exist and every request reads through one
read-only transaction, so no page can change the database. Templates are
Jinja2 with autoescaping on for every template; the one piece of markup
inserted as it is, the state diagram, is SVG rebuilt from an allow-list by
``statechart.sanitize_svg``.
"""

from __future__ import annotations

import json
import logging
from collections.abc import Callable
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

from jinja2 import Environment, FileSystemLoader, StrictUndefined
from markupsafe import Markup
from starlette.applications import Starlette
from starlette.datastructures import MutableHeaders
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from tavelin.dashboard import formatting, queries, statechart
from tavelin.dashboard.cache import Recent
from tavelin.dashboard.database import DashboardDatabaseError, ReadOnlyDatabase
from tavelin.dashboard.hints import HintForms
from tavelin.dashboard.paging import BadRequest, Page, page_limit
from tavelin.runtime.storage.base import finite_json

HERE = Path(__file__).resolve().parent
COUNTS_TTL = 10.0
MAX_PARAM = 1000

log = logging.getLogger("tavelin.dashboard")

SECURITY_HEADERS = {
    "Content-Security-Policy": ("default-src 'none'; style-src 'self'; img-src 'self' data:; form-action 'self';"
                                " base-uri 'none'; frame-ancestors 'none'"),
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}


class SecurityHeaders:
    """ASGI middleware adding the security headers (no scripts, no framing, no sniffing) to every response."""

    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return

        async def send_with_headers(message: Message) -> None:
            if message["type"] == "http.response.start":
                headers = MutableHeaders(scope=message)
                for key, value in SECURITY_HEADERS.items():
                    headers.setdefault(key, value)
            await send(message)

        await self.app(scope, receive, send_with_headers)


class HTMLPage(Response):
    media_type = "text/html"

    def render(self, content: Any) -> bytes:
        # Stored text may hold lone surrogates; they cannot be sent as UTF-8, so they show as "?".
        return str(content).encode("utf-8", "replace")


class JSONData(Response):
    media_type = "application/json"

    def render(self, content: Any) -> bytes:
        try:
            text = json.dumps(content, ensure_ascii=True, separators=(",", ":"), default=str, allow_nan=False)
        except ValueError:      # an infinite or NaN number: JSON has none, so it goes out as null
            text = json.dumps(finite_json(content), ensure_ascii=True, separators=(",", ":"), default=str)
        return text.encode("ascii")


def _environment() -> Environment:
    env = Environment(loader=FileSystemLoader(str(HERE / "templates")), autoescape=True, undefined=StrictUndefined,
                      trim_blocks=True, lstrip_blocks=True)
    env.filters["instant"] = formatting.instant
    env.filters["clock"] = formatting.clock_time
    env.filters["pretty"] = formatting.pretty_json
    env.filters["compact"] = formatting.compact_json
    env.filters["part"] = formatting.path_part
    env.globals["url"] = formatting.query_url
    return env


def _param(request: Request, name: str) -> str | None:
    value = request.query_params.get(name)
    if value is None or value == "":
        return None
    if len(value) > MAX_PARAM or "\x00" in value:
        raise BadRequest(f"{name} is longer than {MAX_PARAM} characters or holds a NUL character")
    return value


def _page_json(page: Page) -> dict[str, Any]:
    return {"rows": page.rows, "limit": page.limit, "after": page.after, "before": page.before}


def create_app(database: str | ReadOnlyDatabase, *, clock: Callable[[], datetime] | None = None,
               counts_ttl: float = COUNTS_TTL) -> Starlette:
    """The dashboard over one runtime database (a URL, or a database object the caller owns).

    The overview's and the status page's whole-table counts are read at most once per
    ``counts_ttl`` seconds; every list and entity page reads the database on each request.
    """
    db = database if isinstance(database, ReadOnlyDatabase) else ReadOnlyDatabase(database)
    env = _environment()
    now = clock or (lambda: datetime.now(timezone.utc))
    hint_forms = HintForms()
    overview_cache: Recent[dict[str, Any]] = Recent(counts_ttl, now)
    status_cache: Recent[dict[str, Any]] = Recent(counts_ttl, now)

    def render(request: Request, template: str, status_code: int = 200, **context: Any) -> Response:
        moment = now()
        context.setdefault("title", "")
        page = env.get_template(template).render(
            database=db.url, backend=db.backend, path=request.url.path, now=moment,
            age=lambda text: formatting.age(text, moment), **context)
        return HTMLPage(page, status_code=status_code)

    def wants_json(request: Request) -> bool:
        return request.url.path.startswith("/api/")

    # -- data of each page, shared by the HTML and the JSON route ------------
    def read_overview() -> dict[str, Any]:
        with db.read() as reader:
            data = queries.overview(reader)
            _, document = queries.active_definitions(reader)
        data["document"] = document
        return data

    def overview_data() -> dict[str, Any]:
        data, counted = overview_cache.get(read_overview)
        return {**data, "counted_at": counted.isoformat()}

    def entities_data(request: Request) -> dict[str, Any]:
        entity_type, state, hint = _param(request, "type"), _param(request, "state"), _param(request, "q")
        limit = page_limit(_param(request, "limit"))
        with db.read() as reader:
            _, document = queries.active_definitions(reader)
            types = list(queries.entity_definitions(document))
            result: dict[str, Any] = {"entity_type": entity_type, "state": state, "q": hint, "types": types,
                                      "states": queries.defined_states(
                                          queries.entity_definitions(document).get(entity_type or "", {}))}
            if hint is not None:
                result["matches"] = queries.search_entities(reader, hint, hint_forms.forms(document, hint),
                                                            entity_type)
                result["page"] = None
            else:
                result["matches"] = None
                result["page"] = queries.entity_page(reader, entity_type, state, limit, _param(request, "after"),
                                                     _param(request, "before"))
        return result

    def entity_data(request: Request) -> dict[str, Any]:
        entity_id = request.path_params["entity_id"]
        if len(entity_id) > MAX_PARAM or "\x00" in entity_id:
            raise HTTPException(404, "No entity has that id")
        generation_text = _param(request, "generation")
        try:
            generation = None if generation_text is None else int(generation_text)
        except ValueError:
            generation = -1
        if generation is not None and not 0 <= generation < 2**31:
            raise BadRequest("generation must be a whole number from 0 (a build generation on the entity's page)")
        with db.read() as reader:
            detail = queries.entity_detail(reader, entity_id, generation=generation,
                                           limit=page_limit(_param(request, "limit") or str(queries.HISTORY_PAGE)),
                                           after=_param(request, "after"), before=_param(request, "before"))
        if detail is None:
            raise HTTPException(404, f"No entity has the id {entity_id!r}")
        return detail

    def list_filters(request: Request) -> dict[str, Any]:
        return {"source": _param(request, "source"), "event_type": _param(request, "event_type"),
                "since": formatting.filter_time("since", _param(request, "since")),
                "until": formatting.filter_time("until", _param(request, "until")),
                "limit": page_limit(_param(request, "limit")),
                "after": _param(request, "after"), "before": _param(request, "before")}

    def filtered_list(request: Request, page_of: Callable[..., Page]) -> dict[str, Any]:
        filters = list_filters(request)
        with db.read() as reader:
            _, document = queries.active_definitions(reader)
            page = page_of(reader, **filters)
        return {"filters": filters, "page": page, "sources": queries.sources(document),
                "event_types": queries.event_types(document)}

    def ledger_data(request: Request) -> dict[str, Any]:
        return filtered_list(request, queries.ledger_page)

    def rejects_data(request: Request) -> dict[str, Any]:
        return filtered_list(request, queries.reject_page)

    def read_status() -> dict[str, Any]:
        with db.read() as reader:
            return queries.status(reader)

    def status_data() -> dict[str, Any]:
        data, counted = status_cache.get(read_status)
        data = {**data, "counted_at": counted.isoformat()}
        data["database"] = db.url
        data["backend"] = db.backend
        return data

    # -- diagrams --------------------------------------------------------------
    def diagram(entity_type: dict[str, Any], document: dict[str, Any], moment: datetime) -> dict[str, Any]:
        if not entity_type["defined"]:
            return {"svg": None, "error": None}
        try:
            dot, nodes = statechart.entity_dot(entity_type["entity_type"], document)
            labels, styles = {}, {}
            for row in entity_type["states"]:
                lines = [row["state"], f"{row['count']:,}"]
                if row["count"]:
                    oldest = formatting.age(row["oldest_since"], moment)
                    if oldest:
                        lines.append(f"oldest {oldest}")
                labels[row["state"]] = lines
                styles[row["state"]] = "#dbeafe" if row["count"] else "#ffffff"
            return {"svg": Markup(statechart.render_svg(statechart.annotate(dot, nodes, labels, styles))),
                    "error": None}
        except statechart.DiagramError as exc:
            return {"svg": None, "error": str(exc)}

    # -- routes ------------------------------------------------------------------
    def overview_page(request: Request) -> Response:
        data = overview_data()
        moment = now()
        diagrams = {t["entity_type"]: diagram(t, data["document"], moment) for t in data["entity_types"]}
        return render(request, "overview.html", title="Overview", data=data, diagrams=diagrams)

    def overview_api(request: Request) -> Response:
        data = overview_data()
        data.pop("document")
        return JSONData(data)

    def entities_page(request: Request) -> Response:
        return render(request, "entities.html", title="Entities", **entities_data(request))

    def entities_api(request: Request) -> Response:
        data = entities_data(request)
        return JSONData({"entity_type": data["entity_type"], "state": data["state"], "q": data["q"],
                         "matches": data["matches"],
                         "page": _page_json(data["page"]) if data["page"] is not None else None})

    def entity_page(request: Request) -> Response:
        detail = entity_data(request)
        return render(request, "entity.html", title=f"Entity {detail['entity']['entity_id']}", **detail)

    def entity_api(request: Request) -> Response:
        detail = entity_data(request)
        detail["history"] = _page_json(detail["history"])
        return JSONData(detail)

    def ledger_page(request: Request) -> Response:
        return render(request, "ledger.html", title="Ledger", **ledger_data(request))

    def ledger_api(request: Request) -> Response:
        data = ledger_data(request)
        return JSONData({"filters": data["filters"], "page": _page_json(data["page"])})

    def rejects_page(request: Request) -> Response:
        return render(request, "rejects.html", title="Rejects", **rejects_data(request))

    def rejects_api(request: Request) -> Response:
        data = rejects_data(request)
        return JSONData({"filters": data["filters"], "page": _page_json(data["page"])})

    def status_page(request: Request) -> Response:
        return render(request, "status.html", title="Status", data=status_data())

    def status_api(request: Request) -> Response:
        return JSONData(status_data())

    # -- errors ------------------------------------------------------------------
    def error(request: Request, status_code: int, message: str) -> Response:
        if wants_json(request):
            return JSONData({"error": message}, status_code=status_code)
        return render(request, "error.html", status_code=status_code, title=f"Error {status_code}",
                      code=status_code, message=message)

    async def bad_request(request: Request, exc: Exception) -> Response:
        return error(request, 400, str(exc))

    async def http_error(request: Request, exc: Exception) -> Response:
        assert isinstance(exc, HTTPException)
        detail = exc.detail if exc.status_code != 404 or exc.detail != "Not Found" else "No such page"
        response = error(request, exc.status_code, str(detail))
        if exc.headers:
            response.headers.update(exc.headers)
        return response

    async def database_error(request: Request, exc: Exception) -> Response:
        log.error("%s", exc)
        return error(request, 503, str(exc))

    async def server_error(request: Request, exc: Exception) -> Response:
        log.exception("dashboard page %s failed", request.url.path)
        return error(request, 500, "The page failed; the server's log has the details.")

    routes = [
        Route("/", overview_page, methods=["GET"]),
        Route("/entities", entities_page, methods=["GET"]),
        Route("/entities/{entity_id:path}", entity_page, methods=["GET"]),
        Route("/ledger", ledger_page, methods=["GET"]),
        Route("/rejects", rejects_page, methods=["GET"]),
        Route("/status", status_page, methods=["GET"]),
        Route("/api/overview", overview_api, methods=["GET"]),
        Route("/api/entities", entities_api, methods=["GET"]),
        Route("/api/entities/{entity_id:path}", entity_api, methods=["GET"]),
        Route("/api/ledger", ledger_api, methods=["GET"]),
        Route("/api/rejects", rejects_api, methods=["GET"]),
        Route("/api/status", status_api, methods=["GET"]),
        Mount("/static", StaticFiles(directory=str(HERE / "static")), name="static"),
    ]
    app = Starlette(routes=routes, middleware=[Middleware(SecurityHeaders)], exception_handlers={
        BadRequest: bad_request, HTTPException: http_error, DashboardDatabaseError: database_error,
        Exception: server_error,
    })
    app.state.database = db
    return app
