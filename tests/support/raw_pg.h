#ifndef VORN_TESTS_SUPPORT_RAW_PG_H_
#define VORN_TESTS_SUPPORT_RAW_PG_H_

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

namespace vorn::testing {

// A separate plain connection to a PostgreSQL database, for inspecting or tampering with
// a journal. Connects on first use, so a test may create it before forking children.
class RawPg {
 public:
  explicit RawPg(std::string location) : location_(std::move(location)) {}

  void exec(const std::string& sql) {
    PGresult* r = run(sql);
    const ExecStatusType status = PQresultStatus(r);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << sql << ": " << PQresultErrorMessage(r);
    PQclear(r);
  }

  // Every row of the query, columns joined by '|', NULL as "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    PGresult* r = run(sql);
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << sql << ": " << PQresultErrorMessage(r);
    for (int i = 0; i < PQntuples(r); ++i) {
      std::string row;
      for (int c = 0; c < PQnfields(r); ++c) {
        if (c > 0) row += '|';
        row += PQgetisnull(r, i, c) ? "NULL" : PQgetvalue(r, i, c);
      }
      out.push_back(row);
    }
    PQclear(r);
    return out;
  }

  // The single value of a one-row, one-column query ("" when there is none).
  std::string value(const std::string& sql) {
    auto all = rows(sql);
    EXPECT_EQ(all.size(), 1u) << sql;
    return all.empty() ? std::string() : all[0];
  }

 private:
  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };

  // Runs `sql`, once more on a fresh connection if the server had closed this one (a
  // test restarted the server).
  PGresult* run(const std::string& sql) {
    PGresult* r = PQexec(conn(), sql.c_str());
    if (PQstatus(conn_.get()) == CONNECTION_BAD) {
      PQclear(r);
      PQreset(conn_.get());
      r = PQexec(conn_.get(), sql.c_str());
    }
    return r;
  }

  PGconn* conn() {
    if (!conn_) {
      conn_.reset(PQconnectdb(location_.c_str()));
      EXPECT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
      PQsetNoticeProcessor(
          conn_.get(), [](void*, const char*) {}, nullptr);
    }
    return conn_.get();
  }

  std::string location_;
  std::unique_ptr<PGconn, Finish> conn_;
};

}  // namespace vorn::testing

#endif  // VORN_TESTS_SUPPORT_RAW_PG_H_
