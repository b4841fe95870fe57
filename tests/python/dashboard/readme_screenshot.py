"""Writes the README's picture: the overview page of a dashboard over a runtime database.

    make demo                                    # leaves the demo database behind
    python tests/python/dashboard/readme_screenshot.py sqlite:///build/demo/shop.db docs/images/dashboard.png
"""

from __future__ import annotations

import sys
from pathlib import Path

from shopdata import Served, screenshot, start_browser


def main(url: str, out: str) -> int:
    served = Served(url, clock=None)
    driver = start_browser()
    try:
        driver.get(served.base + "/")
        # Down to the second entity type: the picture stays readable at the README's width.
        sections = driver.execute_script("return document.querySelectorAll('section.entity-type').length")
        bottom = f"section.entity-type:nth-of-type({min(2, sections)})" if sections else None
        target = Path(out)
        target.parent.mkdir(parents=True, exist_ok=True)
        screenshot(driver, target.parent, target.stem, width=1280, bottom_of=bottom)
    finally:
        driver.quit()
        served.stop()
    print(f"wrote {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
