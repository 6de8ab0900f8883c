/*
 * Checks three credential-masking functions against fixed input and expected-output pairs.
 * hide_credentials handles postgres connection texts. hide_location_credentials handles any
 * journal location text. scrub_credentials rewrites quoted fragments of an error message that
 * carry the location's secrets. Each table is walked once, and the input is streamed into the
 * failure message so a mismatch names its case.
 */
#include "api/hidden_credentials.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

// One case: the raw text and the exact masked form expected back.
struct Shown {
  const char* text;
  const char* shown;
};

TEST(HiddenCredentialsTest, MessagesShowConnectionTextsWithoutSecrets) {
  // The user part before the last "@" becomes "***" with or without a password. Text without a
  // scheme is replaced whole by the malformed marker. Values of password and sslpassword
  // parameters are masked, and their names are kept as written. A near name such as passwords, or
  // a password with no "=", is left alone.
  const Shown cases[] = {
      {"postgres://user:pw@db.internal:5432/app", "postgres://***@db.internal:5432/app"},
      {"postgresql://user:pw@db.internal/app", "postgresql://***@db.internal/app"},
      {"postgres://user@db.internal/app", "postgres://***@db.internal/app"},
      {"postgres://user:p@ss@db/app", "postgres://***@db/app"},  // the last "@" ends them
      {"postgres://db.internal:5432/app", "postgres://db.internal:5432/app"},
      {"db.internal:5432/app", "postgres://<malformed>"},
      {"postgres://db/app?sslmode=require&password=pw&connect_timeout=2",
       "postgres://db/app?sslmode=require&password=***&connect_timeout=2"},
      {"postgres://u:pw@db/app?password=pw2", "postgres://***@db/app?password=***"},
      // libpq decodes a parameter's name before it reads it.
      {"postgres://db/app?pass%77ord=pw&x=1", "postgres://db/app?pass%77ord=***&x=1"},
      {"postgres://db/app?%70%61%73%73%77%6F%72%64=pw",
       "postgres://db/app?%70%61%73%73%77%6F%72%64=***"},
      {"postgres://db/app?sslpassword=key&passwords=x",
       "postgres://db/app?sslpassword=***&passwords=x"},
      {"postgres://db/app?password", "postgres://db/app?password"},
  };
  for (const Shown& c : cases) EXPECT_EQ(hide_credentials(c.text), c.shown) << c.text;
}

TEST(HiddenCredentialsTest, AnyLocationTextKeepsItsSecretsOutOfMessages) {
  // Here text that is not a postgres URL passes through unchanged instead of being marked
  // malformed. The scheme matches in any case. A single-slash form loses its user part along with
  // the slash, and password parameters are masked under any scheme.
  const Shown cases[] = {
      {"file:/srv/a@b:c.db", "file:/srv/a@b:c.db"},
      {"/tmp/j.db", "/tmp/j.db"},
      {"postgresql://u:pw@h/db", "postgresql://***@h/db"},
      {"Postgres://u:pw@h/db", "Postgres://***@h/db"},
      {"postgres:/u:pw@h/db", "postgres:***@h/db"},
      {"sqlite:x?password=pw", "sqlite:x?password=***"},
      {"postgres://", "postgres://"},
  };
  for (const Shown& c : cases) EXPECT_EQ(hide_location_credentials(c.text), c.shown) << c.text;
}

TEST(HiddenCredentialsTest, ScrubbedMessagesLoseQuotedSecrets) {
  // The location supplies the secrets to look for, and only text between double quotes is
  // rewritten, as the unquoted case shows.
  const std::string location = "postgres://u:pw@h/db";
  EXPECT_EQ(scrub_credentials("bad URI: \"postgres://u:pw@h/db\"", location),
            "bad URI: \"postgres://***@h/db\"");
  EXPECT_EQ(scrub_credentials("invalid token: \"pw\" near \"h\"", location),
            "invalid token: \"***\" near \"h\"");
  EXPECT_EQ(scrub_credentials("no quotes around pw here", location), "no quotes around pw here");
  // A percent-encoded secret, quoted as written or as decoded.
  const std::string encoded = "postgres://h/db?pass%77ord=s%65cret";
  EXPECT_EQ(scrub_credentials("bad value \"s%65cret\" and \"secret\"", encoded),
            "bad value \"***\" and \"***\"");
}

}  // namespace
}  // namespace vorn
