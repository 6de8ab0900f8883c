"""A durable checkout: each HTTP request is a journaled step. Killed half-way and run
again, it resumes where it stopped; the charge is re-sent with its first Idempotency-Key;
run once more after it completed, it replays and sends nothing.

    python examples/durable_checkout.py BASE_URL ORDER_ID
"""

import sys

import httpx

import vorn


@vorn.durable(lease_ms=2000)  # a crashed run can be resumed 2 s after it stopped
def checkout(base: str, order_id: str) -> str:
    with httpx.Client(transport=vorn.httpx.Transport(), base_url=base) as shop:
        shop.post(f"/orders/{order_id}/reserve").raise_for_status()
        charge = shop.post("/charge", json={"order": order_id, "cents": 4200})
        charge.raise_for_status()  # POST: sent with an Idempotency-Key, never retried blind
        shop.post(f"/orders/{order_id}/ship").raise_for_status()
    placed_at = vorn.time()  # journaled: the same value on every replay
    return f"order {order_id}: {charge.json()['charge']} at {placed_at:.3f}"


if __name__ == "__main__":
    base_url, order = sys.argv[1], sys.argv[2]
    host = httpx.URL(base_url).host
    vorn.configure({"target": {host: {"retry": {"attempts": 3, "schedule": "exp(200ms, x2)"}}}})
    print(checkout(base_url, order))
