"""The ``tavelin serve`` command: run the dashboard over a runtime database with uvicorn."""

from __future__ import annotations

import argparse
import sys
from typing import Any

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8000


def serve(db_url: str, host: str = DEFAULT_HOST, port: int = DEFAULT_PORT, *, log_level: str = "info") -> int:
    """Serve the dashboard of ``db_url`` on ``host``:``port`` until interrupted; returns an exit status."""
    try:
        import uvicorn

        from tavelin.dashboard.app import create_app
    except ImportError as exc:
        print(f"tavelin serve: the dashboard needs {exc.name or 'its packages'}:"
              " pip install 'tavelin[dashboard]'", file=sys.stderr)
        return 2
    from tavelin.dashboard.database import DashboardDatabaseError, ReadOnlyDatabase

    from tavelin.dashboard.queries import schema_version

    try:
        database = ReadOnlyDatabase(db_url)
    except DashboardDatabaseError as exc:
        print(f"tavelin serve: {exc}", file=sys.stderr)
        return 1
    try:
        with database.read() as reader:
            schema_version(reader)
    except DashboardDatabaseError as exc:
        database.close()
        print(f"tavelin serve: {database.url} holds no tavelin runtime tables (tavelin.connect(url) creates them):"
              f" {exc}", file=sys.stderr)
        return 1
    shown_host = f"[{host}]" if ":" in host else host
    print(f"tavelin serve: {database.url} (read-only) at http://{shown_host}:{port}/", file=sys.stderr)
    try:
        uvicorn.run(create_app(database), host=host, port=port, log_level=log_level, server_header=False)
    finally:
        database.close()
    return 0


def add_arguments(subparsers: Any) -> argparse.ArgumentParser:
    """Register ``serve`` on the command line's subparsers; ``args.run(args, out)`` runs it."""
    parser: argparse.ArgumentParser = subparsers.add_parser(
        "serve", help="serve the read-only dashboard over a runtime database",
        description="Serve a read-only web dashboard (entity states, entities, ledger, rejects, status)"
                    " over a runtime database.")
    parser.add_argument("--db", required=True, metavar="URL",
                        help="runtime database URL: sqlite:///path.db or postgresql://user@host/dbname")
    parser.add_argument("--host", default=DEFAULT_HOST,
                        help=f"address to listen on (default {DEFAULT_HOST}: this machine only)")
    parser.add_argument("--port", type=_port, default=DEFAULT_PORT, help=f"port (default {DEFAULT_PORT})")
    parser.set_defaults(run=run)
    return parser


def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"a port is a number from 0 to 65535, not {text!r}")
    return port


def run(args: argparse.Namespace, out: Any = None) -> int:
    return serve(args.db, args.host, args.port)


def main(argv: list[str] | None = None) -> int:
    """``python -m tavelin.dashboard``: the same command on its own."""
    parser = argparse.ArgumentParser(prog="tavelin")
    add_arguments(parser.add_subparsers(dest="command", required=True))
    args = parser.parse_args(argv)
    return int(args.run(args, sys.stdout))
