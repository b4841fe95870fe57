"""Fixtures of the dashboard tests: the shop database, the dashboard served on a free local port,
a test client, and a headless Chromium driven by selenium."""

from __future__ import annotations

import os
import shutil
import warnings
from collections.abc import Iterator
from typing import Any

import pytest
from shopdata import Served, fill, fixed_clock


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


CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


@pytest.fixture(scope="session")
def browser() -> Iterator[Any]:
    """Headless Chromium (Debian's chromium and chromium-driver, which scripts/setup.sh installs)."""
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)) or shutil.which("chromium") is None:
        message = f"headless browser tests need {CHROMIUM} and {CHROMEDRIVER} (scripts/setup.sh installs them)"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1400,1000", "--hide-scrollbars", "--lang=en-US"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()


