#include "journal/pg_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

Result<PgResult, Error> PgConnection::finish_command() {
  PGconn* c = conn_.get();
  const auto deadline = std::chrono::steady_clock::now() + reply_timeout_;
  bool answered = true;
  for (int flushed = PQflush(c); flushed > 0; flushed = PQflush(c)) {
    if (!wait_for(POLLIN | POLLOUT, deadline)) {
      answered = false;
      break;
    }
    if (PQconsumeInput(c) == 0) break;  // the failure comes back as a result below
  }
  PGresult* kept = nullptr;  // the first failed result, else the last
  while (answered) {
    while (PQisBusy(c) != 0) {
      if (!wait_for(POLLIN, deadline)) {
        answered = false;
        break;
      }
      if (PQconsumeInput(c) == 0) break;
    }
    if (!answered) break;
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
    // The reply may still come, into a session nobody waits on: cut the connection so that
    // it reads as broken (the end of the stream) and the next job reconnects.
    shutdown(PQsocket(c), SHUT_RDWR);
    (void)PQconsumeInput(c);
    while (PGresult* rest = PQgetResult(c)) PQclear(rest);
    return Error::postgres("the server did not reply within " +
                           std::to_string(reply_timeout_.count()) +
                           " ms; the connection was dropped");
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

Status<Error> PgConnection::exec_script(const char* sql) {
  if (broken()) return error();
  if (PQsendQuery(conn_.get(), sql) == 0) return error();
  auto ran = finish_command();
  if (!ran.ok()) return ran.error();
  return {};
}

}  // namespace vorn::journal
