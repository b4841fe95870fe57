"""Event-driven entity tracking: the native core and its Python surface."""

from tavelin._core import TavelinCore, __version__

__all__ = ["TavelinCore", "__version__"]
