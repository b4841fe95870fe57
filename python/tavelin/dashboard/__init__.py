"""A read-only web dashboard over a runtime database: ``tavelin serve --db URL``.

Pages show each entity type's states with counts on its state diagram, paged
lists of entities, ledger events and rejects, one entity's timeline, and the
database's status; every page has a JSON twin under ``/api/``.
"""

from tavelin.dashboard.command import add_arguments, serve

__all__ = ["add_arguments", "create_app", "serve"]


def create_app(database, *, clock=None):  # type: ignore[no-untyped-def]
    """The dashboard's ASGI app over a runtime database URL (see ``tavelin.dashboard.app.create_app``)."""
    from tavelin.dashboard.app import create_app as build

    return build(database, clock=clock)
