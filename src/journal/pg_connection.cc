#include "journal/pg_connection.h"

#include <poll.h>

#include "journal/hidden_credentials.h"

namespace vorn::journal {
namespace {

constexpr std::pair<const char*, const char*> kDefaults[] = {
    {"connect_timeout", "10"},
    {"sslmode", "disable"},
    {"client_encoding", "UTF8"},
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
  PgConnection out(std::move(conn), options.location_);
  if (out.broken()) return out.error();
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
}

Error PgConnection::error() const {
  return Error::postgres(scrub_credentials(pg_message(PQerrorMessage(conn_.get())), location_));
}

Result<const std::string*, Error> PgConnection::prepared(const char* sql, const PgParams& params) {
  if (auto known = prepared_.find(sql); known != prepared_.end()) return &known->second;
  std::string name = "vorn_" + std::to_string(prepared_.size() + 1);
  PGresult* made = PQprepare(conn_.get(), name.c_str(), sql, params.size(), params.types());
  if (!succeeded(made)) {
    Error error = pg_result_error(conn_.get(), made);
    PQclear(made);
    return error;
  }
  PQclear(made);
  return &prepared_.emplace(sql, std::move(name)).first->second;
}

Result<PgResult, Error> PgConnection::exec(const char* sql, const PgParams& params) {
  if (broken()) return error();
  auto name = prepared(sql, params);
  if (!name.ok()) return name.error();
  PGresult* result = PQexecPrepared(conn_.get(), (*name)->c_str(), params.size(), params.values(),
                                    params.lengths(), params.formats(), 1);
  if (succeeded(result)) return PgResult(result);
  Error error = pg_result_error(conn_.get(), result);
  PQclear(result);
  return error;
}

Status<Error> PgConnection::exec_script(const char* sql) {
  if (broken()) return error();
  PGresult* result = PQexec(conn_.get(), sql);
  const bool ok = succeeded(result);
  Status<Error> status;
  if (!ok) status = pg_result_error(conn_.get(), result);
  PQclear(result);
  return status;
}

}  // namespace vorn::journal
