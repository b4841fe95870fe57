"""The runtime's commands of the `tavelin` command line (install, ingest, tick, get, find, history, status, export)."""

from __future__ import annotations

import argparse
from typing import Any


def add_commands(sub: Any) -> None:
    """Register the database commands on the command line's subparsers."""
