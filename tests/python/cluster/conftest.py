"""Fixtures of the cluster tests: one local Ray instance with real actor
processes per test module, and a fresh PostgreSQL database per test on the
throwaway server of ``pgserver``."""

from __future__ import annotations

import shutil
import tempfile
from collections.abc import Iterator

import pytest

ray = pytest.importorskip("ray", reason='the partitioned runtime needs Ray: pip install "tavelin[cluster]"')

from pgserver import pg_server, pg_url  # noqa: E402,F401  (fixtures; tests/python is on the path)


@pytest.fixture(scope="module")
def ray_instance() -> Iterator[None]:
    """A local Ray instance (two CPUs, a small object store) shared by a module's tests, and
    stopped after them, so that Ray's processes and threads do not outlive the cluster tests."""
    temp = tempfile.mkdtemp(prefix="tavelin-ray-test-")
    ray.init(num_cpus=2, include_dashboard=False, object_store_memory=200 * 1024 * 1024, _temp_dir=temp,
             configure_logging=False, log_to_driver=False)
    try:
        yield
    finally:
        ray.shutdown()
        shutil.rmtree(temp, ignore_errors=True)
