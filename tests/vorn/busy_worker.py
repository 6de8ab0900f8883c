"""A durable function that holds its flow until told to go on, run as its own process by the
tests:

    busy_worker.py JOURNAL ORDER

Prints "entered" once inside `hold(ORDER)`, under a 60 s lease, then waits for a line on
stdin (the tests release it, or SIGKILL it meanwhile) and returns; prints the result as
JSON."""

import json
import sys

import vorn

ENTRYPOINT = "py:busy.hold"
LEASE_MS = 60_000


def main() -> None:
    journal, order = sys.argv[1:3]
    vorn.configure(journal=journal)

    @vorn.durable(ENTRYPOINT, lease_ms=LEASE_MS)
    def hold(order: str) -> dict:
        print("entered", flush=True)
        sys.stdin.readline()
        return {"by": "child", "order": order}

    print(json.dumps(hold(order)), flush=True)


if __name__ == "__main__":
    main()
