"""A throwaway PostgreSQL server for tests: Debian's ``postgresql`` binaries,
a data folder and a Unix socket in a temporary folder, no TCP port.

Use from a conftest::

    from pgserver import pg_server, pg_url  # noqa: F401  (fixtures)

``pg_server`` (session) starts one server and stops it at the end; ``pg_url``
gives each test a fresh, empty database and its URL. The server refuses to run
as root, so as root it runs as the ``postgres`` user. Without the binaries the
tests that need them are skipped with the reason.
"""

from __future__ import annotations

import itertools
import os
import shutil
import subprocess
import tempfile
from collections.abc import Iterator
from pathlib import Path

import pytest

PG_ROOT = Path("/usr/lib/postgresql")
_names = itertools.count(1)


def find_bin_dir() -> Path | None:
    """The newest installed server's bin folder, or None."""
    found = sorted((p / "bin" for p in PG_ROOT.glob("*") if (p / "bin" / "pg_ctl").exists()),
                   key=lambda p: int(p.parent.name) if p.parent.name.isdigit() else 0)
    return found[-1] if found else None


# Set when the suite runs against the sanitized module: the server's own
# programs must not inherit the preloaded sanitizer runtimes.
_TEST_ONLY_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PYTHONMALLOC")


def _server_environment() -> dict[str, str]:
    return {k: v for k, v in os.environ.items() if k not in _TEST_ONLY_VARIABLES}


class PgServer:
    """One server process with its data folder and socket folder under ``base``."""

    def __init__(self, bin_dir: Path, base: Path) -> None:
        self.bin_dir = bin_dir
        self.base = base
        self.data = base / "data"
        self.socket_dir = base / "socket"
        self.as_root = os.geteuid() == 0

    def _run(self, *args: str) -> subprocess.CompletedProcess[str]:
        command = list(args)
        if self.as_root:
            command = ["runuser", "-u", "postgres", "--", *command]
        done = subprocess.run(command, capture_output=True, text=True, timeout=120, cwd=self.base,
                              env=_server_environment())
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(args)} failed: {done.stdout}{done.stderr}")
        return done

    def start(self, *, durable: bool = False) -> None:
        """Create and start the cluster. Tests run without fsync; ``durable`` keeps the
        server's own settings (what benchmarks should measure)."""
        self.socket_dir.mkdir(parents=True)
        if self.as_root:
            shutil.chown(self.base, "postgres", "postgres")
            shutil.chown(self.socket_dir, "postgres", "postgres")
        self._run(str(self.bin_dir / "initdb"), "-D", str(self.data), "-A", "trust", "-U", "postgres",
                  "-E", "UTF8", "--no-sync")
        options = f"-c listen_addresses='' -k {self.socket_dir} -c max_connections=50"
        if not durable:
            options += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
        self._run(str(self.bin_dir / "pg_ctl"), "-D", str(self.data), "-o", options, "-l",
                  str(self.base / "server.log"), "-w", "-t", "60", "start")

    def stop(self) -> None:
        try:
            self._run(str(self.bin_dir / "pg_ctl"), "-D", str(self.data), "-m", "immediate", "-w", "stop")
        except RuntimeError:
            pass

    def url(self, database: str = "postgres") -> str:
        return f"postgresql:///{database}?host={self.socket_dir}&user=postgres"

    def create_database(self) -> str:
        """A new empty database; returns its name."""
        import psycopg

        name = f"t{os.getpid()}_{next(_names)}"
        with psycopg.connect(self.url(), autocommit=True) as conn:
            conn.execute(f'CREATE DATABASE "{name}"')
        return name

    def drop_database(self, name: str) -> None:
        import psycopg

        with psycopg.connect(self.url(), autocommit=True) as conn:
            conn.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


@pytest.fixture(scope="session")
def pg_server() -> Iterator[PgServer]:
    pytest.importorskip("psycopg", reason="psycopg 3 is not installed (scripts/setup.sh installs it)")
    bin_dir = find_bin_dir()
    if bin_dir is None:
        pytest.skip("PostgreSQL server binaries not found (scripts/setup.sh installs the postgresql package)")
    base = Path(tempfile.mkdtemp(prefix="tavelin-pg-"))
    os.chmod(base, 0o755)
    server = PgServer(bin_dir, base)
    try:
        server.start()
        yield server
    finally:
        server.stop()
        shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def pg_url(pg_server: PgServer) -> Iterator[str]:
    name = pg_server.create_database()
    try:
        yield pg_server.url(name)
    finally:
        pg_server.drop_database(name)
