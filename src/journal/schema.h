#ifndef VORN_JOURNAL_SCHEMA_H_
#define VORN_JOURNAL_SCHEMA_H_

namespace vorn::journal {

// Journal schema, version 1: tables vorn_meta (seeded with schema_version '1'), flows,
// steps, cache and outbox, with the indexes flows_incomplete, steps_by_key and
// cache_expiry, created in that order. outbox is reserved for a reliable event handoff
// and is never read or written by this system. Both flavours hold the same columns and
// check sets, so a PostgreSQL journal equals an SQLite one at the row level.

inline constexpr char kSchemaVersion[] = "1";

// Applied on every SQLite connection before anything else, in this order.
//
// The journal's own connection writes the checked columns (flows.status, steps.kind,
// steps.outcome) only from its enumerations, whose texts are exactly the check sets, so it
// skips the CHECK constraints: SQLite evaluates each `IN (...)` list through a temporary
// b-tree built and dropped on every execution, which cost a live step most of its time.
// The stored rows are the same; the schema, and other connections, keep the constraints.
inline constexpr char kSqliteConnectionPragmas[] =
    "PRAGMA busy_timeout = 5000;\n"
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA ignore_check_constraints = ON;";

// Runs once, inside the opening transaction, when the file has no `flows` table.
inline constexpr char kSqliteSchemaScript[] = R"sql(PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE vorn_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;
INSERT INTO vorn_meta (key, value) VALUES ('schema_version', '1');
CREATE TABLE flows (
  flow_id TEXT PRIMARY KEY,
  entrypoint TEXT NOT NULL,
  args_hash TEXT NOT NULL,
  code_hash TEXT,
  status TEXT NOT NULL CHECK (status IN ('running','completed','failed','dead')),
  lease_holder TEXT,
  lease_expires INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX flows_incomplete ON flows (status, lease_expires);
CREATE TABLE steps (
  flow_id TEXT NOT NULL REFERENCES flows (flow_id),
  seq INTEGER NOT NULL,
  step_key TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('effect','time','random','subprocess','marker')),
  attempt INTEGER NOT NULL DEFAULT 1,
  outcome TEXT NOT NULL CHECK (outcome IN ('ok','error','running')),
  payload BLOB,
  error_class TEXT,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  PRIMARY KEY (flow_id, seq)
);
CREATE INDEX steps_by_key ON steps (flow_id, step_key);
CREATE TABLE cache (
  key TEXT PRIMARY KEY,
  value BLOB NOT NULL,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX cache_expiry ON cache (expires_at);
CREATE TABLE outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  flow_id TEXT REFERENCES flows (flow_id),
  destination TEXT NOT NULL,
  payload BLOB NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','sent','failed'))
);
)sql";

// The queue of flows left for workers to claim (Journal::enqueue_flow): a table added to
// version 1 without changing it, made on every open when missing, which readers that do
// not know it ignore. A row leaves the ready set (not_before cleared) when its flow leaves
// running, by a trigger, whichever statement wrote the status.
inline constexpr char kSqliteQueueScript[] = R"sql(CREATE TABLE IF NOT EXISTS queue (
  flow_id TEXT PRIMARY KEY REFERENCES flows (flow_id),
  entrypoint TEXT NOT NULL,
  enqueued_at INTEGER NOT NULL,
  not_before INTEGER,
  started_at INTEGER
);
CREATE INDEX IF NOT EXISTS queue_ready ON queue (entrypoint, not_before, flow_id)
  WHERE not_before IS NOT NULL;
CREATE INDEX IF NOT EXISTS queue_started ON queue (entrypoint, started_at)
  WHERE started_at IS NOT NULL;
CREATE TRIGGER IF NOT EXISTS queue_leaves AFTER UPDATE OF status ON flows
  WHEN NEW.status != 'running'
BEGIN
  UPDATE queue SET not_before = NULL WHERE flow_id = NEW.flow_id AND not_before IS NOT NULL;
END;
)sql";

// Idempotent (IF NOT EXISTS, ON CONFLICT DO NOTHING): runs as one batch on every open.
inline constexpr char kPostgresSchemaScript[] = R"sql(CREATE TABLE IF NOT EXISTS vorn_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT INTO vorn_meta (key, value) VALUES ('schema_version', '1') ON CONFLICT (key) DO NOTHING;
CREATE TABLE IF NOT EXISTS flows (
  flow_id TEXT PRIMARY KEY,
  entrypoint TEXT NOT NULL,
  args_hash TEXT NOT NULL,
  code_hash TEXT,
  status TEXT NOT NULL CHECK (status IN ('running','completed','failed','dead')),
  lease_holder TEXT,
  lease_expires BIGINT,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS flows_incomplete ON flows (status, lease_expires);
CREATE TABLE IF NOT EXISTS steps (
  flow_id TEXT NOT NULL REFERENCES flows (flow_id),
  seq BIGINT NOT NULL,
  step_key TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('effect','time','random','subprocess','marker')),
  attempt BIGINT NOT NULL DEFAULT 1,
  outcome TEXT NOT NULL CHECK (outcome IN ('ok','error','running')),
  payload BYTEA,
  error_class TEXT,
  started_at BIGINT NOT NULL,
  ended_at BIGINT,
  PRIMARY KEY (flow_id, seq)
);
CREATE INDEX IF NOT EXISTS steps_by_key ON steps (flow_id, step_key);
CREATE TABLE IF NOT EXISTS cache (
  key TEXT PRIMARY KEY,
  value BYTEA NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS cache_expiry ON cache (expires_at);
CREATE TABLE IF NOT EXISTS outbox (
  id BIGSERIAL PRIMARY KEY,
  flow_id TEXT REFERENCES flows (flow_id),
  destination TEXT NOT NULL,
  payload BYTEA NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','sent','failed'))
);
CREATE TABLE IF NOT EXISTS queue (
  flow_id TEXT PRIMARY KEY REFERENCES flows (flow_id),
  entrypoint TEXT NOT NULL,
  enqueued_at BIGINT NOT NULL,
  not_before BIGINT,
  started_at BIGINT
);
CREATE INDEX IF NOT EXISTS queue_ready ON queue (entrypoint, not_before, flow_id)
  WHERE not_before IS NOT NULL;
CREATE INDEX IF NOT EXISTS queue_started ON queue (entrypoint, started_at)
  WHERE started_at IS NOT NULL;
DO $$
BEGIN
  IF to_regprocedure('vorn_queue_leaves()') IS NULL THEN
    CREATE FUNCTION vorn_queue_leaves() RETURNS trigger LANGUAGE plpgsql AS $f$
    BEGIN
      UPDATE queue SET not_before = NULL WHERE flow_id = NEW.flow_id AND not_before IS NOT NULL;
      RETURN NULL;
    END
    $f$;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'queue_leaves'
                 AND tgrelid = 'flows'::regclass) THEN
    CREATE TRIGGER queue_leaves AFTER UPDATE OF status ON flows FOR EACH ROW
      WHEN (NEW.status <> 'running') EXECUTE FUNCTION vorn_queue_leaves();
  END IF;
END
$$;
)sql";

}  // namespace vorn::journal

#endif  // VORN_JOURNAL_SCHEMA_H_
