"""Fixtures of the runtime tests: every test that takes ``url`` runs once on
SQLite and once on a throwaway PostgreSQL server."""

from __future__ import annotations

import json
import sys
from pathlib import Path
from typing import Any

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from pgserver import PgServer, pg_server, pg_url  # noqa: E402,F401  (fixtures)

ROOT = HERE.parents[2]
SHOP = ROOT / "examples" / "shopflow" / "definitions"


def shop_definitions(name: str = "shop_v1") -> dict[str, Any]:
    document: dict[str, Any] = json.loads((SHOP / f"{name}.json").read_text(encoding="utf-8"))
    return document


@pytest.fixture(params=["sqlite", "postgresql"])
def url(request: pytest.FixtureRequest, tmp_path: Path) -> str:
    if request.param == "sqlite":
        return f"sqlite:///{tmp_path / 'runtime.db'}"
    server: PgServer = request.getfixturevalue("pg_server")
    name = server.create_database()
    request.addfinalizer(lambda: server.drop_database(name))
    return server.url(name)
