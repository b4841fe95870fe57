"""shopflow: a small order-tracking application built on the tavelin core.

Raw events come from a JSON Lines feed; ``tavelin.connect`` keeps everything
durable (ledger, rejected events, identities, entity states and their
history, definition versions) in SQLite or PostgreSQL around a ``TavelinCore``
that does the event work in memory.
Run ``python -m examples.shopflow --help`` from the repository root.
"""
