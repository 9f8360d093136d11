// The throw-away PostgreSQL that the cluster tests stand on: reachable by the URI it hands out,
// only through its own socket, and restartable on the same data.
#include "support/temporary_postgres.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>

namespace service_test {
namespace temporary_postgres_test {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// PQconnectdb returns a connection object even when connecting fails, so the caller checks
// PQstatus; the deleter runs PQfinish when the pointer goes out of scope.
Connection connect(const std::string& uri) { return {PQconnectdb(uri.c_str()), &PQfinish}; }

// The one value of a one-row result; any other outcome gives the connection's error in angle
// brackets, so a failed comparison shows why.
std::string query_one(PGconn* conn, const char* sql) {
  PGresult* result = PQexec(conn, sql);
  std::string value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                          ? PQgetvalue(result, 0, 0)
                          : std::string("<") + PQerrorMessage(conn) + ">";
  PQclear(result);
  return value;
}

TEST(TemporaryPostgres, ServesItsDatabasesOnItsSocketOnlyAndKeepsThemOverARestart) {
  if (const auto why = TemporaryPostgres::unavailable(); !why.empty()) GTEST_SKIP() << why;
  TemporaryPostgres cluster;
  const auto uri = cluster.create_database("kept");
  {
    auto conn = connect(uri);
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    // An empty listen_addresses means the server listens on no TCP address, only its own socket.
    EXPECT_EQ(query_one(conn.get(), "SHOW listen_addresses"), "");
    EXPECT_EQ(query_one(conn.get(), "SELECT current_database()"), "kept");
    // Its result goes unchecked; the read after the restart fails if the row was not stored.
    PQclear(PQexec(conn.get(), "CREATE TABLE marks (n integer); INSERT INTO marks VALUES (7)"));
  }
  cluster.stop();
  // With the server stopped the same URI must not connect.
  EXPECT_NE(PQstatus(connect(uri).get()), CONNECTION_OK);
  cluster.start();
  auto conn = connect(uri);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  // The row written before the stop is read back on the same data.
  EXPECT_EQ(query_one(conn.get(), "SELECT n FROM marks"), "7");
}

}  // namespace temporary_postgres_test
}  // namespace service_test
