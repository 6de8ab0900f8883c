"""A durable fulfilment of three steps, run as its own process by the tests:

    recorded_worker.py JOURNAL ORDER LEDGER [kill]

Each step appends a line to LEDGER when its body runs (the ledger of effect runs). With
"kill" the process SIGKILLs itself after the last step, before the function returns.
Prints the function's result as JSON."""

import json
import os
import signal
import sys

import vorn

LEASE_MS = 300


def main() -> None:
    journal, order, ledger = sys.argv[1:4]
    kill = sys.argv[4:] == ["kill"]
    vorn.configure(journal=journal)

    @vorn.step("py:worker.part")
    def part(order: str, n: int) -> str:
        with open(ledger, "a") as f:
            f.write(f"{order}:{n}\n")
        return f"{order}-part-{n}"

    @vorn.durable("py:worker.fulfil", lease_ms=LEASE_MS)
    def fulfil(order: str) -> tuple:
        parts = [part(order, n) for n in range(3)]
        if kill:
            os.kill(os.getpid(), signal.SIGKILL)
        return (order, parts)

    print(json.dumps(fulfil(order)))


if __name__ == "__main__":
    main()
