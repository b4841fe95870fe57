"""The shopflow example's definitions, tested with tavelin.testing: the life of
an order and of a customer, from raw webshop and warehouse events and from
typed events, including the time rules that cancel, lose and put to sleep."""

from __future__ import annotations

from pathlib import Path

import pytest

pytest.importorskip("tavelin._core")

from tavelin.testing import Scenario  # noqa: E402

DEFINITIONS = Path(__file__).resolve().parents[2] / "examples" / "shopflow" / "definitions"


@pytest.fixture(params=["shop_v1", "shop_v2", "shop_v3"])
def shop(request: pytest.FixtureRequest) -> Scenario:
    return Scenario.from_file(DEFINITIONS / f"{request.param}.json")


def place(shop: Scenario, order: str = "o-1", total: str = "59.90", at: str = "2024-05-02T10:00:00+02:00",
          email: str = "  Ann@Example.com ") -> None:
    shop.raw("webshop", {"type": "order.placed", "at": at, "email": email, "channel": "web",
                         "order": {"id": order, "total": total, "currency": "EUR"},
                         "lines": [{"sku": "SKU-1", "qty": 1}, {"sku": "SKU-2", "qty": 2}]})


def pay(shop: Scenario, order: str, amount: float, at: str, method: str = "card") -> None:
    shop.raw("webshop", {"type": "payment.captured", "at": at, "order_id": order, "amount": amount,
                         "payer_email": "ann@example.com", "method": method})


def test_an_order_paid_in_two_parts_ships_and_is_delivered(shop: Scenario) -> None:
    place(shop)
    pay(shop, "o-1", 30.0, "2024-05-02T09:00:00Z")
    shop.expect("order", "O-1", state="placed", properties={"amount": 59.9, "paid": 30.0, "balance": 29.9})
    pay(shop, "O-1", 29.9, "2024-05-02T09:30:00Z", method="paypal")
    shop.raw("warehouse", {"kind": "DISPATCHED", "ts": "2024-05-03T08:00:00Z", "ref": "o-1", "carrier": "dhl",
                           "tracking_no": "T-1"})
    shop.raw("warehouse", {"kind": "DELIVERED", "ts": "2024-05-05T08:00:00Z", "ref": "o-1", "tracking_no": "T-1"})
    shop.expect("order", "O-1", state="delivered",
                properties={"order_id": "O-1", "items": 2, "paid": 59.9, "carrier": "dhl", "tracking": "T-1"},
                fired=[])
    assert [step.state for step in shop.history("order", "O-1")] == ["placed", "placed", "paid", "shipped",
                                                                      "delivered"]
    shop.expect("customer", "ann@example.com", state="active", properties={"orders": 1})


def test_an_unpaid_order_is_cancelled_three_days_after_it_was_placed(shop: Scenario) -> None:
    place(shop, at="2024-05-02T10:00:00Z")
    pay(shop, "o-1", 10.0, "2024-05-02T11:00:00Z")
    shop.tick("2024-05-05T10:00:00Z")                  # exactly three days: not yet
    shop.expect("order", "O-1", state="placed", fired=[])
    shop.tick("2024-05-05T10:00:01Z")
    shop.expect("order", "O-1", state="cancelled", properties={"cancel_reason": "unpaid", "paid": 10.0},
                fired=["placed: state_duration 3d"])
    assert shop.fired("order", "O-1")[0].at == "2024-05-05T10:00:00+00:00"


def test_a_shipment_not_delivered_in_fourteen_days_is_lost_then_found(shop: Scenario) -> None:
    shop.event("order_placed", {"order_id": "o-7", "customer_email": "bo@example.com", "amount": 20.0,
                                "currency": "EUR", "items": 1}, at="2024-03-01T00:00:00Z")
    shop.event("order_paid", {"order_id": "o-7", "amount": 20.0, "customer_email": "bo@example.com",
                              "method": "card"}, at="2024-03-01T01:00:00Z")
    shop.event("shipment_dispatched", {"order_id": "o-7", "carrier": "ups", "tracking": "U-7", "status": "dispatched"},
               at="2024-03-02T00:00:00Z")
    # The time rule fires before the late delivery is applied: lost, then delivered.
    shop.event("shipment_delivered", {"order_id": "o-7", "tracking": "U-7", "status": "delivered"},
               at="2024-03-20T00:00:00Z")
    shop.expect("order", "O-7", state="delivered", fired=["shipped: state_duration 14d"])
    assert [step.state for step in shop.history("order", "O-7")][-2:] == ["lost", "delivered"]


def test_a_quiet_customer_goes_dormant_and_a_new_order_wakes_them(shop: Scenario) -> None:
    place(shop, at="2024-01-01T10:00:00Z")
    shop.tick("2024-03-15T00:00:00Z")
    quiet = shop.document["entities"]["customer"]["states"]["active"]["after"][0]["threshold"]   # 60d or 45d
    shop.expect("customer", "ann@example.com", state="dormant", fired=[f"active: inactivity {quiet}"])
    place(shop, order="o-2", at="2024-04-01T10:00:00Z", email="ANN@example.com")
    shop.expect("customer", "ann@example.com", state="active", properties={"orders": 2})


def test_a_cancelled_order_keeps_its_reason(shop: Scenario) -> None:
    place(shop)
    shop.raw("webshop", {"type": "order.cancelled", "at": "2024-05-02T12:00:00Z", "order_id": "o-1"})
    shop.expect("order", "O-1", state="cancelled", properties={"cancel_reason": "customer_request"})
    shop.tick("2024-06-01T00:00:00Z")
    shop.expect("order", "O-1", state="cancelled", fired=[])
