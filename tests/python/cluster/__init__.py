"""Tests of the partitioned runtime (a package, so its conftest does not shadow tests/python/conftest.py)."""
