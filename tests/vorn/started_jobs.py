"""Durable functions the background-start and sleep tests run in child processes:

    started_jobs.py start JOURNAL N       starts `double(N)`, prints its flow id, and ends
                                          once the flow has (it waits for the file "N.go"
                                          in the directory VORN_TEST_GO_DIR names first)
    started_jobs.py crash JOURNAL N       starts `double(N)` and is SIGKILLed right after
                                          `start` returned, having printed the flow id
    started_jobs.py nap JOURNAL SECONDS   calls `nap(SECONDS)`, which sleeps durably
"""

import os
import signal
import sys
import time

import vorn


def _released(n):
    return os.path.exists(os.path.join(os.environ["VORN_TEST_GO_DIR"], f"{n}.go"))


@vorn.step("py:started.wait_for_go")
def wait_for_go(n):
    while not _released(n):
        time.sleep(0.01)
    return n


@vorn.durable("py:started.double")
def double(n):
    return 2 * wait_for_go(n)


@vorn.durable("py:started.nap")
def nap(seconds):
    vorn.sleep(seconds)
    return "rested"


def main(command, journal, value):
    vorn.configure(journal=journal)
    if command == "nap":
        print(nap(int(value)), flush=True)
        return
    ref = double.start(int(value))
    print(ref.flow_id, flush=True)
    if command == "crash":
        os.kill(os.getpid(), signal.SIGKILL)


if __name__ == "__main__":
    main(*sys.argv[1:])
