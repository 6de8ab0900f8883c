/*
 * Turns PostgreSQL connection texts into forms fit for messages, and strips their secrets from
 * client error messages. hide_credentials and hide_location_credentials rewrite the
 * user-and-password part to "***" and then pass the result through without_password_params, which
 * rebuilds the query with each secret parameter's value hidden. scrub_credentials first gathers
 * every secret of the connection: secret query values and the user info, each as written and
 * percent-decoded. It then replaces the connection text in the message and hides every
 * double-quoted span that contains one of those secrets. Parameter names count as secret after
 * percent-decoding, the way libpq reads them.
 */
#include "api/hidden_credentials.h"

#include <vector>

namespace vorn {
namespace {

constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kHidden = "***";
constexpr std::string_view kFileScheme = "file:";
// The connection parameters whose values are secrets.
constexpr std::string_view kSecretParams[] = {"password", "sslpassword"};

// Gives the value of one hexadecimal digit in either case, or -1 for any other character, so that
// percent_decoded can leave a malformed escape alone.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with every "%XX" decoded, as libpq reads the parts of a URI; a "%" without two
// hexadecimal digits after it stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The escape needs two characters after the "%", so in "a%4" the "%" stays literal. Decoding
    // is a single pass: "%2577" yields "%77", not "w".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Matches exactly and case-sensitively after decoding: "pass%77ord" decodes to "password" and
// counts, while "Password" does not.
bool is_secret_param(std::string_view name) {
  const std::string decoded = percent_decoded(name);
  for (std::string_view secret : kSecretParams) {
    if (decoded == secret) return true;
  }
  return false;
}

// One "name=value" parameter of a query, as written.
struct QueryParam {
  std::string_view text;   // the whole parameter
  std::string_view name;   // before the first "="
  std::string_view value;  // after it (empty when there is none)
  // True only for a parameter that has an "=" and whose decoded name is secret; a bare "password"
  // with no value is not secret.
  bool secret;
};

// The parameters of the query part of `text` (after its first "?").
std::vector<QueryParam> query_params(std::string_view text) {
  std::vector<QueryParam> params;
  // Only the first "?" starts the query, and later ones stay inside parameter text. An empty query
  // such as "db?" still yields one parameter with empty text, so rebuilding keeps the trailing
  // "?".
  const auto query = text.find('?');
  if (query == std::string_view::npos) return params;
  std::string_view rest = text.substr(query + 1);
  while (true) {
    // With no "&" left, substr(0, npos) takes the rest of the query as the last parameter.
    const auto amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    const auto eq = param.find('=');
    const std::string_view name = param.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
    params.push_back({param, name, value, eq != std::string_view::npos && is_secret_param(name)});
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return params;
}

// `text` with the value of every secret query parameter replaced.
std::string without_password_params(std::string_view text) {
  const auto query = text.find('?');
  if (query == std::string_view::npos) return std::string(text);
  // The part up to and including "?" is copied unchanged. Parameters are then re-joined with "&"
  // in their original order, so an empty parameter between "&&" survives.
  std::string out(text.substr(0, query + 1));
  bool first = true;
  for (const QueryParam& p : query_params(text)) {
    if (!first) out.push_back('&');
    first = false;
    if (p.secret) {
      // The name is kept as written, percent-encoding included: "pass%77ord=x" becomes
      // "pass%77ord=***".
      out.append(p.name).append("=").append(kHidden);
    } else {
      out.append(p.text);
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position, so it changes nothing.
  if (from.empty()) return;
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    // Searching resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again and the loop ends.
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// A secret as written and, when it differs, as libpq decodes it.
void add_secret(std::vector<std::string>& secrets, std::string_view secret) {
  // Empty secrets are skipped, because an empty string occurs in every quoted span and would hide
  // them all.
  if (secret.empty()) return;
  secrets.emplace_back(secret);
  std::string decoded = percent_decoded(secret);
  // Both forms go on the list: "s%40cret" adds "s%40cret" and "s@cret".
  if (decoded != secret && !decoded.empty()) secrets.push_back(std::move(decoded));
}

}  // namespace

std::string hide_credentials(std::string_view connection) {
  const auto scheme_end = connection.find(kSchemeEnd);
  // Without "://" the text is not split at all, so none of it is shown.
  if (scheme_end == std::string_view::npos) return "postgres://<malformed>";
  const std::string_view rest = connection.substr(scheme_end + kSchemeEnd.size());
  const auto at = rest.rfind('@');
  // With no "@" there is no user info, and only query secrets are hidden.
  if (at == std::string_view::npos) return without_password_params(connection);
  std::string shown(connection.substr(0, scheme_end));
  shown.append("://").append(kHidden).append("@").append(rest.substr(at + 1));
  return without_password_params(shown);
}

std::string hide_location_credentials(std::string_view location) {
  // A "file:" location is returned untouched, query-like parts included.
  if (location.starts_with(kFileScheme)) return std::string(location);
  if (location.find(kSchemeEnd) != std::string_view::npos) return hide_credentials(location);
  const auto colon = location.find(':');
  const auto at = location.rfind('@');
  // Hiding the user info needs an ":" before the last "@"; otherwise only query secrets are
  // hidden.
  if (colon == std::string_view::npos || at == std::string_view::npos || at < colon) {
    return without_password_params(location);
  }
  // Keeps the text up to the first ":" and from the last "@": "postgres:u:pw@host/db" becomes
  // "postgres:***@host/db".
  std::string shown(location.substr(0, colon + 1));
  shown.append(kHidden).append(location.substr(at));
  return without_password_params(shown);
}

std::string scrub_credentials(std::string_view message, std::string_view connection) {
  std::vector<std::string> secrets;
  // Only parameters that have an "=" and a secret name contribute, and add_secret drops empty
  // values.
  for (const QueryParam& p : query_params(connection)) {
    if (p.secret) add_secret(secrets, p.value);
  }
  const auto scheme_end = connection.find(kSchemeEnd);
  if (scheme_end != std::string_view::npos) {
    const std::string_view rest = connection.substr(scheme_end + kSchemeEnd.size());
    const auto at = rest.rfind('@');
    if (at != std::string_view::npos && at > 0) {
      const std::string_view userinfo = rest.substr(0, at);
      // The whole user info and the password after its first ":" are both secrets: for "u:pw" the
      // list gets "u:pw" and "pw".
      add_secret(secrets, userinfo);
      const auto colon = userinfo.find(':');
      if (colon != std::string_view::npos) add_secret(secrets, userinfo.substr(colon + 1));
    }
  }

  std::string out(message);
  const std::string hidden = hide_credentials(connection);
  // Each verbatim copy of the connection text is swapped first, so the quoted-span pass below sees
  // only its hidden form.
  replace_all(out, connection, hidden);
  // Walks quoted spans from left to right and consumes each pair of quotes once, so a closing
  // quote never opens the next span.
  for (auto open = out.find('"'); open != std::string::npos; open = out.find('"', open + 1)) {
    const auto close = out.find('"', open + 1);
    if (close == std::string::npos) break;
    const std::string_view quoted = std::string_view(out).substr(open + 1, close - open - 1);
    bool secret = false;
    // This is a substring match: a quoted span that contains a secret anywhere is hidden whole.
    for (const std::string& s : secrets) secret = secret || quoted.find(s) != quoted.npos;
    // A span equal to the hidden connection text is left as it is, even when a secret string also
    // occurs in it.
    if (secret && quoted != hidden) {
      out.replace(open + 1, quoted.size(), kHidden);
      // Moves `open` onto the new closing quote, 4 past the opening one once "***" is in place, so
      // the next search starts after it.
      open += kHidden.size() + 1;
    } else {
      open = close;
    }
  }
  return out;
}

}  // namespace vorn
