"""Child process of the crash test: ingests a feed one small batch per call,
printing a line after each committed batch, until the feed is done. Each batch
waits for a line on standard input, so the parent decides when the next one
starts and the child can never run ahead of a kill."""

from __future__ import annotations

import json
import sys

import tavelin


def main(url: str, feed: str, definitions: str, batch: int) -> None:
    with tavelin.connect(url, workers=2, batch_size=batch) as rt:
        if rt.version is None:
            rt.install("v1", json.loads(open(definitions, encoding="utf-8").read()))
        while sys.stdin.readline():
            report = rt.ingest_feed(feed, limit=batch)
            print(f"committed {report.lines}", flush=True)
            if report.lines == 0:
                return


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]))
