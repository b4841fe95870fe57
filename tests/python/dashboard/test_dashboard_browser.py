"""The dashboard in a real browser: headless Chromium driven by selenium against a served dashboard.

Every test writes a screenshot of the pages it looked at under its temporary folder.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any
from urllib.parse import parse_qs, urlsplit

import pytest
from dashboard.shopdata import (
    EXPECTED_COUNTS, HOSTILE_CLOSED, HOSTILE_NAME, HOSTILE_NOTE, HOSTILE_OPEN, HOSTILE_ORDER, HOSTILE_RAW_TIME,
    HOSTILE_TYPE, Served, screenshot,
)
from selenium.common.exceptions import NoAlertPresentException, NoSuchElementException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

pytestmark = pytest.mark.usefixtures("served")


def open_page(browser: Any, served: Served, path: str) -> None:
    browser.get(served.base + path)
    assert_inert(browser)


def submit(browser: Any, element: Any) -> None:
    """Submits element's form and waits for the next page: a submit starts the navigation without waiting for it."""
    page = browser.find_element(By.TAG_NAME, "html")
    element.submit()
    WebDriverWait(browser, 30).until(expected_conditions.staleness_of(page))


def assert_inert(browser: Any) -> None:
    """Nothing from the data became markup: no script ran, no script or event-handler element exists."""
    with pytest.raises(NoAlertPresentException):
        browser.switch_to.alert.text
    assert browser.execute_script(
        "return document.querySelectorAll('script, img, iframe, object, embed, [onerror], [onload]').length") == 0


def state_rows(browser: Any, entity_type: str) -> dict[str, int]:
    section = browser.find_element(By.CSS_SELECTOR, f"section.entity-type[id='type-{entity_type}']")
    rows = {}
    for row in section.find_elements(By.CSS_SELECTOR, "table.states tbody tr"):
        cells = row.find_elements(By.TAG_NAME, "td")
        rows[cells[0].find_element(By.TAG_NAME, "a").text] = int(cells[1].text.replace(",", ""))
    return rows


def test_overview_counts_and_diagrams(browser: Any, served: Served, tmp_path: Path) -> None:
    open_page(browser, served, "/")
    for entity_type, counts in EXPECTED_COUNTS.items():
        assert state_rows(browser, entity_type) == counts
    order = browser.find_element(By.CSS_SELECTOR, "section.entity-type[id='type-order']")
    # Each state of the diagram carries its count; the oldest placed order entered "placed" 3d 12h
    # before the tick, 2 hours before the page's clock.
    labels = {}
    for node in order.find_elements(By.CSS_SELECTOR, "figure.diagram svg g.node"):
        lines = [t.text for t in node.find_elements(By.TAG_NAME, "text")]
        if lines:
            labels[lines[0]] = lines[1:]
    assert labels["placed"] == ["31", "oldest 14h"]
    assert labels["shipped"][0] == "8" and labels["cancelled"][0] == "10"
    # Hostile state names are drawn as text in the diagram and listed as text in the table.
    ticket = browser.find_element(By.CSS_SELECTOR, "section.entity-type[id='type-ticket']")
    drawn = [t.text for t in ticket.find_elements(By.CSS_SELECTOR, "figure.diagram svg text")]
    assert HOSTILE_OPEN in drawn and HOSTILE_CLOSED in drawn
    screenshot(browser, tmp_path, "overview")

    # A state links to its entities.
    order.find_element(By.LINK_TEXT, "shipped").click()
    assert_inert(browser)
    shown = browser.find_elements(By.CSS_SELECTOR, "table.entities tbody tr")
    assert len(shown) == 8
    assert {r.find_elements(By.TAG_NAME, "td")[2].text for r in shown} == {"shipped"}
    screenshot(browser, tmp_path, "shipped")


def test_paging_through_a_state(browser: Any, served: Served, tmp_path: Path) -> None:
    open_page(browser, served, "/entities?type=order&state=placed&limit=10")
    seen: list[str] = []
    pages = 0
    while True:
        pages += 1
        seen += [a.text for a in browser.find_elements(By.CSS_SELECTOR, "table.entities tbody td:first-child a")]
        if pages == 2:
            screenshot(browser, tmp_path, "entities-page-2")
        try:
            browser.find_element(By.CSS_SELECTOR, "nav.pager a[rel=next]").click()
        except NoSuchElementException:
            break
        assert_inert(browser)
    assert pages == 4 and len(seen) == 31 and seen == sorted(set(seen))
    # Back from the last page: the page before shows the ten ids before the last one.
    browser.find_element(By.CSS_SELECTOR, "nav.pager a[rel=prev]").click()
    back = [a.text for a in browser.find_elements(By.CSS_SELECTOR, "table.entities tbody td:first-child a")]
    assert back == seen[20:30]


def test_entity_timeline(browser: Any, served: Served, tmp_path: Path) -> None:
    # Find order O-003 by a hint as a person would type it; the identity normalizer's form is found.
    open_page(browser, served, "/entities")
    field = browser.find_element(By.NAME, "q")
    field.send_keys(" o-003 ")
    submit(browser, field)
    assert_inert(browser)
    links = browser.find_elements(By.CSS_SELECTOR, "table.entities tbody td:first-child a")
    assert len(links) == 1
    links[0].click()
    assert_inert(browser)
    assert browser.find_element(By.CSS_SELECTOR, "p.lead .state").text == "shipped"
    steps = browser.find_elements(By.CSS_SELECTOR, "ol.timeline li.step")
    headlines = [s.find_element(By.CSS_SELECTOR, ".headline").text for s in steps]
    events = [s.find_element(By.CSS_SELECTOR, ".cause .event").text for s in steps]
    assert headlines == ["created in placed", "placed → paid", "paid → shipped"]
    assert events == ["order_placed", "order_paid", "order_shipped"]
    first = steps[0].find_element(By.CSS_SELECTOR, "table.changes").text
    assert "amount" in first and "13.0" in first
    # The relationship links to the customer, whose page lists this order as related.
    steps[0].find_element(By.CSS_SELECTOR, "table.changes a").click()
    assert browser.find_element(By.CSS_SELECTOR, "h1 .kind").text == "customer"
    assert any("placed_by" in li.text for li in browser.find_elements(By.CSS_SELECTOR, "ul.links li"))
    browser.back()
    screenshot(browser, tmp_path, "entity-shipped")

    # An order cancelled by its time rule says so, with the tick that fired it.
    open_page(browser, served, "/entities?q=O-027")
    browser.find_element(By.CSS_SELECTOR, "table.entities tbody td:first-child a").click()
    last = browser.find_elements(By.CSS_SELECTOR, "ol.timeline li.step")[-1]
    assert "placed → cancelled" in last.text and "time rule state_duration 3d in placed" in last.text
    assert "cancel_reason" in last.find_element(By.CSS_SELECTOR, "table.changes").text
    screenshot(browser, tmp_path, "entity-time-rule")


@pytest.mark.parametrize("path, shown", [
    ("/entities?q=" + HOSTILE_ORDER.upper().replace(" ", "+"), [HOSTILE_ORDER.upper()]),
    ("/rejects", [HOSTILE_RAW_TIME, HOSTILE_NAME, HOSTILE_TYPE]),
    ("/ledger?event_type=order_placed&limit=5", [json.dumps(HOSTILE_NOTE)]),
    ("/entities?type=ticket", [HOSTILE_CLOSED]),
])
def test_hostile_values_render_as_text(browser: Any, served: Served, tmp_path: Path, path: str,
                                       shown: list[str]) -> None:
    open_page(browser, served, path)
    for details in browser.find_elements(By.TAG_NAME, "details"):
        browser.execute_script("arguments[0].open = true", details)
    text = browser.find_element(By.TAG_NAME, "main").text
    for value in shown:
        assert value in text
    screenshot(browser, tmp_path, urlsplit(path).path.strip("/").replace("/", "-") or "overview")


def test_hostile_entity_page(browser: Any, served: Served, tmp_path: Path) -> None:
    open_page(browser, served, "/entities?q=" + HOSTILE_ORDER.upper().replace(" ", "+"))
    browser.find_element(By.CSS_SELECTOR, "table.entities tbody td:first-child a").click()
    assert_inert(browser)
    properties = browser.find_element(By.CSS_SELECTOR, "table.props").text
    assert json.dumps(HOSTILE_NOTE) in properties
    identity = browser.find_elements(By.CSS_SELECTOR, "section.card")[1].text
    assert HOSTILE_ORDER.upper() in identity
    screenshot(browser, tmp_path, "entity-hostile")


def test_ledger_filters_and_status(browser: Any, served: Served, tmp_path: Path) -> None:
    open_page(browser, served, "/ledger")
    form = browser.find_element(By.CSS_SELECTOR, "form.filters")
    form.find_element(By.CSS_SELECTOR, "select[name=source] option[value=desk]").click()
    form.find_element(By.NAME, "until").send_keys("2024-05-01T12:00:00Z")
    submit(browser, form)
    assert_inert(browser)
    query = parse_qs(urlsplit(browser.current_url).query)
    assert query["source"] == ["desk"]
    rows = browser.find_elements(By.CSS_SELECTOR, "table.ledger tbody tr")
    assert [r.find_elements(By.TAG_NAME, "td")[3].text for r in rows] == ["ticket_opened"]
    screenshot(browser, tmp_path, "ledger")

    open_page(browser, served, "/status")
    facts = browser.find_element(By.CSS_SELECTOR, "table.facts").text
    assert "v1" in facts and "2024-05-05 10:00:00 UTC" in facts and "Build generation 1" in facts
    counts = {r.find_element(By.TAG_NAME, "th").text: r.find_element(By.TAG_NAME, "td").text
              for r in browser.find_elements(By.CSS_SELECTOR, "table.counts tr")}
    assert counts["entities"] == "67" and counts["rejects"] == "2" and counts["ledger"] == "97"
    screenshot(browser, tmp_path, "status")
