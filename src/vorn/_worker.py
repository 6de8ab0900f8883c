"""`python -m vorn worker MODULE [MODULE ...]`: a process that runs queued flows and
recovers pending ones.

It imports the modules (which registers their durable functions), uses the journal of
`--journal` (a path, "file:PATH" or "postgres://...", else `vorn.core()`'s: the one a
module configured, or .vorn/journal.db), and every `--interval` seconds (and once at
start) resumes the pending flows of those durable functions' entry points, as
`vorn.recover` does: synchronous ones on `--concurrency` threads, `async def` ones on an
event loop of its own, `--concurrency` at a time. Flows queued with `fn.enqueue` are not
recovered that way: the worker claims them from the journal's queue as its slots free,
oldest first, within each durable function's `concurrency` and `rate` across every
process sharing the journal, claiming again at once while it finds work and every
`--poll` seconds (default 0.5) otherwise; a queued flow whose worker died is claimed again
once its lease has expired. In a flow it runs, a `vorn.sleep` longer than the flow's lease
gives the lease (and the thread) back until the wake-up, when the flow is claimed again.
A flow still in its hands from an
earlier pass is not taken again, so one slow flow holds up no other. Each flow it looks at
is logged on stderr, one line: flow id, entry point, outcome, seconds taken and the reason
of a failure or skip. Flows it cannot run (not recorded arguments, arguments that no longer
fit) are logged once.

SIGTERM or Ctrl-C stops it: it takes no new flow, and the flows in flight get `--grace`
seconds (default 10) to end. Then `async def` ones still running are cancelled and
synchronous ones abandoned with the process; either way the flow stays running in the
journal (a step in flight stays recorded as running and runs again, with its recorded
idempotency key, wherever the flow is resumed next), for another worker to take once its
lease has expired. A second signal skips the rest of the grace period. The exit status is
0 on such a stop (and after `--once`), 1 when the journal cannot be opened or `--once`
could not list the pending flows, 2 when a module cannot be imported or has no durable
function, or the options are wrong.

Any number of workers may share one journal (PostgreSQL across hosts, an SQLite file on one
host): a flow's lease lets one of them run it, and the others record it as taken. Each pass
takes its pending flows in an order of its own, so that workers started together spread
over the flows instead of all reaching for the oldest one.
"""

from __future__ import annotations

import argparse
import importlib
import logging
import os
import signal
import sys
import threading
import time
from types import FrameType
from typing import Optional, Sequence

from . import _config
from ._durable import registry
from ._queues import Drainer
from ._recovery import COMPLETED_ELSEWHERE, SLEEPING, STOPPED, TAKEN, Recovered, Runner

logger = logging.getLogger("vorn.worker")


def _options(argv: Sequence[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m vorn worker",
        description="Recovers the pending flows of the durable functions of MODULEs, at "
                    "start and then every interval, until SIGTERM or Ctrl-C.")
    parser.add_argument("modules", nargs="+", metavar="MODULE",
                        help="a module to import (dotted name, importable from here)")
    parser.add_argument("--journal", metavar="LOCATION",
                        help="the journal: a path, file:PATH or postgres://... (default: the "
                             "default handle's, .vorn/journal.db unless a module configured one)")
    parser.add_argument("--concurrency", type=int, default=8, metavar="N",
                        help="synchronous flows run at once on threads, and async ones on the "
                             "event loop (default 8)")
    parser.add_argument("--interval", type=float, default=5.0, metavar="SECONDS",
                        help="seconds between looks for pending flows (default 5)")
    parser.add_argument("--poll", type=float, default=0.5, metavar="SECONDS",
                        help="seconds between looks at the queue while it finds no work "
                             "(default 0.5)")
    parser.add_argument("--grace", type=float, default=10.0, metavar="SECONDS",
                        help="seconds flows in flight get to end after SIGTERM or Ctrl-C "
                             "(default 10)")
    parser.add_argument("--once", action="store_true",
                        help="one look only: recover what is pending, wait for it, exit")
    parser.add_argument("--log-level", default="INFO", metavar="LEVEL",
                        choices=["DEBUG", "INFO", "WARNING", "ERROR"],
                        help="DEBUG, INFO (default: a line per flow), WARNING or ERROR")
    options = parser.parse_args(list(argv))
    if options.concurrency < 1:
        parser.error("--concurrency must be at least 1")
    if options.interval <= 0 or options.grace < 0:
        parser.error("--interval must be above 0 and --grace at least 0")
    if options.poll <= 0:
        parser.error("--poll must be above 0")
    return options


class _Log:
    """One line per flow; flows that cannot be run are reported once, not every pass."""

    def __init__(self) -> None:
        self._reported: set[str] = set()
        self._lock = threading.Lock()

    def __call__(self, recovered: Recovered) -> None:
        line = f"flow {recovered.flow_id} ({recovered.entrypoint}) {recovered.outcome}"
        passing = (TAKEN, COMPLETED_ELSEWHERE, STOPPED, SLEEPING)
        if recovered.outcome != "skipped" or recovered.reason in passing:
            line += f" in {recovered.seconds:.3f}s"
        if recovered.reason:
            line += f": {recovered.reason}"
        if recovered.outcome == "completed" or recovered.reason in passing:
            logger.info("%s", line)
        elif recovered.outcome == "failed":
            logger.warning("%s", line)
        else:
            with self._lock:
                if recovered.flow_id in self._reported:
                    return
                self._reported.add(recovered.flow_id)
            logger.warning("%s (not retried by this worker)", line)


class _Signals:
    """SIGTERM and SIGINT: the first asks for a stop, the next one for haste."""

    def __init__(self) -> None:
        self.stop = threading.Event()
        self.hurry = threading.Event()

    def install(self) -> None:
        for signum in (signal.SIGTERM, signal.SIGINT):
            signal.signal(signum, self._handle)

    def _handle(self, signum: int, frame: Optional[FrameType]) -> None:
        if self.stop.is_set():
            self.hurry.set()
        self.stop.set()


def main(argv: Sequence[str]) -> int:
    options = _options(argv)
    # The worker's own lines at the level asked for; other loggers (the core's spans, the
    # package's) from WARNING up, unless DEBUG asks for everything.
    level: int = logging.getLevelName(options.log_level)
    logging.basicConfig(stream=sys.stderr,
                        level=level if level == logging.DEBUG else max(level, logging.WARNING),
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    logger.setLevel(options.log_level)
    if os.getcwd() not in sys.path and "" not in sys.path:
        sys.path.insert(0, os.getcwd())
    for name in options.modules:
        try:
            importlib.import_module(name)
        except Exception:
            logger.exception("cannot import %s", name)
            return 2
    try:
        handle = (_config.configure(journal=options.journal) if options.journal is not None
                  else _config.core())
    except Exception as exc:
        logger.error("cannot open the journal: %s", exc)
        return 1
    entrypoints = registry.entrypoints()
    if not entrypoints:
        logger.error("the modules %s have no durable function", ", ".join(options.modules))
        return 2
    signals = _Signals()
    signals.install()
    logger.info("worker pid %d recovering %s every %g s (concurrency %d)", os.getpid(),
                ", ".join(entrypoints), options.interval, options.concurrency)
    runner = Runner(options.concurrency, release_sleeps=True)
    log = _Log()
    drainer = Drainer(handle, runner, entrypoints, options.poll, log)
    if not options.once:
        drainer.start()
    listed = True
    while not signals.stop.is_set():
        try:
            runner.start_pass(handle, entrypoints=entrypoints, on_done=log, shuffle=True)
            listed = True
        except Exception:
            listed = False
            logger.exception("listing the pending flows failed%s",
                             "" if options.once else f"; trying again in {options.interval:g} s")
        if options.once:
            _drain_once(drainer, runner, signals)
            break
        signals.stop.wait(options.interval)
    drainer.stop()
    status = _stop(runner, options.grace, signals)
    return status if listed or not options.once else 1


def _drain_once(drainer: Drainer, runner: Runner, signals: _Signals) -> None:
    """`--once`: the queue claimed until it holds nothing ready, and every flow waited for."""
    while not signals.stop.is_set():
        try:
            found = drainer.drain_once()
        except Exception:
            logger.exception("claiming queued flows failed")
            found = False
        if not found and not runner.busy():
            return
        if not found or runner.free_slots() == 0:
            runner.wait(0.2)


def _stop(runner: Runner, grace: float, signals: _Signals) -> int:
    runner.stop()
    if runner.busy():
        logger.info("stopping: flows in flight get %g s to end", grace)
        deadline = time.monotonic() + grace
        while runner.busy() and not signals.hurry.is_set() and time.monotonic() < deadline:
            runner.wait(min(0.2, max(0.0, deadline - time.monotonic())))
    if runner.busy():
        runner.cancel_async()  # each left running in the journal
    if runner.busy():
        logger.warning("stopping: synchronous flows still in flight are left running in the "
                       "journal, for the next worker once their lease has expired")
        logging.shutdown()
        sys.stdout.flush()
        os._exit(0)  # their threads cannot be stopped; the process ends under them
    runner.close()
    logger.info("stopped")
    return 0
