"""A durable fulfilment of three steps, run as its own process by the tests:

    recorded_worker.py JOURNAL ORDER LEDGER [MODE [MAX_ATTEMPTS]]

Each step appends a line to LEDGER when its body runs (the ledger of effect runs). MODE
"kill": the process SIGKILLs itself after the last step, before the function returns;
"killmid": inside the second step, after its ledger line; "run" (the default): neither.
Prints the function's result as JSON."""

import json
import os
import signal
import sys

import vorn

LEASE_MS = 300


def main() -> None:
    journal, order, ledger = sys.argv[1:4]
    mode = sys.argv[4] if len(sys.argv) > 4 else "run"
    max_attempts = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    vorn.configure(journal=journal)

    @vorn.step("py:worker.part")
    def part(order: str, n: int) -> str:
        with open(ledger, "a") as f:
            f.write(f"{order}:{n}\n")
        if mode == "killmid" and n == 1:
            os.kill(os.getpid(), signal.SIGKILL)
        return f"{order}-part-{n}"

    @vorn.durable("py:worker.fulfil", lease_ms=LEASE_MS, max_attempts=max_attempts)
    def fulfil(order: str) -> tuple:
        parts = [part(order, n) for n in range(3)]
        if mode == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        return (order, parts)

    print(json.dumps(fulfil(order)))


if __name__ == "__main__":
    main()
