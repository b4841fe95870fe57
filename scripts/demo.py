"""A short session with the engine object: compile, normalize, interpret, tick."""

import json

from tavelin import TavelinCore, __version__

DEFINITIONS = {
    "entities": {
        "order": {
            "starts": "open",
            "identity": {"order_ref": {"normalize": "str::to_lowercase(value)"}},
            "properties": {"total": {"type": "number", "default": 0.0}},
            "states": {
                "open": {
                    "when": {
                        "placed": {"effects": ["create", {"set": {"property": "total", "from": "event.total"}}]},
                        "paid": {"guard": "event.amount >= entity.total", "effects": [{"transition": {"to": "paid"}}]},
                    },
                    "after": [{"type": "inactivity", "threshold": "7d", "effects": [{"transition": {"to": "abandoned"}}]}],
                },
                "paid": None,
                "abandoned": None,
            },
        }
    },
    "sources": {
        "shop": {
            "event_type": "kind",
            "timestamp": "at",
            "events": {
                "placed": {
                    "mappings": {"order_ref": {"from": "order.ref"}, "total": {"from": "order.total", "type": "number"}},
                    "hints": {"order": ["order_ref"]},
                },
                "paid": {
                    "mappings": {"order_ref": {"from": "order.ref"}, "amount": {"from": "amount", "type": "number"}},
                    "hints": {"order": ["order_ref"]},
                },
            },
        }
    },
}


def main() -> None:
    core = TavelinCore(2)
    print(f"tavelin {__version__}")
    core.compile("v1", DEFINITIONS)
    core.activate("v1")
    print("digests:", json.dumps(core.definition_hashes("v1"), indent=2))
    raw = [
        {"kind": "placed", "at": "2024-05-01T09:00:00+02:00", "order": {"ref": "A-1", "total": "30"}},
        {"kind": "placed", "at": "2024-05-01T10:00:00Z", "order": {"ref": "B-7", "total": 12.5}},
        {"kind": "paid", "at": "2024-05-02T08:00:00Z", "order": {"ref": "A-1"}, "amount": 30},
        {"kind": "refund", "at": "2024-05-02T08:00:00Z"},
    ]
    result = core.normalize("shop", raw)
    print(f"normalized {result['count']} events, {len(result['failures'])} failure(s):")
    for failure in result["failures"]:
        print("  -", failure["error"])
    mapping = []
    for index, row in enumerate(result["ledger_rows"]):
        ref = row["resolution_hints"]["order"]["order_ref"]
        mapping.append((index, f"order-{ref}", "order"))
    out = core.interpret(mapping)
    for snap in out["snapshots"]:
        print(f"  {snap['entity_id']}: {snap['state']} {snap['properties']}")
    print("entities in memory:", core.entity_count())
    for snap in core.tick("2024-05-20T00:00:00Z"):
        print(f"  tick: {snap['entity_id']} -> {snap['state']}")


if __name__ == "__main__":
    main()
