"""The flows viewer, `python -m vorn ui`, served by a real process and read by headless
Chromium (Debian's chromium and chromium-driver, driven by selenium), on a journal with
flows in every status and an event feed: the list filters by status and entry point and
finds a flow by its id, a flow page shows its inputs, result or error and steps, the
timeline draws a mark per attempt of a retried call, an action changes the journal only
when the viewer allows actions, and an open page follows a flow that finishes. Each page
is saved as a screenshot in VORN_SCREENSHOTS (ctest: the build directory's
viewer-screenshots) or else pytest's base temporary directory; the session ends by naming
it. docs/images holds copies for the docs."""

from __future__ import annotations

import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request

import pytest

import vorn_core

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(
    CHROMIUM is None or CHROMEDRIVER is None,
    reason="headless Chromium is not installed (Debian: apt-get install chromium "
           "chromium-driver; scripts/install-deps installs them)")

# The interpreter's path as the tests were collected, for the viewer's process (each test
# runs in a directory of its own).
PYTHONPATH = os.pathsep.join(os.path.abspath(p) for p in sys.path if p and os.path.isdir(p))
SHOP = "py:shop.checkout"
REPORTS = "py:reports.nightly"
WAIT_S = 20
ENVELOPE = {"status": 201, "headers": [["Content-Type", "application/json"]],
            "body_b64": "eyJvcmRlciI6IDcsICJwYWlkIjogdHJ1ZX0=",  # {"order": 7, "paid": true}
            "method": "POST", "path": "/orders/7/pay", "idempotency_key": "pay-7-k1"}


def step(name, target="shop"):
    return {"v": 1, "target": target, "op": f"POST /{name}", "idempotent": True,
            "args_hash": name}


def ok(payload):
    return {"status": "ok", "payload": payload}


def failure(cls, **extra):
    return {"status": "error", "class": cls, "message": "boom", **extra}


class Journal:
    """A journal with a flow in every status, its handle's event feed, and the flows' ids."""

    def __init__(self, root):
        self.root = root
        self.path = os.path.join(root, ".vorn", "journal.db")
        self.events = os.path.join(root, ".vorn", "events")
        previous = os.environ.get("VORN_EVENTS")
        os.environ["VORN_EVENTS"] = "1"
        os.makedirs(os.path.join(root, ".vorn"), exist_ok=True)
        cwd = os.getcwd()
        os.chdir(root)  # the feed goes to .vorn/events of the working directory
        try:
            # A real clock: the feed's times must meet the journal's.
            self.core = vorn_core.VornCore(journal_path=self.path)
        finally:
            os.chdir(cwd)
            if previous is None:
                os.environ.pop("VORN_EVENTS")
            else:
                os.environ["VORN_EVENTS"] = previous
        self.core.configure({"target": {"shop": {"retry": {"attempts": 3,
                                                           "schedule": "fixed(20ms)"}}}})
        self.ids = {}
        core = self.core

        paid = core.open_flow(SHOP, "paid", inputs={"order": 7, "items": ["A-100", "B-7"]})
        paid.journal_time("py:vorn.time#-", 1_765_000_000_000)
        flaky = iter([failure("conn"), failure("http", http_status=503), ok(ENVELOPE)])
        assert paid.execute(step("pay"), lambda attempt: next(flaky))["attempts"] == 3
        paid.execute(step("mail", "mailer"), lambda attempt: ok({"sent": True}))
        self.ids["completed"] = paid.flow_id
        paid.exit("completed", result={"order": 7, "paid": True})

        declined = core.open_flow(SHOP, "declined", inputs={"order": 8})
        declined.execute(step("pay"), lambda attempt: failure("other"))
        self.ids["failed"] = declined.flow_id
        declined.exit("failed", error={"type": "shop.PaymentDeclined", "message": "card declined"})

        for _ in range(4):  # entered once too often without completing: dead
            try:
                doomed = core.open_flow(REPORTS, "doomed", inputs={"day": "2026-12-13"})
            except vorn_core.VornCoreError as e:
                assert e.code == "VORN-E032"
                break
            doomed.exit("failed", error={"type": "TimeoutError", "message": "too slow"})
        self.ids["dead"] = f"{REPORTS}#doomed#"

        # Left open: running while this handle renews its lease; pending once the lease
        # has lapsed (its process died).
        self.running = core.open_flow(REPORTS, "live", inputs={"day": "2026-12-14"},
                                      lease_ms=600_000)
        self.ids["running"] = self.running.flow_id
        lapsed = core.open_flow(REPORTS, "lapsed", inputs={"day": "2026-12-12"}, lease_ms=600_000)
        self.ids["pending"] = lapsed.flow_id
        core.flush_events()
        with self.db() as db:
            db.execute("UPDATE flows SET lease_expires = 1 WHERE flow_id = ?1",
                       (self.ids["pending"],))
        (feed,) = os.listdir(self.events)
        assert feed.endswith(".ndjson")

    def db(self):
        return sqlite3.connect(self.path)

    def status(self, flow_id):
        return self.core.flow_summary(flow_id)["status"]


class Viewer:
    """`python -m vorn ui` on the journal, on a free loopback port, started in the
    journal's project directory as a user starts it there."""

    def __init__(self, journal, *args):
        env = dict(os.environ, PYTHONPATH=PYTHONPATH)
        self.process = subprocess.Popen(
            [sys.executable, "-m", "vorn", "ui", "--journal", ".vorn/journal.db", "--port", "0",
             *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
            cwd=journal.root)
        line = self.process.stdout.readline()
        match = re.search(r"on (http://127\.0\.0\.1:\d+/) ", line)
        assert match, line + self.process.stderr.read()
        self.url = match.group(1)

    def page(self, path, **query):
        return self.url + path.lstrip("/") + ("?" + urllib.parse.urlencode(query) if query else "")

    def post(self, path, data, headers=None):
        """(status, body) of a POST made outside any page, as another program could."""
        request = urllib.request.Request(self.page(path),
                                         data=urllib.parse.urlencode(data).encode(),
                                         headers=headers or {}, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=WAIT_S) as response:
                return response.status, response.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def close(self):
        self.process.terminate()
        self.process.wait(WAIT_S)


@pytest.fixture(scope="module")
def journal(tmp_path_factory):
    made = Journal(str(tmp_path_factory.mktemp("viewer")))
    yield made
    if made.status(made.ids["running"]) == "running":
        made.running.exit("completed")


@pytest.fixture(scope="module")
def viewer(journal):
    server = Viewer(journal, "--events", ".vorn/events", "--refresh", "0")
    yield server
    server.close()


@pytest.fixture(scope="module")
def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1400,1000"):
        options.add_argument(argument)
    # The browser is no part of what is tested: it runs without a sanitizer's runtime that
    # the tests' interpreter may have preloaded.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER, env=env),
                              options=options)
    driver.set_page_load_timeout(WAIT_S)
    yield driver
    driver.quit()


@pytest.fixture(scope="session")
def screenshots(tmp_path_factory):
    """Where the pages' screenshots go: VORN_SCREENSHOTS, or a directory of this run's
    that pytest keeps (its base temporary directory)."""
    directory = os.environ.get("VORN_SCREENSHOTS") or str(
        tmp_path_factory.getbasetemp() / "viewer-screenshots")
    os.makedirs(directory, exist_ok=True)
    yield directory
    print(f"\nviewer screenshots: {directory}")


def shoot(browser, screenshots, name):
    """Saves the whole page (the viewport made as tall as it, for the moment)."""
    height = browser.execute_script("return document.documentElement.scrollHeight")
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": 1400, "height": min(max(height, 600), 4000), "deviceScaleFactor": 1,
        "mobile": False})
    try:
        browser.save_screenshot(os.path.join(screenshots, name + ".png"))
    finally:
        browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def by_css(browser, selector):
    from selenium.webdriver.common.by import By

    return browser.find_elements(By.CSS_SELECTOR, selector)


def apply_filters(browser):
    """Submits the list's filters and waits for the page they lead to."""
    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
    from selenium.webdriver.support.ui import WebDriverWait

    page = by_css(browser, "html")[0]
    by_css(browser, "#apply")[0].click()

    def left(_):
        # The old page's root reads as stale once the new page commits; while the
        # navigation is under way chromedriver may instead say that its node belongs to no
        # document, which means the same.
        try:
            page.is_enabled()
            return False
        except StaleElementReferenceException:
            return True
        except WebDriverException as exc:
            if "does not belong to the document" in str(exc):
                return True
            raise

    wait = WebDriverWait(browser, WAIT_S)
    wait.until(left)
    # Its elements are only safe to use once the new page has loaded.
    wait.until(lambda b: b.execute_script("return document.readyState") == "complete")


def listed(browser):
    """(flow id, status) of each row of the list page."""
    return [(row.get_attribute("data-flow-id"), row.find_element("css selector", ".badge").text)
            for row in by_css(browser, "tr.flow")]


def test_the_list_filters_by_status_and_entry_point_and_finds_a_flow(journal, viewer, browser,
                                                                     screenshots):
    from selenium.webdriver.support.ui import Select

    browser.get(viewer.page("/"))
    rows = listed(browser)
    assert {status for _, status in rows} == {"completed", "failed", "dead", "running", "pending"}
    assert dict(rows) == {flow_id: status for status, flow_id in journal.ids.items()}
    # Newest first, as the core pages them (flows made in one millisecond by flow id).
    assert [flow_id for flow_id, _ in rows] == [f["flow_id"] for f in journal.core.list_flows()]
    (error,) = [row.find_element("css selector", "td.error").text
                for row in by_css(browser, "tr.flow")
                if row.get_attribute("data-flow-id") == journal.ids["failed"]]
    assert error == "shop.PaymentDeclined: card declined"
    shoot(browser, screenshots, "flows")

    for status, flow_id in journal.ids.items():
        Select(by_css(browser, "#status")[0]).select_by_value(status)
        apply_filters(browser)
        assert listed(browser) == [(flow_id, status)], status
    Select(by_css(browser, "#status")[0]).select_by_value("")

    entrypoint = by_css(browser, "#entrypoint")[0]
    entrypoint.send_keys(SHOP)
    apply_filters(browser)
    assert {flow_id for flow_id, _ in listed(browser)} == {journal.ids["completed"],
                                                           journal.ids["failed"]}

    for text, expected in [(journal.ids["dead"], [journal.ids["dead"]]),  # exact, any filter
                           ("#declined", [journal.ids["failed"]]),  # part of one
                           ("no-such-flow", [])]:
        browser.get(viewer.page("/", q=text))
        assert [flow_id for flow_id, _ in listed(browser)] == expected, text
        assert "whose id contains" in by_css(browser, "#search-note")[0].text
    browser.get(viewer.page("/", q="#", status="dead"))
    assert listed(browser) == [(journal.ids["dead"], "dead")]


def test_the_list_pages_through_the_flows(journal, viewer, browser):
    browser.get(viewer.page("/"))
    assert by_css(browser, "#older") == []  # five flows fit a page
    # A page of two: the server's page size is fixed, so walk with the cursor by hand.
    first = listed(browser)
    created = {f["flow_id"]: f["created_at"] for f in journal.core.list_flows()}
    cursor = first[1][0]
    browser.get(viewer.page("/", before_ms=created[cursor], before_id=cursor))
    assert listed(browser) == first[2:]
    assert by_css(browser, "#newest")


def test_a_flow_page_shows_its_inputs_result_and_steps(journal, viewer, browser, screenshots):
    browser.get(viewer.page("/flow", id=journal.ids["completed"]))
    assert json.loads(by_css(browser, "#inputs")[0].text) == {"items": ["A-100", "B-7"],
                                                              "order": 7}
    assert json.loads(by_css(browser, "#result")[0].text) == {"order": 7, "paid": True}
    assert by_css(browser, "#flow-status")[0].text == "completed"
    steps = {}
    for row in by_css(browser, "tr.step"):
        cells = [td.text for td in row.find_elements("css selector", "td")]
        steps[int(row.get_attribute("data-seq"))] = cells
    assert sorted(steps) == [1, 2, 3]  # the entry marker at seq 0 is the flow itself
    time_read, pay, mail = steps[1], steps[2], steps[3]
    assert time_read[1:4] == ["py:vorn.time#-", "", "time"]
    assert pay[1:6] == ["shop#pay", "POST /orders/7/pay", "effect", "ok HTTP 201", "3"]
    assert pay[6] == "pay-7-k1"
    assert pay[10].startswith("HTTP 201")
    assert re.search(r"vorn trace [0-9a-f]+-[0-9a-f]{4}#\d+", pay[10])
    assert mail[1:6] == ["mailer#mail", "", "effect", "ok", "1"]
    shoot(browser, screenshots, "flow")
    # The recorded response reads as a response: status, headers, the body as JSON.
    by_css(browser, "tr.step[data-seq='2'] details summary")[0].click()
    body = by_css(browser, "tr.step[data-seq='2'] details pre")[0].text
    assert body.splitlines()[:2] == ["HTTP 201", "Content-Type: application/json"]
    assert json.loads(body.split("\n\n", 1)[1]) == {"order": 7, "paid": True}

    browser.get(viewer.page("/flow", id=journal.ids["failed"]))
    assert by_css(browser, "#error")[0].text == "shop.PaymentDeclined: card declined"
    assert by_css(browser, "#result") == []
    (pay,) = by_css(browser, "tr.step")
    assert "error other" in pay.text

    browser.get(viewer.page("/flow", id="py:nothing#x#"))
    assert "No flow py:nothing#x#" in browser.find_element("css selector", "h1").text


def attempt_marks(browser, seq):
    return [(mark.get_attribute("data-attempt"), mark.get_attribute("class"))
            for mark in by_css(browser, f"svg.timeline g.step-row[data-seq='{seq}'] rect.attempt")]


def test_the_timeline_draws_a_mark_per_attempt_of_a_retried_call(journal, viewer, browser,
                                                                  screenshots):
    browser.get(viewer.page("/flow", id=journal.ids["completed"]))
    assert attempt_marks(browser, 2) == [("1", "attempt attempt-error"),
                                         ("2", "attempt attempt-error"),
                                         ("3", "attempt attempt-ok")]
    waits = by_css(browser, "svg.timeline g.step-row[data-seq='2'] rect.wait")
    assert len(waits) == 2
    assert attempt_marks(browser, 3) == [("1", "attempt attempt-ok")]  # the mailer's one call
    assert by_css(browser, "svg.timeline g.step-row[data-seq='1'] path.value")  # the clock read
    titles = [t.get_attribute("textContent")
              for t in by_css(browser, "g.step-row[data-seq='2'] rect.attempt title")]
    assert titles[0].startswith("attempt 1: failed: conn")
    assert titles[1].startswith("attempt 2: failed: http, HTTP 503")
    browser.find_element("css selector", "section.timeline").screenshot(
        os.path.join(screenshots, "timeline.png"))

    # Without the feed the steps are drawn, their attempts are not.
    plain = Viewer(journal, "--refresh", "0")
    try:
        browser.get(plain.page("/flow", id=journal.ids["completed"]))
        assert len(by_css(browser, "svg.timeline g.step-row")) == 3
        assert attempt_marks(browser, 2) == []
        assert "--events" in browser.find_element("css selector", "section.timeline").text
    finally:
        plain.close()


def test_revive_changes_the_journal_only_when_actions_are_allowed(journal, viewer, browser,
                                                                  screenshots):
    from selenium.webdriver.support.ui import WebDriverWait

    dead = journal.ids["dead"]
    browser.get(viewer.page("/flow", id=dead))
    assert by_css(browser, "#action-revive") == []
    # A POST made without a page, as another program or site could: refused.
    status, body = viewer.post("/actions/revive", {"flow_id": dead, "token": "guess"})
    assert (status, body) == (403, "actions are off: start the viewer with --allow-actions "
                                   "to allow them\n")
    assert journal.status(dead) == "dead"

    actions = Viewer(journal, "--allow-actions", "--refresh", "0")
    try:
        for headers, data in [({}, {"flow_id": dead, "token": "guess"}),
                              ({"Origin": "http://evil.test"}, {"flow_id": dead})]:
            status, _ = actions.post("/actions/revive", data, headers)
            assert status == 403
        assert journal.status(dead) == "dead"
        browser.get(actions.page("/flow", id=journal.ids["completed"]))
        assert by_css(browser, "#action-revive") == []  # only dead flows are revived

        browser.get(actions.page("/flow", id=dead))
        shoot(browser, screenshots, "flow-dead")
        by_css(browser, "#action-revive")[0].click()
        alert = browser.switch_to.alert
        assert alert.text.startswith(f"Revive flow {dead}?")
        alert.dismiss()  # asked, and declined: nothing happens
        assert journal.status(dead) == "dead"

        by_css(browser, "#action-revive")[0].click()
        browser.switch_to.alert.accept()
        WebDriverWait(browser, WAIT_S).until(
            lambda b: by_css(b, "#notice") and b.execute_script("return document.readyState")
            == "complete")
        assert by_css(browser, "#notice")[0].text.startswith("Revived")
        assert by_css(browser, "#flow-status")[0].text == "failed"
        assert journal.status(dead) == "failed"
        assert journal.core.flow_summary(dead)["entries"] == 0
    finally:
        actions.close()


def test_cancel_asks_first_and_ends_a_running_flow_only_when_actions_are_allowed(
        journal, viewer, browser, screenshots):
    from selenium.webdriver.support.ui import WebDriverWait

    # A flow of its own, held by this handle as a live process holds it.
    held = journal.core.open_flow("py:tests.viewer:cancel", "held", inputs={"n": 1},
                                  lease_ms=600_000)
    flow_id = held.flow_id
    browser.get(viewer.page("/flow", id=flow_id))
    assert by_css(browser, "#action-cancel") == []
    status, _ = viewer.post("/actions/cancel", {"flow_id": flow_id, "token": "guess"})
    assert status == 403
    assert journal.status(flow_id) == "running"

    actions = Viewer(journal, "--allow-actions", "--refresh", "0")
    try:
        browser.get(actions.page("/flow", id=journal.ids["completed"]))
        assert by_css(browser, "#action-cancel") == []  # a completed flow is final

        browser.get(actions.page("/flow", id=flow_id))
        by_css(browser, "#action-cancel")[0].click()
        alert = browser.switch_to.alert
        assert alert.text.startswith(f"Cancel flow {flow_id}?")
        alert.dismiss()
        assert journal.status(flow_id) == "running"

        by_css(browser, "#action-cancel")[0].click()
        browser.switch_to.alert.accept()
        WebDriverWait(browser, WAIT_S).until(
            lambda b: by_css(b, "#notice") and b.execute_script("return document.readyState")
            == "complete")
        assert by_css(browser, "#notice")[0].text.startswith("Cancelled")
        assert by_css(browser, "#flow-status")[0].text == "cancelled"
        assert journal.status(flow_id) == "cancelled"
        assert by_css(browser, "#action-cancel") == []
        assert by_css(browser, "#action-revive") != []  # a cancelled flow can be revived
        shoot(browser, screenshots, "flow-cancelled")

        browser.get(actions.page("/", status="cancelled"))
        assert listed(browser) == [(flow_id, "cancelled")]
    finally:
        actions.close()
        held.exit("failed")  # the process learns of it, and the flow stays cancelled
    assert journal.status(flow_id) == "cancelled"


def test_an_open_page_follows_a_flow_that_finishes(journal, browser):
    from selenium.webdriver.support.ui import WebDriverWait

    refreshing = Viewer(journal, "--refresh", "0.2")
    try:
        browser.get(refreshing.page("/", entrypoint=REPORTS, status="running"))
        assert [flow_id for flow_id, _ in listed(browser)] == [journal.ids["running"]]
        browser.get(refreshing.page("/flow", id=journal.ids["running"]))
        assert by_css(browser, "#flow-status")[0].text == "running"
        journal.running.exit("completed", result="done")
        WebDriverWait(browser, WAIT_S).until(
            lambda b: by_css(b, "#flow-status")[0].text == "completed")
        assert by_css(browser, "#result")[0].text == '"done"'
    finally:
        refreshing.close()


def test_without_the_ui_extra_it_says_how_to_install_it():
    blocked = ("import sys; sys.modules['jinja2'] = None; import vorn.__main__ as m; "
               "sys.exit(m.main(['ui']))")
    done = subprocess.run([sys.executable, "-c", blocked], capture_output=True, text=True,
                          timeout=WAIT_S)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == ("python -m vorn ui needs jinja2, from the ui extra: "
                           "pip install 'vorn_core[ui]'\n")


def test_a_missing_journal_is_refused_not_created(tmp_path):
    done = subprocess.run([sys.executable, "-m", "vorn", "ui", "--journal", "none.db",
                           "--port", "0"], capture_output=True, text=True, timeout=WAIT_S)
    assert done.returncode == 1
    assert done.stderr == f"python -m vorn ui: no journal at {tmp_path / 'none.db'}\n"
    assert not os.path.exists("none.db")
