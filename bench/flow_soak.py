"""Random-kill soak for durable flows: workers are SIGKILLed at random moments and resumed
until their flow completes, and every real execution of every step is accounted for.

Run (both backends need a PostgreSQL server, e.g. under scripts/with-postgres):

    PYTHONPATH=build scripts/with-postgres .venv/bin/python bench/flow_soak.py \\
        --backend both --kills 300 --seed 1

Options: --backend sqlite|postgres|both, --kills K (kill budget per backend), --steps N
(steps per flow), --seed S, --lease-ms L, --workdir DIR (kept; by default a temporary
directory, removed after a clean run), --postgres LOCATION (default $VORN_TEST_POSTGRES;
the soak creates and drops its own database on that server), --restarts R (PostgreSQL
server restarts during the kills, run with the shell command in
$VORN_TEST_POSTGRES_RESTART, which scripts/with-postgres sets; none without it),
--gathered N, --gathered-steps S, --gathered-lease-ms L, --gathered-restarts R (below).

What runs. A worker process opens the journal, enters one flow (lease L ms; while the
entry is refused with "VORN-E030" because a dead predecessor's lease has not run out yet,
it tries again), runs the flow's N steps through `execute` and closes it with
exit_flow("completed"). Each step asks `recorded_idempotency_key` for the key of a crashed
predecessor and otherwise mints one. Its effect appends a "start" line to a side file,
sleeps a few random milliseconds, appends an "end" line and returns a payload naming the
run ("w{worker}.{n}", unique per execution). Lines are written with one O_APPEND write
each and fsynced, so every execution is on disk even when the worker dies right after.

The driver starts a worker, sends it SIGKILL after a delay drawn uniformly from the
worker's expected run time (the median of three uninterrupted calibration flows, plus one
lease for a resuming worker, which first waits for the lease to expire), so kills land
during start-up and entry, effects, journal writes and exit alike. It waits
for the worker to die and, on PostgreSQL, for the server sessions of that worker to end
(a statement sent just before the kill may still commit; the worker's connections carry
an application_name the driver watches in pg_stat_activity). Then it reads the flow's
steps from the journal (the "snapshot" of that worker) and starts the next worker on the
same flow, until one completes it or entry reports the flow dead ("VORN-E032": every
entry counts towards the attempt cap of 3, so a flow whose third entry is killed is marked
dead by the fourth). Then the next flow starts, until the kill budget is spent; the flow
in progress is then finished by workers that are not killed.

Server restarts (PostgreSQL, --restarts R). While workers are being killed, R of them,
spread over the kill budget at random, also see the server restarted at a random moment
of their expected run time and before their kill (a worker may well complete its flow
first): every statement fails while it is down, in the worker and in the
driver's own journal handle alike. A worker whose opening of the journal or entry meets
the server down ("VORN-E040") tries again, as a supervisor would; a worker that fails otherwise counts as a
worker error and the next one resumes the flow. The same checks apply: no double
execution, and every flow that completed is fully recorded and replays.

How an execution is judged. A run is one "start" line. The terminal record of run r was
written when the snapshot taken after r's worker ended shows r's step with a terminal
status and a payload naming r (the payload is the run's own token, so a row rewritten by
another run cannot be mistaken for it; the effects never fail, but an "error" row, which
carries no payload, would count as written). For each step, ordered by start time, every run
after the first is
  - a re-execution (allowed) when every earlier run of the step was in another worker,
    that worker was killed (or its exit_flow was refused because steps it ran were left
    unrecorded, or it stopped at a step the journal could not record), its terminal
    record had not been written, and the two runs do not overlap in time;
  - a double execution (forbidden) otherwise: an earlier run's terminal record had been
    written, or an earlier run was in a worker that was not killed (it exited on its own,
    so it had finished with the step), or in the same worker, or the runs overlap (a run
    lasts from its start line to its end line, or to its worker's death when it has none).
A re-execution must carry the idempotency key of the step's first run; a changed key is
counted as a key change.

Journal checks at the end: SQLite's PRAGMA integrity_check; every flow the soak ran is
completed or dead; every completed flow holds the attempt marker and exactly N effect
steps, in sequence order, each "ok" with an end time and a payload that decodes
(steps_for_flow gives it, not None) and equals what the step's last run returned; in any
flow an "ok" row names the step's last run; and a new process that replays every
completed flow gets every step replayed with that payload and executes nothing.

Gathered flows (PostgreSQL, --gathered N). After the kills, one worker process runs N
async durable flows (`vorn.durable`, S steps of `vorn.step` each, lease L ms, default
1000) gathered on the default handle, calling each again, as a supervisor would, until it
completes or dies at the attempt cap, while the driver restarts the server R times
(default 2) in its first seconds. No other process uses the journal, so a lease lost is
lost to the process's own load: every step, entry or completion refused with "VORN-E030"
and every renewal that found the lease gone is counted, and any fails the soak. So do a
flow the worker had to give up on, a completed flow whose steps are not all recorded ok
with their last run's payload, and a replay that runs a step or returns another result.

Files, per backend in the work directory: side.log (the executions), workers.json (each
worker: pid, killed or exit status, result, times, journal snapshot), w{N}.out / w{N}.err
(non-empty outputs of worker N), gathered.out / gathered.err (the gathered run's) and, for
SQLite, journal.db.

Exit status 0 when clean; 1 on any double execution, key change, damaged journal, flow
that could not be finished, or lease lost by the gathered run; 2 on bad usage; 77 when a
PostgreSQL backend is asked for and no server is named (ctest reports that as skipped).
"""

import argparse
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

ENTRYPOINT = "py:soak.flow:main"
ARGS_HASH = "soak"
TARGET = "soak"
SKIPPED = 77

# Exit codes of a worker.
COMPLETED, DEAD, ENTER_FAILED, STEP_FAILED, EXIT_FAILED = 0, 3, 4, 5, 6


def step_name(i):
    return f"s{i:03d}"


def step_key(name):
    return f"{TARGET}#{name}"


def step_request(name):
    return {"v": 1, "target": TARGET, "op": f"POST /{name}", "idempotent": True,
            "args_hash": name}


def flow_id(flow):
    return f"{ENTRYPOINT}#{ARGS_HASH}#{flow}"


def open_core(location):
    import vorn_core
    if location.startswith("postgres://"):
        core = vorn_core.VornCore()
        core.configure({"journal": location})
        return core
    return vorn_core.VornCore(journal_path=location)


class SideFile:
    """One JSON line per event, each a single O_APPEND write followed by fsync."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def write(self, record):
        os.write(self.fd, (json.dumps(record, sort_keys=True) + "\n").encode())
        os.fsync(self.fd)


# ---------------------------------------------------------------------------------------
# Worker and replayer processes

def worker_main(argv):
    p = argparse.ArgumentParser(prog="flow_soak.py worker")
    p.add_argument("--journal", required=True)
    p.add_argument("--flow", required=True)
    p.add_argument("--steps", type=int, required=True)
    p.add_argument("--side", required=True)
    p.add_argument("--lease-ms", type=int, required=True)
    p.add_argument("--index", type=int, required=True)
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--sleep-ms", type=float, required=True)
    p.add_argument("--enter-timeout", type=float, default=60.0)
    a = p.parse_args(argv)

    from vorn_core import VornCoreError

    def report(record, code):
        print(json.dumps(record), flush=True)
        sys.exit(code)

    rng = random.Random(a.seed * 1_000_003 + a.index)
    side = SideFile(a.side)
    pid = os.getpid()
    base = {"flow": a.flow, "worker": a.index, "pid": pid}
    core = None

    refusals = 0
    journal_down = 0
    deadline = time.monotonic() + a.enter_timeout
    while True:
        try:
            if core is None:
                core = open_core(a.journal)
            info = core.enter_flow(ENTRYPOINT, ARGS_HASH, explicit_key=a.flow,
                                   lease_ms=a.lease_ms)
            break
        except VornCoreError as e:
            # E030: a dead predecessor's lease has not run out; E040: the journal cannot
            # be opened or read (a server restarting).
            if e.code in ("VORN-E030", "VORN-E040") and time.monotonic() < deadline:
                if e.code == "VORN-E030":
                    refusals += 1
                else:
                    journal_down += 1
                time.sleep(0.005 + 0.01 * rng.random())
                continue
            report({"result": "dead" if e.code == "VORN-E032" else "enter_failed",
                    "code": e.code, "message": e.message, "refusals": refusals,
                    "journal_down": journal_down},
                   DEAD if e.code == "VORN-E032" else ENTER_FAILED)
    side.write({**base, "ev": "entered", "status": info["status"], "replay": info["replay"],
                "t": time.monotonic_ns()})

    runs = 0
    live = replayed = 0
    for i in range(1, a.steps + 1):
        name = step_name(i)
        key = (core.recorded_idempotency_key(step_key(name))
               or f"{a.flow}/{name}/w{a.index}")

        def effect(attempt, i=i, name=name, key=key):
            nonlocal runs
            runs += 1
            run = {**base, "step": name, "seq": i, "attempt": attempt, "key": key,
                   "run": f"w{a.index}.{runs}"}
            side.write({**run, "ev": "start", "t": time.monotonic_ns()})
            time.sleep(rng.uniform(0, a.sleep_ms) / 1000)
            payload = {"key": key, "run": run["run"], "step": name}
            side.write({**run, "ev": "end", "payload": payload, "t": time.monotonic_ns()})
            return {"status": "ok", "payload": payload}

        out = core.execute(step_request(name), effect, idempotency_key=key)
        if out["result"] != "ok":
            report({"result": "step_failed", "step": name, "outcome": out,
                    "refusals": refusals, "journal_down": journal_down}, STEP_FAILED)
        if out["replayed"]:
            replayed += 1
        else:
            live += 1
    try:
        core.exit_flow("completed")
    except VornCoreError as e:
        report({"result": "exit_failed", "code": e.code, "message": e.message,
                "refusals": refusals, "journal_down": journal_down}, EXIT_FAILED)
    side.write({**base, "ev": "exited", "t": time.monotonic_ns()})
    report({"result": "completed", "live": live, "replayed": replayed, "refusals": refusals,
            "journal_down": journal_down}, COMPLETED)


def replay_main(argv):
    """Replays completed flows in a fresh process; reports what it saw, executes nothing."""
    p = argparse.ArgumentParser(prog="flow_soak.py replay")
    p.add_argument("--journal", required=True)
    p.add_argument("--flows", required=True, help="comma-separated flow keys")
    p.add_argument("--steps", type=int, required=True)
    a = p.parse_args(argv)

    core = open_core(a.journal)
    calls = []
    seen = {}
    for flow in a.flows.split(","):
        info = core.enter_flow(ENTRYPOINT, ARGS_HASH, explicit_key=flow)
        outcomes = []
        for i in range(1, a.steps + 1):
            name = step_name(i)
            out = core.execute(step_request(name),
                               lambda attempt, f=flow, n=name: calls.append([f, n]) or
                               {"status": "ok", "payload": None})
            outcomes.append({"replayed": out["replayed"], "result": out["result"],
                             "payload": out.get("payload")})
        core.exit_flow("completed")
        seen[flow] = {"info": info, "outcomes": outcomes}
    print(json.dumps({"calls": calls, "flows": seen}), flush=True)


GATHERED_EP = "py:soak.gathered:flow"

# What the journal's lease machinery logs when this process's own flow is refused or its
# renewal finds the lease gone. No other process uses the journal in the gathered run, so
# any of these is a lease the process lost to itself.
LEASE_LOST_LOGS = ("lease heartbeat: lease lost to another holder",
                   "lease lost before live step; refusing to double-execute (VORN-E030)")


def gathered_main(argv):
    """Runs many async durable flows gathered on one handle (the default one, on the
    journal given), each retried as a supervisor would until it completes, dies at the
    attempt cap or the deadline passes; then replays every completed flow. Prints one JSON
    record of what happened."""
    p = argparse.ArgumentParser(prog="flow_soak.py gathered")
    p.add_argument("--journal", required=True)
    p.add_argument("--flows", type=int, required=True)
    p.add_argument("--steps", type=int, required=True)
    p.add_argument("--lease-ms", type=int, required=True)
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--deadline", type=float, default=300.0)
    a = p.parse_args(argv)

    import asyncio
    import collections
    import logging

    import vorn
    import vorn_core

    logs = collections.Counter()

    class Count(logging.Handler):
        def emit(self, record):
            logs[record.getMessage()] += 1

    flow_logger = logging.getLogger("vornex_core.flow")
    flow_logger.addHandler(Count())
    flow_logger.setLevel(logging.WARNING)
    flow_logger.propagate = False
    logging.getLogger("vorn").setLevel(logging.ERROR)  # the step's target has no policy

    rng = random.Random(a.seed)
    core = vorn.configure(journal=a.journal)
    runs = collections.defaultdict(list)  # (flow, step) -> the tokens of its runs
    replaying = []

    @vorn.step
    async def work(flow, step):
        if replaying:
            replaying.append((flow, step))  # a replayed flow runs no step
        token = f"g{flow}.s{step}.r{len(runs[(flow, step)]) + 1}"
        runs[(flow, step)].append(token)
        await asyncio.sleep(rng.uniform(0, 0.002))
        return {"flow": flow, "step": step, "run": token}

    @vorn.durable(entrypoint=GATHERED_EP, lease_ms=a.lease_ms)
    async def gathered_flow(flow):
        return [await work(flow, step) for step in range(a.steps)]

    errors = collections.Counter()
    lost = collections.Counter()
    deadline = time.monotonic() + a.deadline

    async def drive(flow):
        while True:
            try:
                return "completed", await gathered_flow(flow)
            except (vorn.CallError, vorn_core.VornCoreError) as e:
                code, message = e.code, str(e)
            if code == "VORN-E030":
                lost["a step refused" if "lost its lease" in message else
                     "the entry refused" if "leased by another holder" in message else
                     "the completion refused" if "taken over" in message else message] += 1
            errors[code] += 1
            if code == "VORN-E032":
                return "dead", None
            if time.monotonic() > deadline:
                return "abandoned", None
            # The journal was down (a server restart): the call is made again, as a
            # supervisor would, and resumes the flow.
            await asyncio.sleep(0.05 + rng.uniform(0, 0.1))

    async def main():
        started = time.monotonic()
        fates = await asyncio.gather(*(drive(flow) for flow in range(a.flows)))
        took = time.monotonic() - started
        replaying.append(None)
        replayed = {}
        for flow, (fate, result) in enumerate(fates):
            if fate == "completed":
                replayed[flow] = await gathered_flow(flow)
        return fates, replayed, took

    fates, replayed, took = asyncio.run(main())
    problems = []
    if replaying[1:]:
        problems.append(f"replays ran steps: {replaying[1:11]}")
    for flow, (fate, result) in enumerate(fates):
        if fate == "completed" and replayed[flow] != result:
            problems.append(f"flow {flow} replayed {replayed[flow]} after returning {result}")
    # Every completed flow holds its steps, each recorded ok with its step's last run.
    for row in core.flows_by_entrypoint(GATHERED_EP):
        if row["status"] != "completed":
            continue
        steps = [s for s in core.steps_for_flow(row["flow_id"]) if s["kind"] == "effect"]
        payloads = [s["payload"] for s in steps]
        if len(steps) != a.steps or any(s["status"] != "ok" for s in steps) or any(
                not isinstance(p, dict) or p.get("run") != runs[(p["flow"], p["step"])][-1]
                for p in payloads):
            problems.append(f"flow {row['flow_id']}: steps {steps}")
    fate_counts = collections.Counter(fate for fate, _ in fates)
    print(json.dumps({
        "flows": a.flows, "fates": dict(fate_counts), "errors": dict(errors),
        "lease_refusals": dict(lost),
        "lease_logs": {m: logs[m] for m in LEASE_LOST_LOGS if logs[m]},
        "renewal_failures": logs["lease heartbeat renewal failed"],
        "runs": sum(len(r) for r in runs.values()), "steps": a.flows * a.steps,
        "time": took, "problems": problems[:20]}), flush=True)


# ---------------------------------------------------------------------------------------
# Driver

def with_database(location, database):
    base, sep, query = location.partition("?")
    return base[:base.rfind("/") + 1] + database + sep + query


def with_application_name(location, name):
    return location + ("&" if "?" in location else "?") + f"application_name={name}"


class Soak:
    """Runs the soak on one backend and checks what it left behind."""

    def __init__(self, backend, args, workdir, postgres):
        self.backend = backend
        self.args = args
        self.dir = os.path.join(workdir, backend)
        os.makedirs(self.dir)
        self.side = os.path.join(self.dir, "side.log")
        self.rng = random.Random(f"{args.seed}/{backend}")
        self.admin = None
        self.database = None
        self.postgres = postgres
        if backend == "sqlite":
            self.location = os.path.join(self.dir, "journal.db")
        else:
            self.database = f"vorn_soak_{os.getpid()}"
            self.admin_exec(f"DROP DATABASE IF EXISTS {self.database} WITH (FORCE)")
            self.admin_exec(f"CREATE DATABASE {self.database}")
            self.location = with_database(postgres, self.database)
        self.restart_command = os.environ.get("VORN_TEST_POSTGRES_RESTART")
        self.restarts_wanted = args.restarts if backend == "postgres" else 0
        if self.restarts_wanted and not self.restart_command:
            print("flow_soak: VORN_TEST_POSTGRES_RESTART is not set; no server restarts",
                  file=sys.stderr)
            self.restarts_wanted = 0
        self.restarts = 0
        self.restart_failures = []
        self.gathered = None  # the gathered run's record, when it ran
        self.workers = []  # one dict per worker started, by index
        self.flows = []  # (flow key, "completed" | "dead" | "abandoned")
        self.kills = 0
        self.resumes = 0
        self.problems = []  # journal damage and unfinished flows
        self.doubles = []
        self.key_changes = []
        self.reexecutions = 0
        self.runs = 0

    def admin_exec(self, sql, params=None):
        """One statement on the driver's own server connection (autocommit), connecting
        again after a server restart; the first row, if any."""
        import psycopg2
        for attempt in (1, 2, 3):
            try:
                if self.admin is None or self.admin.closed:
                    self.admin = psycopg2.connect(self.postgres)
                    self.admin.autocommit = True
                with self.admin.cursor() as cur:
                    cur.execute(sql, params)
                    return cur.fetchone() if cur.description else None
            except (psycopg2.OperationalError, psycopg2.InterfaceError):
                if self.admin is not None:
                    self.admin.close()
                self.admin = None
                if attempt == 3:
                    raise
                time.sleep(0.5)

    def restart_due(self):
        """Whether the next killed worker also sees a server restart: the restarts still
        wanted, spread at random over the kills still to come."""
        left = self.restarts_wanted - self.restarts
        kills_left = self.args.kills - self.kills
        return left > 0 and self.rng.random() < left / max(kills_left, 1)

    def restart_server(self, after):
        time.sleep(after)
        proc = subprocess.run(self.restart_command, shell=True, capture_output=True, text=True)
        if proc.returncode != 0:
            self.restart_failures.append(proc.stderr.strip()[-500:])

    # -- running workers ----------------------------------------------------------------

    def worker_location(self, index):
        if self.backend == "sqlite":
            return self.location
        return with_application_name(self.location, self.app_name(index))

    def app_name(self, index):
        return f"vorn-soak-{os.getpid()}-w{index}"

    def run_worker(self, flow, window):
        """Starts a worker on `flow`, kills it after a random part of `window` seconds (or
        lets it finish when `window` is None) and returns its record."""
        index = len(self.workers)
        out_path = os.path.join(self.dir, f"w{index}.out")
        err_path = os.path.join(self.dir, f"w{index}.err")
        cmd = [sys.executable, os.path.abspath(__file__), "worker",
               "--journal", self.worker_location(index), "--flow", flow,
               "--steps", str(self.args.steps), "--side", self.side,
               "--lease-ms", str(self.args.lease_ms), "--index", str(index),
               "--seed", str(self.args.seed), "--sleep-ms", str(self.args.sleep_ms)]
        env = dict(os.environ, VORN_EVENTS="0")
        delay = None if window is None else self.rng.uniform(0, window)
        restart = None
        if delay is not None and self.restart_due():
            self.restarts += 1
            # Within the worker's expected run, so that it often lands between steps of a
            # worker that then goes on to complete the flow.
            restart = threading.Thread(target=self.restart_server,
                                       args=(self.rng.uniform(0, min(delay, self.fresh_time)),))
        with open(out_path, "w") as out, open(err_path, "w") as err:
            started = time.monotonic()
            proc = subprocess.Popen(cmd, stdout=out, stderr=err, env=env, cwd=self.dir)
            if restart is not None:
                restart.start()
            try:
                proc.wait(timeout=delay if delay is not None else 600)
            except subprocess.TimeoutExpired:
                proc.send_signal(signal.SIGKILL)
                proc.wait()
        ended = time.monotonic()
        if restart is not None:
            restart.join()
        killed = proc.returncode == -signal.SIGKILL
        if killed and delay is None:
            raise SystemExit(f"worker {index} did not finish within 600 s")
        if self.backend == "postgres":
            self.wait_for_sessions_to_end(index)
        with open(out_path) as f:
            text = f.read().strip()  # the worker's last line is its result
        try:
            result = json.loads(text.splitlines()[-1]) if text else None
        except json.JSONDecodeError:
            result = {"result": "unreadable", "stdout": text}
        record = {"index": index, "flow": flow, "pid": proc.pid, "killed": killed,
                  "code": proc.returncode, "result": result, "started": started,
                  "ended": ended, "snapshot": self.snapshot(flow)}
        self.workers.append(record)
        if killed:
            self.kills += 1
        for name in (out_path, err_path):
            if os.path.getsize(name) == 0:
                os.remove(name)
        return record

    def wait_for_sessions_to_end(self, index):
        """A statement a killed worker sent may still commit on the server; its sessions
        end once the server has finished them and seen the closed connection."""
        deadline = time.monotonic() + 30
        while True:
            (count,) = self.admin_exec(
                "SELECT count(*) FROM pg_stat_activity WHERE application_name = %s",
                (self.app_name(index),))
            if count == 0:
                return
            if time.monotonic() > deadline:
                self.problems.append(f"server sessions of worker {index} did not end")
                return
            time.sleep(0.002)

    def snapshot(self, flow):
        """step key -> (status, run named by the payload), read from the journal."""
        rows = {}
        for step in self.read_journal(lambda: self.checker.steps_for_flow(flow_id(flow))):
            payload = step["payload"]
            run = payload.get("run") if isinstance(payload, dict) else None
            rows[step["step_key"]] = (step["status"], run)
        return rows

    def read_journal(self, read):
        """A read of the driver's handle; right after a server restart a connection of the
        handle may still fail once, so it is tried again a few times."""
        from vorn_core import VornCoreError
        for attempt in range(20):
            try:
                return read()
            except VornCoreError as e:
                if e.code != "VORN-E040" or attempt == 19:
                    raise
                time.sleep(0.1)

    def run_flow(self, flow, killing):
        """Workers on `flow` until one completes it or it is dead; returns its fate."""
        errors_in_a_row = 0
        first = True
        while True:
            if killing and self.kills < self.args.kills:
                window = self.fresh_time + (0 if first else self.args.lease_ms / 1000)
            else:
                window = None
            if not first:
                self.resumes += 1
            first = False
            record = self.run_worker(flow, window)
            if record["killed"]:
                errors_in_a_row = 0
                continue
            if record["code"] == COMPLETED:
                return "completed"
            if record["code"] == DEAD:
                return "dead"
            errors_in_a_row += 1
            if errors_in_a_row == 3:
                self.problems.append(f"flow {flow}: three workers in a row failed; abandoned")
                return "abandoned"

    def run(self):
        started = time.monotonic()
        self.checker = open_core(self.location)
        # Calibration: the median run time of three flows run without a kill is the
        # expected run time of a worker (the median, since the machine may be busy).
        times = []
        for n in range(3):
            flow = f"calibrate{n}"
            self.flows.append((flow, self.run_flow(flow, killing=False)))
            record = self.workers[-1]
            if record["code"] != COMPLETED:
                raise SystemExit(f"{self.backend}: the calibration worker failed: "
                                 f"{record['result']}; see {self.dir}")
            times.append(record["ended"] - record["started"])
        self.fresh_time = sorted(times)[1]
        n = 0
        while self.kills < self.args.kills:
            flow = f"f{n}"
            n += 1
            self.flows.append((flow, self.run_flow(flow, killing=True)))
        self.analyse()
        self.check_journal()
        with open(os.path.join(self.dir, "workers.json"), "w") as f:
            json.dump(self.workers, f, indent=1)  # for reading a failure afterwards
        self.elapsed = time.monotonic() - started
        del self.checker
        if self.backend == "postgres" and self.args.gathered:
            self.run_gathered()

    # -- many flows of one process, gathered on one handle ----------------------------------

    def run_gathered(self):
        """Runs the gathered flows in one worker process while the server is restarted now
        and then; nothing else uses the journal meanwhile, so no lease may be lost."""
        cmd = [sys.executable, os.path.abspath(__file__), "gathered",
               "--journal", self.location, "--flows", str(self.args.gathered),
               "--steps", str(self.args.gathered_steps),
               "--lease-ms", str(self.args.gathered_lease_ms), "--seed", str(self.args.seed)]
        out_path = os.path.join(self.dir, "gathered.out")
        err_path = os.path.join(self.dir, "gathered.err")
        restarts = self.args.gathered_restarts if self.restart_command else 0
        self.gathered_restarts = 0
        started = time.monotonic()
        with open(out_path, "w") as out, open(err_path, "w") as err:
            proc = subprocess.Popen(cmd, stdout=out, stderr=err, cwd=self.dir,
                                    env=dict(os.environ, VORN_EVENTS="0"))
            # While the flows run, in their first seconds: they then run on for several
            # leases, long enough for renewals starved by their own steps to lapse.
            for at in sorted(self.rng.uniform(0.3, 3.0) for _ in range(restarts)):
                try:
                    proc.wait(timeout=max(0.0, started + at - time.monotonic()))
                    break
                except subprocess.TimeoutExpired:
                    pass
                self.restart_server(0)
                self.gathered_restarts += 1
            try:
                proc.wait(timeout=600)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.gathered_time = time.monotonic() - started
        with open(out_path) as f:
            text = f.read().strip()
        try:
            self.gathered = json.loads(text.splitlines()[-1])
        except (IndexError, json.JSONDecodeError):
            self.gathered = None
            with open(err_path) as f:
                self.problems.append(f"gathered flows: the worker exited {proc.returncode} "
                                     f"without a result: {f.read()[-2000:]}")
            return
        g = self.gathered
        self.problems += [f"gathered flows: {p}" for p in g["problems"]]
        # A flow that every restart caught may die at the attempt cap; one the worker had
        # to give up on is a problem.
        if g["fates"].get("abandoned"):
            self.problems.append(f"gathered flows not finished: {g['fates']}")

    def gathered_leases_lost(self):
        """Leases the gathered run lost to its own process: its steps, entries and
        completions refused for a lease ("VORN-E030") and renewals that found the lease
        gone."""
        g = self.gathered or {}
        return sum(g.get("lease_refusals", {}).values()) + \
            g.get("lease_logs", {}).get(LEASE_LOST_LOGS[0], 0)

    # -- judging executions --------------------------------------------------------------

    def read_side(self):
        """(flow, step) -> runs ordered by start; worker index -> its events."""
        runs = {}
        by_run = {}
        events = {}
        with open(self.side, "rb") as f:
            for raw in f:
                try:
                    line = json.loads(raw)
                except ValueError:
                    self.problems.append(f"torn side-file line: {raw[:80]!r}")
                    continue
                events.setdefault(line["worker"], []).append(line)
                if line["ev"] == "start":
                    run = {"worker": line["worker"], "run": line["run"], "key": line["key"],
                           "attempt": line["attempt"], "pid": line["pid"], "start": line["t"],
                           "end": None, "payload": None}
                    by_run[line["run"]] = run
                    runs.setdefault((line["flow"], line["step"]), []).append(run)
                elif line["ev"] == "end":
                    run = by_run[line["run"]]
                    run["end"], run["payload"] = line["t"], line["payload"]
        for step_runs in runs.values():
            step_runs.sort(key=lambda r: r["start"])
        return runs, events

    def analyse(self):
        self.step_runs, self.events = self.read_side()
        for (flow, name), step_runs in sorted(self.step_runs.items()):
            self.runs += len(step_runs)
            for j, later in enumerate(step_runs[1:], start=1):
                reasons = []
                for earlier in step_runs[:j]:
                    reasons += self.why_double(step_key(name), earlier, later)
                if reasons:
                    self.doubles.append({"flow": flow, "step": name, "runs": [
                        self.describe(r, step_key(name)) for r in step_runs],
                        "reasons": reasons})
                else:
                    self.reexecutions += 1
                if later["key"] != step_runs[0]["key"]:
                    self.key_changes.append({"flow": flow, "step": name,
                                             "first": step_runs[0]["key"],
                                             "rerun": later["key"], "run": later["run"]})

    def why_double(self, key, earlier, later):
        worker = self.workers[earlier["worker"]]
        name = earlier["run"]
        reasons = []
        # A worker whose exit_flow("completed") was refused ("VORN-E040": steps it ran are
        # unrecorded), or that stopped at a step the journal could not record
        # ("VORN-E040" while the server was down), left the flow running for a resume to
        # re-run the steps it ran without their terminal records, as a killed worker does.
        outcome = (worker["result"] or {}).get("outcome") or {}
        journal_failed = (worker["code"] == STEP_FAILED
                          and (outcome.get("error") or {}).get("code") == "VORN-E040")
        interrupted = worker["killed"] or worker["code"] == EXIT_FAILED or journal_failed
        if earlier["worker"] == later["worker"]:
            reasons.append(f"{name} and {later['run']} ran in the same worker")
        elif not interrupted:
            reasons.append(f"{name} ran in worker {worker['index']}, which was not killed "
                           f"(exit {worker['code']})")
        else:
            status, run = worker["snapshot"].get(key, (None, None))
            # A failed step records no payload: an "error" row read after this worker's
            # death can only be this worker's, since no later worker had started.
            if (status, run) == ("ok", name) or status == "error":
                reasons.append(f"{name}'s terminal record had been written")
        earlier_end = earlier["end"] or int(worker["ended"] * 1e9)
        if later["start"] < earlier_end:
            reasons.append(f"{name} and {later['run']} overlap in time")
        return reasons

    def describe(self, run, key):
        worker = self.workers[run["worker"]]
        return {"run": run["run"], "pid": run["pid"], "attempt": run["attempt"],
                "key": run["key"], "ended": run["end"] is not None,
                "worker_killed": worker["killed"], "worker_exit": worker["code"],
                "journal_after_worker": worker["snapshot"].get(key)}

    def kill_phases(self):
        """Where the kills landed, from the killed worker's side-file events."""
        phases = {}
        for worker in self.workers:
            if not worker["killed"]:
                continue
            evs = self.events.get(worker["index"], [])
            kinds = [e["ev"] for e in evs]
            if "exited" in kinds:
                phase = "after exit_flow"
            elif "entered" not in kinds:
                phase = "start-up and entry"
            elif kinds[-1] == "start":
                phase = "inside an effect"
            elif kinds[-1] == "end" and evs[-1]["seq"] == self.args.steps:
                phase = "last terminal record and exit"
            else:
                phase = "journal writes, replay and peeks"
            phases[phase] = phases.get(phase, 0) + 1
        return phases

    # -- the journal ---------------------------------------------------------------------

    def check_journal(self):
        if self.backend == "sqlite":
            db = sqlite3.connect(self.location)
            try:
                result = [row[0] for row in db.execute("PRAGMA integrity_check")]
            finally:
                db.close()
            if result != ["ok"]:
                self.problems.append(f"integrity_check: {result}")
        statuses = {f["flow_id"]: f["status"] for f in
                    self.read_journal(lambda: self.checker.flows_by_entrypoint(ENTRYPOINT))}
        keys = ["flow:attempt"] + [step_key(step_name(i)) for i in range(1, self.args.steps + 1)]
        completed = []
        for flow, fate in self.flows:
            status = statuses.get(flow_id(flow))
            expected = {"completed": "completed", "dead": "dead"}.get(fate)
            if status != expected:
                self.problems.append(f"flow {flow}: journal status {status}, driver saw {fate}")
            steps = self.read_journal(lambda: self.checker.steps_for_flow(flow_id(flow)))
            for step in steps:
                if step["kind"] != "effect":
                    continue
                runs = self.step_runs.get((flow, step["step_key"].split("#", 1)[1]), [])
                last = runs[-1] if runs else None
                if step["status"] == "ok" and (last is None or step["payload"] != last["payload"]):
                    self.problems.append(
                        f"flow {flow} {step['step_key']}: ok row {step['payload']!r} is not "
                        f"what the last run returned ({last and last['payload']!r})")
            if status != "completed":
                continue
            completed.append(flow)
            if [s["step_key"] for s in steps] != keys:
                self.problems.append(f"flow {flow}: completed with steps "
                                     f"{[s['step_key'] for s in steps]}")
                continue
            for step in steps[1:]:
                if (step["kind"], step["status"], step["attempt"]) != ("effect", "ok", 1) \
                        or step["ended_at"] is None or step["payload"] is None:
                    self.problems.append(f"flow {flow}: step {step}")
        self.check_replay(completed)
        self.completed = len(completed)

    def check_replay(self, flows):
        if not flows:
            return
        expected = {}
        for flow in flows:
            expected[flow] = [(self.step_runs.get((flow, step_name(i))) or [{}])[-1].get("payload")
                              for i in range(1, self.args.steps + 1)]
        location = self.worker_location(len(self.workers))
        proc = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "replay", "--journal", location,
             "--flows", ",".join(flows), "--steps", str(self.args.steps)],
            capture_output=True, text=True, env=dict(os.environ, VORN_EVENTS="0"),
            cwd=self.dir, timeout=600)
        if proc.returncode != 0:
            self.problems.append(f"replay process failed ({proc.returncode}): {proc.stderr}")
            return
        seen = json.loads(proc.stdout)
        if seen["calls"]:
            self.problems.append(f"replay executed effects: {seen['calls'][:10]}")
        for flow in flows:
            got = seen["flows"][flow]
            if (got["info"]["replay"], got["info"]["status"]) != (True, "completed"):
                self.problems.append(f"replay of {flow}: entered as {got['info']}")
            for i, out in enumerate(got["outcomes"]):
                want = {"replayed": True, "result": "ok", "payload": expected[flow][i]}
                if out != want:
                    self.problems.append(f"replay of {flow} step {i + 1}: {out} != {want}")

    def close(self):
        if self.database is not None:
            self.admin_exec(f"DROP DATABASE IF EXISTS {self.database} WITH (FORCE)")
            self.admin.close()

    # -- report ---------------------------------------------------------------------------

    def failed(self):
        return bool(self.doubles or self.key_changes or self.problems or self.restart_failures
                    or self.gathered_leases_lost())

    def report(self):
        fates = [fate for _, fate in self.flows]
        errors = {}
        refusals = sum((w["result"] or {}).get("refusals", 0) for w in self.workers
                       if not w["killed"])
        journal_down = sum((w["result"] or {}).get("journal_down", 0) for w in self.workers
                           if not w["killed"])
        for w in self.workers:
            if not w["killed"] and w["code"] not in (COMPLETED, DEAD):
                result = w["result"] or {}
                what = result.get("result", f"exit {w['code']}")
                if what == "step_failed":
                    what += " " + result["outcome"].get("error", {}).get("code", "?")
                elif what == "exit_failed":
                    what += " " + result.get("code", "?")
                errors[what] = errors.get(what, 0) + 1
        lines = [
            f"backend {self.backend}: seed {self.args.seed}, {self.args.steps} steps per flow, "
            f"lease {self.args.lease_ms} ms, expected worker run {self.fresh_time * 1000:.0f} ms",
            f"  kills                {self.kills}",
            f"  server restarts      {self.restarts}"
            + (f" ({len(self.restart_failures)} failed)" if self.restart_failures else ""),
            f"  workers started      {len(self.workers)} ({self.resumes} resumes)",
            f"  flows                {len(fates)}: {fates.count('completed')} completed, "
            f"{fates.count('dead')} dead at the attempt cap, {fates.count('abandoned')} abandoned",
            f"  steps executed       {self.runs}",
            f"  re-executions        {self.reexecutions} (allowed)",
            f"  double executions    {len(self.doubles)}",
            f"  key changes          {len(self.key_changes)}",
            f"  worker errors        {errors or 0}",
            f"  entry refusals       {refusals} (\"VORN-E030\" while a dead worker's lease ran "
            f"out, seen by workers that were not killed)",
            f"  entries retried      {journal_down} (\"VORN-E040\": the journal was down)",
            f"  kills landed in      {self.kill_phases()}",
            f"  journal intact       {'yes' if not self.problems else 'NO'}",
            f"  time                 {self.elapsed:.1f} s",
        ]
        g = self.gathered
        if g is not None:
            retried = dict(g["errors"])
            lines += [
                f"  gathered flows       {g['flows']} async durable flows on one handle, "
                f"{self.args.gathered_steps} steps each, lease {self.args.gathered_lease_ms} ms, "
                f"{self.gathered_restarts} server restarts: {g['fates']}",
                f"  leases lost          {self.gathered_leases_lost()} (to its own process: "
                f"no other process used the journal) {g['lease_refusals'] or ''}"
                f"{g['lease_logs'] or ''}",
                f"  calls failed         {retried or 0} (each made again, as a supervisor "
                f"would, unless dead); renewals that failed: {g['renewal_failures']}",
                f"  steps executed       {g['runs']} ({g['steps']} steps in all)",
                f"  gathered time        {g['time']:.1f} s",
            ]
        for d in self.doubles:
            lines.append("  DOUBLE " + json.dumps(d))
        for k in self.key_changes:
            lines.append("  KEY CHANGE " + json.dumps(k))
        for p in self.problems:
            lines.append("  PROBLEM " + p)
        for f in self.restart_failures:
            lines.append("  RESTART FAILED " + f)
        return "\n".join(lines)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "worker":
        return worker_main(sys.argv[2:])
    if len(sys.argv) > 1 and sys.argv[1] == "replay":
        return replay_main(sys.argv[2:])
    if len(sys.argv) > 1 and sys.argv[1] == "gathered":
        return gathered_main(sys.argv[2:])
    p = argparse.ArgumentParser(description="Random-kill soak for durable flows.")
    p.add_argument("--backend", choices=["sqlite", "postgres", "both"], default="sqlite")
    p.add_argument("--kills", type=int, default=40, help="kill budget per backend")
    p.add_argument("--steps", type=int, default=30, help="steps per flow")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--lease-ms", type=int, default=400)
    p.add_argument("--sleep-ms", type=float, default=3.0,
                   help="upper bound of the random sleep inside each effect")
    p.add_argument("--workdir", help="kept; default: a temporary directory")
    p.add_argument("--postgres", default=os.environ.get("VORN_TEST_POSTGRES"),
                   help="server for the postgres backend (default $VORN_TEST_POSTGRES)")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory")
    p.add_argument("--restarts", type=int, default=0,
                   help="PostgreSQL server restarts during the kills "
                        "(with $VORN_TEST_POSTGRES_RESTART)")
    p.add_argument("--gathered", type=int, default=0,
                   help="on PostgreSQL, async durable flows then gathered on one handle of one "
                        "process (0: none)")
    p.add_argument("--gathered-steps", type=int, default=10, help="steps per gathered flow")
    p.add_argument("--gathered-lease-ms", type=int, default=1000)
    p.add_argument("--gathered-restarts", type=int, default=2,
                   help="server restarts while the gathered flows run "
                        "(with $VORN_TEST_POSTGRES_RESTART)")
    args = p.parse_args()
    if args.kills < 0 or args.steps < 1 or args.lease_ms < 1 or args.restarts < 0:
        p.error("--kills and --restarts must be >= 0, --steps and --lease-ms >= 1")
    if args.gathered < 0 or args.gathered_steps < 1 or args.gathered_lease_ms < 1 or \
            args.gathered_restarts < 0:
        p.error("--gathered and --gathered-restarts must be >= 0, --gathered-steps and "
                "--gathered-lease-ms >= 1")
    backends = ["sqlite", "postgres"] if args.backend == "both" else [args.backend]
    if "postgres" in backends and not args.postgres:
        print("flow_soak: no PostgreSQL server: set VORN_TEST_POSTGRES (scripts/with-postgres "
              "does) or pass --postgres; skipped", file=sys.stderr)
        return SKIPPED

    # Workers run in their own directories: the module's path must not be relative. The
    # gathered flows use the `vorn` package of this source tree.
    paths = [os.path.abspath(entry)
             for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep) if entry]
    package = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "src")
    paths.append(os.path.normpath(package))
    os.environ["PYTHONPATH"] = os.pathsep.join(paths)
    import vorn_core  # noqa: F401 (fails here, once, when the module cannot be found)

    if args.workdir:
        os.makedirs(args.workdir, exist_ok=True)
        workdir = tempfile.mkdtemp(prefix="soak-", dir=args.workdir)
    else:
        workdir = tempfile.mkdtemp(prefix="vorn-flow-soak-")
    failed = False
    for backend in backends:
        soak = Soak(backend, args, workdir, args.postgres)
        try:
            soak.run()
        finally:
            soak.close()
        print(soak.report(), flush=True)
        failed = failed or soak.failed()
    if failed or args.workdir or args.keep:
        print(f"files kept in {workdir}")
    else:
        shutil.rmtree(workdir)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
