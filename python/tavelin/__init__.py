"""Event-driven entity tracking: the native core and its Python surface.

``tavelin.connect(url)`` opens the durable runtime around the core (see
docs/runtime.md); ``TavelinCore`` is the core itself.
"""

from tavelin._core import TavelinCore, __version__
from tavelin.runtime import IngestReport, InstallReport, Runtime, StorageError, TickReport, connect

__all__ = ["IngestReport", "InstallReport", "Runtime", "StorageError", "TavelinCore", "TickReport", "__version__",
           "connect"]
