"""Fixtures of the dashboard tests: the shop database, the dashboard served on a free local port,
a test client, and a headless Chromium driven by selenium."""

from __future__ import annotations

import os
import shutil
import warnings
from collections.abc import Iterator
from typing import Any

import pytest
from dashboard.shopdata import CHROMEDRIVER, CHROMIUM, Served, fill, fixed_clock, start_browser


@pytest.fixture(scope="session")
def shop_db(tmp_path_factory: pytest.TempPathFactory) -> str:
    """A SQLite runtime database holding the shop of shopdata.py; its URL."""
    path = tmp_path_factory.mktemp("dashboard") / "shop.db"
    url = f"sqlite:///{path}"
    fill(url)
    return url


@pytest.fixture
def client(shop_db: str) -> Iterator[Any]:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")       # Starlette's note about a successor of httpx
        from starlette.testclient import TestClient

    from tavelin.dashboard.app import create_app

    app = create_app(shop_db, clock=fixed_clock)
    with TestClient(app) as test_client:
        yield test_client
    app.state.database.close()


@pytest.fixture(scope="session")
def served(shop_db: str) -> Iterator[Served]:
    server = Served(shop_db)
    yield server
    server.stop()


@pytest.fixture(scope="session")
def browser() -> Iterator[Any]:
    """Headless Chromium (Debian's chromium and chromium-driver, which scripts/setup.sh installs)."""
    if os.environ.get("TAVELIN_SANITIZED"):
        pytest.skip("Chromium does not start with the sanitizer runtimes preloaded; the plain pytest run drives it")
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)) or shutil.which("chromium") is None:
        message = f"headless browser tests need {CHROMIUM} and {CHROMEDRIVER} (scripts/setup.sh installs them)"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    driver = start_browser()
    yield driver
    driver.quit()
