"""Programs as they really run: many threads through one handle, Ctrl-C and sys.exit()
inside calls, threads still inside the core when the interpreter exits, and a logging
handler that closes the flow from the heartbeat thread. Each case runs in a child
interpreter, so a crash or a hang fails the test instead of the run."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import finish_child

WATCHDOG_S = 30

PRELUDE = """
import concurrent.futures, json, logging, os, signal, sqlite3, sys, threading, time
import vorn_core
from vorn_core import VornCore

def req(target="api", name="x"):
    return {"v": 1, "target": target, "op": "GET /" + name, "idempotent": True,
            "args_hash": name}

def ok(payload=None):
    return {"status": "ok", "payload": payload}
"""


def child(body, *args, **popen):
    return subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(body), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)


def finish(proc, timeout=WATCHDOG_S):
    return finish_child(proc, timeout)


def run(body, *args, timeout=WATCHDOG_S):
    return finish(child(body, *args), timeout)


def assert_clean(code, out, err, expected_out):
    assert (code, out.strip()) == (0, expected_out), err
    for fatal in ("Fatal", "terminate", "Abort", "Segmentation"):
        assert fatal not in err, err


# --- many threads through one handle ------------------------------------------------------


def test_calls_on_a_real_clock_run_concurrently_through_one_handle():
    # Eight effects that only return once all eight are running at the same time.
    assert_clean(*run("""
        core = VornCore()
        core.configure({"target": {"api": {"retry": {"attempts": 2, "schedule": "fixed(1ms)"}}}})
        everyone = threading.Barrier(8, timeout=10)
        def effect(attempt):
            everyone.wait()
            return ok(attempt)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            outs = list(pool.map(lambda i: core.execute(req(), effect), range(8)))
        t = core.report()["targets"]["api"]
        print([o["result"] for o in outs] == ["ok"] * 8, t["calls"], t["successes"] + t["failures"])
    """), "True 8 8")


def test_a_nested_call_handed_to_a_worker_thread_completes():
    assert_clean(*run("""
        core = VornCore()
        pool = concurrent.futures.ThreadPoolExecutor(2)
        def inner(attempt):
            return ok("inner")
        def outer(attempt):
            # What HTTP clients with internal pools do: the nested call runs elsewhere.
            nested = pool.submit(core.execute, req(name="inner"), inner).result(timeout=10)
            return ok(nested["payload"])
        print(core.execute(req(name="outer"), outer)["payload"])
    """), "inner")


def test_a_paused_handle_runs_one_call_at_a_time():
    assert_clean(*run("""
        core = VornCore(paused=True)
        running, most = [0], [0]
        guard = threading.Lock()
        def effect(attempt):
            with guard:
                running[0] += 1
                most[0] = max(most[0], running[0])
            time.sleep(0.01)
            with guard:
                running[0] -= 1
            return ok()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            list(pool.map(lambda i: core.execute(req(name=str(i)), effect), range(8)))
        print(most[0])
    """), "1")


def test_an_open_flows_steps_on_threads_run_their_effects_together(tmp_path):
    # Each effect waits for all the others: steps that ran one at a time would break the
    # barrier. Their seqs follow the order in which the calls started.
    assert_clean(*run("""
        core = VornCore(journal_path=sys.argv[1])
        flow_id = core.enter_flow("py:jobs:main", "h")["flow_id"]
        together = threading.Barrier(4, timeout=20)
        started = threading.Semaphore(0)
        def effect(attempt):
            started.release()
            together.wait()
            return ok()
        threads = []
        for i in range(4):
            threads.append(threading.Thread(target=core.execute, args=(req(name=str(i)), effect)))
            threads[-1].start()
            started.acquire()  # step i has taken its seq before step i + 1 asks for one
        for t in threads:
            t.join()
        core.exit_flow("completed")
        print([(s["step_key"], s["status"]) for s in core.steps_for_flow(flow_id)][1:])
    """, str(tmp_path / "j.db")), str([(f"api#{i}", "ok") for i in range(4)]))


# --- Ctrl-C and sys.exit() ----------------------------------------------------------------


def test_ctrl_c_inside_an_effect_ends_the_call_without_a_retry(tmp_path):
    assert_clean(*run("""
        core = VornCore(journal_path=sys.argv[1])
        core.configure({"target": {"api": {"retry": {"attempts": 3, "schedule": "fixed(1ms)"}}}})
        flow_id = core.enter_flow("py:jobs:main", "h")["flow_id"]
        calls = []
        def effect(attempt):
            calls.append(attempt)
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)  # interrupted by the signal's KeyboardInterrupt
        try:
            core.execute(req(), effect)
        except KeyboardInterrupt:
            pass
        t = core.report()["targets"]["api"]
        steps = [(s["step_key"], s["status"]) for s in core.steps_for_flow(flow_id)]
        print(calls, t["calls"], t["failures"], steps[-1])
    """, str(tmp_path / "j.db")), "[1] 1 1 ('api#x', 'running')")


def test_sys_exit_inside_an_effect_exits_with_its_status():
    code, out, err = run("""
        core = VornCore()
        core.configure({"target": {"api": {"retry": {"attempts": 3, "schedule": "fixed(1ms)"}}}})
        def effect(attempt):
            print("attempt", attempt, flush=True)
            sys.exit(7)
        core.execute(req(), effect)
        print("not reached")
    """)
    assert (code, out) == (7, "attempt 1\n"), err


def test_ctrl_c_during_a_long_backoff_interrupts_it():
    proc = child("""
        core = VornCore()
        core.configure({"target": {"api": {"retry": {"attempts": 2, "schedule": "fixed(20s)"}}}})
        def effect(attempt):
            print("failing", flush=True)
            return {"status": "error", "class": "conn", "message": "down"}
        start = time.monotonic()
        try:
            core.execute(req(), effect)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", round(time.monotonic() - start) < 10)
    """)
    assert proc.stdout.readline() == "failing\n"
    time.sleep(0.2)  # the child is now inside the 20 s backoff
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    code, out, err = finish(proc)
    assert_clean(code, out, err, "interrupted True")
    assert time.monotonic() - sent < 10


# --- threads still inside the core at exit ------------------------------------------------


@pytest.mark.parametrize("where", ["backoff", "effect"])
@pytest.mark.parametrize("slow_atexit", [False, True])
def test_a_daemon_thread_inside_execute_does_not_spoil_the_exit(where, slow_atexit):
    env = dict(os.environ)
    if where == "effect" and sys.version_info >= (3, 13) and env.get("VORN_TSAN") == "1":
        # The interpreter ends a daemon thread that comes back for its lock during
        # finalization, and since 3.13 leaves that thread unjoined: ThreadSanitizer would
        # report it as a leaked thread at exit.
        env["TSAN_OPTIONS"] = env.get("TSAN_OPTIONS", "") + " report_thread_leaks=0"
    assert_clean(*finish(child("""
        where, slow = sys.argv[1], sys.argv[2] == "True"
        core = VornCore()
        # Short waits, over and over: the thread is sure to come back for the interpreter
        # lock while the interpreter is being finalized.
        core.configure({"target": {"api": {"retry": {"attempts": 1000000,
                                                     "schedule": "fixed(1ms)"}}}})
        inside = threading.Event()
        def effect(attempt):
            inside.set()
            while where == "effect":
                time.sleep(0.001)  # I/O with the interpreter lock released
            return {"status": "error", "class": "conn", "message": "down"}
        threading.Thread(target=core.execute, args=(req(), effect), daemon=True).start()
        inside.wait()
        time.sleep(0.05)
        if slow:
            import atexit
            atexit.register(time.sleep, 0.5)
        print("leaving")
    """, where, str(slow_atexit), env=env)), "leaving")


# --- the heartbeat thread ----------------------------------------------------------------


# exit_flow finds the flow taken over by the other holder: it writes nothing and says so.
@pytest.mark.parametrize("member, result", [("exit_flow", "VORN-E030"), ("enter_flow", "ok")])
def test_a_logging_handler_closes_the_flow_from_the_heartbeat_thread(member, result, tmp_path):
    assert_clean(*run("""
        member, journal = sys.argv[1], sys.argv[2]
        core = VornCore(journal_path=journal)
        flow_id = core.enter_flow("py:jobs:main", "h", lease_ms=100)["flow_id"]
        done = threading.Event()
        class CloseOnLeaseLost(logging.Handler):
            def emit(self, record):
                if "lease lost" not in record.getMessage() or done.is_set():
                    return
                try:
                    if member == "exit_flow":
                        core.exit_flow("failed")
                    else:
                        core.enter_flow("py:jobs:other", "h", lease_ms=100)
                    self.result = "ok"
                except vorn_core.VornCoreError as e:
                    self.result = e.code
                done.set()
        handler = CloseOnLeaseLost()
        logging.getLogger("vornex_core.flow").addHandler(handler)
        logging.getLogger("vornex_core.flow").setLevel(logging.WARNING)
        core.configure({})  # the core reads log levels on configure
        db = sqlite3.connect(journal)
        with db:  # another holder takes the flow: the next renewal warns
            db.execute("UPDATE flows SET lease_holder = 'pid-1', lease_expires = ?",
                       (int(time.time() * 1000) + 600_000,))
        db.close()
        print(done.wait(10), handler.result)
    """, member, str(tmp_path / "j.db")), "True " + result)
