#include "journal/pg_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/hidden_credentials.h"

namespace vorn::journal {
namespace {

// What PgConnectOptions documents (tcp_user_timeout in milliseconds, the other times in
// seconds).
constexpr std::pair<const char*, const char*> kDefaults[] = {
    {"connect_timeout", "10"}, {"sslmode", "disable"},        {"client_encoding", "UTF8"},
    {"keepalives", "1"},       {"keepalives_idle", "5"},      {"keepalives_interval", "5"},
    {"keepalives_count", "3"}, {"tcp_user_timeout", "20000"},
};

void ignore_notice(void*, const char*) {}

bool succeeded(const PGresult* result) {
  const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

Result<PgConnectOptions, Error> PgConnectOptions::parse(std::string_view location) {
  const std::string text(location);
  char* message = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(text.c_str(), &message);
  if (parsed == nullptr) {
    std::string reason = message != nullptr ? pg_message(message) : "out of memory";
    PQfreemem(message);
    return Error::postgres(scrub_credentials(reason, location));
  }
  PgConnectOptions options;
  for (const PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) options.settings_.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(parsed);
  for (const auto& [keyword, value] : kDefaults) {
    if (!options.get(keyword)) options.settings_.emplace_back(keyword, value);
  }
  options.location_ = text;
  return options;
}

std::optional<std::string_view> PgConnectOptions::get(std::string_view keyword) const {
  for (const auto& [k, v] : settings_) {
    if (k == keyword) return std::string_view(v);
  }
  return std::nullopt;
}

Result<PgConnection, Error> PgConnection::connect(const PgConnectOptions& options) {
  std::vector<const char*> keywords, values;
  for (const auto& [k, v] : options.settings_) {
    keywords.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  std::unique_ptr<PGconn, Finish> conn(PQconnectdbParams(keywords.data(), values.data(), 0));
  if (!conn) return Error::postgres("out of memory");
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  PgConnection out(std::move(conn), options.location_, options.reply_timeout_);
  if (out.broken()) return out.error();
  PQsetnonblocking(out.conn_.get(), 1);
  return out;
}

void PgConnection::read_idle_input() {
  // A server hanging up sends its reason (a FATAL message) and then closes: the first read
  // takes the message, the next meets the end of the stream and marks the connection
  // broken. An idle journal connection gets nothing else but the odd notice, so a few
  // rounds settle it either way.
  for (int round = 0; round < 4 && !broken(); ++round) {
    pollfd ready{PQsocket(conn_.get()), POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) return;
    if (PQconsumeInput(conn_.get()) == 0) return;
  }
}

void PgConnection::reconnect() {
  prepared_.clear();  // prepared statements belong to the session that ends here
  PQreset(conn_.get());
  if (!broken()) PQsetnonblocking(conn_.get(), 1);
}

bool PgConnection::wait_for(short events, std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{PQsocket(conn_.get()), events, 0};
    const int n = poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let libpq meet and report the failure
  }
}

bool PgConnection::flush_until(std::chrono::steady_clock::time_point deadline) {
  PGconn* c = conn_.get();
  for (int flushed = PQflush(c); flushed > 0; flushed = PQflush(c)) {
    if (!wait_for(POLLIN | POLLOUT, deadline)) return false;
    if (PQconsumeInput(c) == 0) break;  // the failure comes back as a result
  }
  return true;
}

bool PgConnection::await_result(std::chrono::steady_clock::time_point deadline) {
  PGconn* c = conn_.get();
  while (PQisBusy(c) != 0) {
    if (!wait_for(POLLIN, deadline)) return false;
    if (PQconsumeInput(c) == 0) break;  // the failure comes back as a result
  }
  return true;
}

Error PgConnection::drop_unanswered() {
  PGconn* c = conn_.get();
  // The reply may still come, into a session nobody waits on: cut the connection so that it
  // reads as broken (the end of the stream) and the next job reconnects.
  shutdown(PQsocket(c), SHUT_RDWR);
  (void)PQconsumeInput(c);
  // Bounded: in pipeline mode libpq has a result (an error) for every statement queued.
  for (int left = 1024; left > 0; --left) {
    PGresult* rest = PQgetResult(c);
    if (rest == nullptr && PQpipelineStatus(c) == PQ_PIPELINE_OFF) break;
    PQclear(rest);
  }
  return Error::postgres("the server did not reply within " +
                         std::to_string(reply_timeout_.count()) +
                         " ms; the connection was dropped");
}

Result<PgResult, Error> PgConnection::finish_command() {
  PGconn* c = conn_.get();
  const auto deadline = std::chrono::steady_clock::now() + reply_timeout_;
  bool answered = flush_until(deadline);
  PGresult* kept = nullptr;  // the first failed result, else the last
  while (answered) {
    if (!await_result(deadline)) {
      answered = false;
      break;
    }
    PGresult* result = PQgetResult(c);
    if (result == nullptr) break;
    if (kept != nullptr && !succeeded(kept)) {
      PQclear(result);
    } else {
      PQclear(kept);
      kept = result;
    }
  }
  if (!answered) {
    PQclear(kept);
    return drop_unanswered();
  }
  if (succeeded(kept)) return PgResult(kept);
  Error error = pg_result_error(c, kept);
  PQclear(kept);
  return error;
}

Error PgConnection::error() const {
  return Error::postgres(scrub_credentials(pg_message(PQerrorMessage(conn_.get())), location_));
}

Result<const std::string*, Error> PgConnection::prepared(const char* sql, const PgParams& params) {
  if (auto known = prepared_.find(sql); known != prepared_.end()) return &known->second;
  std::string name = "vorn_" + std::to_string(prepared_.size() + 1);
  if (PQsendPrepare(conn_.get(), name.c_str(), sql, params.size(), params.types()) == 0) {
    return error();
  }
  if (auto made = finish_command(); !made.ok()) return made.error();
  return &prepared_.emplace(sql, std::move(name)).first->second;
}

Result<PgResult, Error> PgConnection::exec(const char* sql, const PgParams& params) {
  if (broken()) return error();
  auto name = prepared(sql, params);
  if (!name.ok()) return name.error();
  if (PQsendQueryPrepared(conn_.get(), (*name)->c_str(), params.size(), params.values(),
                          params.lengths(), params.formats(), 1) == 0) {
    return error();
  }
  return finish_command();
}

Result<std::vector<std::uint64_t>, PgBatchFailure> PgConnection::exec_batch(
    std::span<const PgStatement> statements) {
  // A failure of the whole batch: the connection's own error when it broke.
  auto whole = [this](Error error) {
    return PgBatchFailure{std::nullopt, broken() ? this->error() : std::move(error)};
  };
  if (broken()) return whole(error());
  std::vector<std::uint64_t> changed(statements.size(), 0);
  if (statements.size() == 1) {
    auto ran = exec(statements[0].sql, *statements[0].params);
    if (!ran.ok()) {
      if (broken()) return whole(std::move(ran).error());
      return PgBatchFailure{0, std::move(ran).error()};
    }
    changed[0] = ran->changed_rows();
    return changed;
  }
  std::vector<const std::string*> names;
  names.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    auto name = prepared(statements[i].sql, *statements[i].params);
    if (!name.ok()) {
      if (broken()) return whole(std::move(name).error());
      return PgBatchFailure{i, std::move(name).error()};
    }
    names.push_back(*name);
  }

  PGconn* c = conn_.get();
  if (PQenterPipelineMode(c) == 0) return whole(error());
  // Every statement, then the Sync that ends the implicit transaction they share.
  bool sent = true;
  for (std::size_t i = 0; sent && i < statements.size(); ++i) {
    const PgParams& p = *statements[i].params;
    sent = PQsendQueryPrepared(c, names[i]->c_str(), p.size(), p.values(), p.lengths(), p.formats(),
                               1) != 0;
  }
  if (!sent || PQpipelineSync(c) == 0) {
    // libpq could not queue a message (out of memory, or the connection broke): what it
    // queued may be half a pipeline, so the session is given up and opened again.
    Error failed = error();
    (void)drop_unanswered();
    return whole(std::move(failed));
  }

  const auto deadline = std::chrono::steady_clock::now() + reply_timeout_;
  if (!flush_until(deadline)) return whole(drop_unanswered());
  std::optional<PgBatchFailure> failure;
  auto lost = [&] {
    // Only a connection that broke leaves a result missing.
    Error why = broken() ? error() : Error::postgres("the server's reply to a batch ended early");
    (void)drop_unanswered();
    return whole(std::move(why));
  };
  // The results come in order: one for each statement (an error for the first that
  // failed, "aborted" for those the server then skipped), each followed by a null; then
  // the Sync's, after an error of the commit if it failed.
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (!await_result(deadline)) return whole(drop_unanswered());
    PGresult* result = PQgetResult(c);
    if (result == nullptr) return lost();
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      changed[i] = std::strtoull(PQcmdTuples(result), nullptr, 10);
    } else if (status != PGRES_PIPELINE_ABORTED && !failure) {
      failure = PgBatchFailure{i, pg_result_error(c, result)};
    }
    PQclear(result);
    // The null that ends this statement's results (a statement of the journal has one).
    for (int extra = 0;; ++extra) {
      if (!await_result(deadline)) return whole(drop_unanswered());
      PGresult* more = PQgetResult(c);
      if (more == nullptr) break;
      PQclear(more);
      if (extra > 8) return lost();
    }
  }
  for (int nulls = 0;;) {
    if (!await_result(deadline)) return whole(drop_unanswered());
    PGresult* result = PQgetResult(c);
    if (result == nullptr) {
      if (broken() || ++nulls > 1) return lost();
      continue;
    }
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_PIPELINE_SYNC && !failure) {
      failure = PgBatchFailure{std::nullopt, pg_result_error(c, result)};
    }
    PQclear(result);
    if (status == PGRES_PIPELINE_SYNC) break;
  }
  if (PQexitPipelineMode(c) == 0) {
    Error stuck = error();
    (void)drop_unanswered();
    return whole(std::move(stuck));
  }
  // A statement that failed because the connection broke is not the statement's fault.
  if (broken()) return whole(error());
  if (failure) return *std::move(failure);
  return changed;
}

Status<Error> PgConnection::exec_script(const char* sql) {
  if (broken()) return error();
  if (PQsendQuery(conn_.get(), sql) == 0) return error();
  auto ran = finish_command();
  if (!ran.ok()) return ran.error();
  return {};
}

}  // namespace vorn::journal
