"""The stores a journal can live in, for tests that run once per backend: an SQLite file
or a scratch PostgreSQL database. Each gives handles attached to that one journal and a
separate plain connection for looking at or damaging its rows, so one test body serves
both. Child processes of a test rebuild the same object from its location (`attach`).

PostgreSQL runs against the throwaway server of scripts/with-postgres, which names it in
VORN_TEST_POSTGRES (a superuser location); without it those tests are skipped."""

import itertools
import os
import re
import sqlite3

import vorn_core

ADMIN = os.environ.get("VORN_TEST_POSTGRES") or None
RESTART = os.environ.get("VORN_TEST_POSTGRES_RESTART") or None
NO_POSTGRES = (
    "VORN_TEST_POSTGRES is not set. PostgreSQL tests run against a throwaway server: run "
    "through scripts/test, or by hand: cd build && ../scripts/with-postgres env "
    "PYTHONPATH=$PWD ../.venv/bin/python -m pytest ../tests/python")

BACKENDS = ["sqlite", "postgres"]


def open_core(location, paused=False):
    """A handle on the journal at `location`: a file path goes through the constructor's
    journal_path, a "postgres://" location through the policy's journal key."""
    if location.startswith("postgres://"):
        core = vorn_core.VornCore(paused=paused)
        core.configure({"journal": location})
        return core
    return vorn_core.VornCore(paused=paused, journal_path=location)


class SqliteStore:
    """An SQLite journal file; `location` is its path."""

    name = "sqlite"

    def __init__(self, path):
        self.location = path

    def handle(self, paused=True):
        return open_core(self.location, paused)

    def sql(self, statement, *params, checks=True):
        """Every row of one statement, parameters numbered ?1, ?2, ... Committed at once.
        With checks=False, rows outside the schema's check sets may be written, as only
        other tools could."""
        db = sqlite3.connect(self.location)
        try:
            if not checks:
                db.execute("PRAGMA ignore_check_constraints = ON")
            with db:
                return db.execute(statement, params).fetchall()
        finally:
            db.close()

    def close(self):
        pass


def with_database(location, database):
    """`location` naming `database` instead (query parameters are dropped)."""
    base = location.split("?", 1)[0]
    return base[:base.rfind("/") + 1] + database


_PLACEHOLDER = re.compile(r"\?(\d+)")


class PostgresStore:
    """A PostgreSQL journal database; `location` is its "postgres://" location."""

    name = "postgres"

    def __init__(self, location):
        self.location = location
        self._conn = None
        self._checks_dropped = False

    def handle(self, paused=True):
        return open_core(self.location, paused)

    def sql(self, statement, *params, checks=True):
        """As SqliteStore.sql: ?N placeholders, bytea read back as bytes."""
        import psycopg2  # only where PostgreSQL tests run

        if not checks and not self._checks_dropped:
            self._execute("ALTER TABLE flows DROP CONSTRAINT flows_status_check; "
                          "ALTER TABLE steps DROP CONSTRAINT steps_kind_check; "
                          "ALTER TABLE steps DROP CONSTRAINT steps_outcome_check", {})
            self._checks_dropped = True
        text = _PLACEHOLDER.sub(r"%(p\1)s", statement.replace("%", "%%"))
        named = {f"p{i}": value for i, value in enumerate(params, start=1)}
        try:
            rows = self._execute(text, named)
        except (psycopg2.OperationalError, psycopg2.InterfaceError):
            # The server was restarted under this connection: once more on a new one.
            self.close()
            rows = self._execute(text, named)
        return [tuple(bytes(v) if isinstance(v, memoryview) else v for v in row) for row in rows]

    def _execute(self, statement, params):
        import psycopg2

        if self._conn is None:
            self._conn = psycopg2.connect(self.location)
            self._conn.autocommit = True
        with self._conn.cursor() as cur:
            cur.execute(statement, params)
            return cur.fetchall() if cur.description is not None else []

    def connections(self):
        """How many sessions other than this plain connection are open on the database."""
        (count,) = self.sql("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                            "current_database() AND pid <> pg_backend_pid()")[0]
        return count

    def close(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None


def attach(location):
    """The store at an existing location, as a child process given it sees it."""
    if location.startswith("postgres://"):
        return PostgresStore(location)
    return SqliteStore(location)


_scratch_names = itertools.count()


class ScratchDatabase:
    """A fresh database on the test server, dropped with every session still on it."""

    def __init__(self):
        self.name = f"vorn_py_{os.getpid()}_{next(_scratch_names)}"
        self._admin = PostgresStore(ADMIN)
        self._admin.sql(f"CREATE DATABASE {self.name}")
        self.store = PostgresStore(with_database(ADMIN, self.name))

    def drop(self):
        self.store.close()
        self._admin.sql(f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")
        self._admin.close()
