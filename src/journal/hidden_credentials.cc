/*
 * Hides the credentials in PostgreSQL connection strings before they are shown. hide_credentials
 * replaces the whole user part before the last '@' with "***", along with each password= query
 * value. scrub_credentials first swaps every exact copy of the connection string in a message for
 * the hidden form. It then masks each double-quoted span that contains the user part, the
 * password, or a password= value.
 */
#include "journal/hidden_credentials.h"

#include <vector>

namespace vorn::journal {
namespace {

constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kPasswordParam = "password=";
constexpr std::string_view kHidden = "***";

// The values of the "password=" parameters in the query part of `text` (after its first
// "?"), as written.
std::vector<std::string_view> password_params(std::string_view text) {
  // Only the first '?' starts the query. Parameters split on '&', and "password=" must match
  // exactly, case included.
  std::vector<std::string_view> values;
  const auto query = text.find('?');
  if (query == std::string_view::npos) return values;
  std::string_view rest = text.substr(query + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    // "password=" with nothing after it adds an empty value, which scrub_credentials ignores.
    if (param.starts_with(kPasswordParam)) values.push_back(param.substr(kPasswordParam.size()));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return values;
}

// `text` with the value of every "password=" query parameter replaced.
std::string without_password_params(std::string_view text) {
  const auto query = text.find('?');
  if (query == std::string_view::npos) return std::string(text);
  // Everything up to and including the '?' is kept unchanged.
  std::string out(text.substr(0, query + 1));
  std::string_view rest = text.substr(query + 1);
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    if (param.starts_with(kPasswordParam)) {
      // "host=a&password=x" becomes "host=a&password=***".
      out.append(kPasswordParam).append(kHidden);
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    rest.remove_prefix(amp + 1);
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again. The empty-`from` guard prevents an endless loop.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string hide_credentials(std::string_view connection) {
  const auto scheme_end = connection.find(kSchemeEnd);
  // With no scheme, nothing of the input is shown.
  if (scheme_end == std::string_view::npos) return "postgres://<malformed>";
  const std::string_view rest = connection.substr(scheme_end + kSchemeEnd.size());
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return without_password_params(connection);
  std::string shown(connection.substr(0, scheme_end));
  shown.append("://").append(kHidden).append("@").append(rest.substr(at + 1));
  return without_password_params(shown);
}

std::string scrub_credentials(std::string_view message, std::string_view connection) {
  std::vector<std::string_view> secrets = password_params(connection);
  const auto scheme_end = connection.find(kSchemeEnd);
  if (scheme_end != std::string_view::npos) {
    const std::string_view rest = connection.substr(scheme_end + kSchemeEnd.size());
    const auto at = rest.rfind('@');
    if (at != std::string_view::npos && at > 0) {
      const std::string_view userinfo = rest.substr(0, at);
      secrets.push_back(userinfo);
      const auto colon = userinfo.find(':');
      // "u:" with an empty password adds only the user part.
      if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
        secrets.push_back(userinfo.substr(colon + 1));
      }
    }
  }

  std::string out(message);
  const std::string hidden = hide_credentials(connection);
  replace_all(out, connection, hidden);
  // Each '"' is paired with the next one as an opening and closing quote.
  for (auto open = out.find('"'); open != std::string::npos; open = out.find('"', open + 1)) {
    const auto close = out.find('"', open + 1);
    if (close == std::string::npos) break;
    const std::string_view quoted = std::string_view(out).substr(open + 1, close - open - 1);
    bool secret = false;
    for (std::string_view s : secrets)
      secret = secret || (!s.empty() && quoted.find(s) != quoted.npos);
    // A span that is exactly the hidden connection string is left as it is.
    if (secret && quoted != hidden) {
      out.replace(open + 1, quoted.size(), kHidden);
      // This moves open onto the closing quote of the masked span, so the next search starts after
      // it.
      open += kHidden.size() + 1;
    } else {
      // Starting from the closing quote keeps it from being taken as the next span's opening.
      open = close;
    }
  }
  return out;
}

}  // namespace vorn::journal
