"""The dashboard over a PostgreSQL runtime database (a throwaway server from tests/python/pgserver.py)."""

from __future__ import annotations

import json
from typing import Any

import pytest
from pgserver import pg_server, pg_url  # noqa: F401  (fixtures)
from selenium.webdriver.common.by import By
from dashboard.shopdata import EXPECTED_COUNTS, HOSTILE_NOTE, Served, fill, screenshot

from tavelin.dashboard.database import DashboardDatabaseError, ReadOnlyDatabase


def test_postgres_smoke(pg_url: str, browser: Any, tmp_path: Any) -> None:  # noqa: F811
    fill(pg_url)
    # A password in the URL (the test server trusts its socket and ignores it) is never shown.
    url = pg_url + "&password=s3cret-pw"
    with pytest.raises(DashboardDatabaseError, match="read-only transaction"):
        database = ReadOnlyDatabase(url)
        with database.read() as reader:
            reader.all("DELETE FROM entities")
    database.close()

    served = Served(url)
    try:
        browser.get(served.base + "/")
        assert "s3cret-pw" not in browser.page_source and "password=***" in browser.page_source
        section = browser.find_element(By.CSS_SELECTOR, "section.entity-type[id='type-order']")
        counts = {}
        for row in section.find_elements(By.CSS_SELECTOR, "table.states tbody tr"):
            cells = row.find_elements(By.TAG_NAME, "td")
            counts[cells[0].find_element(By.TAG_NAME, "a").text] = int(cells[1].text)
        assert counts == EXPECTED_COUNTS["order"]
        assert section.find_elements(By.CSS_SELECTOR, "figure.diagram svg g.node")
        screenshot(browser, tmp_path, "postgres-overview")

        browser.get(served.base + "/entities?type=order&state=placed&limit=10")
        browser.find_element(By.CSS_SELECTOR, "nav.pager a[rel=next]").click()
        assert len(browser.find_elements(By.CSS_SELECTOR, "table.entities tbody tr")) == 10
        browser.get(served.base + "/entities?q=o-003")
        browser.find_element(By.CSS_SELECTOR, "table.entities tbody td:first-child a").click()
        events = [e.text for e in browser.find_elements(By.CSS_SELECTOR, "ol.timeline .cause .event")]
        assert events == ["order_placed", "order_paid", "order_shipped"]
        browser.get(served.base + "/ledger?event_type=order_placed&limit=3")
        assert browser.execute_script("return document.querySelectorAll('script').length") == 0
        assert json.dumps(HOSTILE_NOTE) in browser.find_element(By.TAG_NAME, "main").get_attribute("textContent")
        browser.get(served.base + "/status")
        assert "s3cret-pw" not in browser.page_source
        assert "postgresql" in browser.find_element(By.CSS_SELECTOR, "table.facts").text
        screenshot(browser, tmp_path, "postgres-status")
    finally:
        served.stop()
