// A generated table of the ways a URL or a proxy setting carrying secrets is written: its scheme
// (special, non-special, without slashes, with backslashes, in capitals, none, and the typos
// "http//", "https//", "socks5//", "http;//"), its user (plain, `DOMAIN\user`, with backslashes),
// a password holding each reserved character raw and percent-encoded, its host (IPv4, IPv6), with
// and without a path, query and fragment, and the way it stands in a text (plain, quoted,
// JSON-escaped, nested in another URL's path or query; percent-encoded whole as a field's value,
// its marks written as HTML entities; or, without scheme and host, as a request target whose query
// carries a signature). Every row plants its own markers (user,
// both halves of the password, the query and fragment values), so finding one anywhere says
// which row leaked. Also the fields whose key names a secret, in their JSON, quoted and
// `key=value` spellings.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vellumo::tests::secret_spellings {

struct Spelling {
  std::string name;     // the row's dimensions, for the matrix and for failures
  std::string proxy;    // scheme, user-info and host: a proxy setting
  std::string url;      // the proxy text with a path, query and fragment (or without: every other row)
  std::string written;  // the URL as it stands in a text
  std::string scheme_form, user_form, password_form, host_form, wrap_form;
  std::vector<std::string> secrets;  // none may come out
};

inline const std::vector<std::string>& scheme_forms() {
  static const std::vector<std::string> forms = {"http://", "https://", "HTTP://", "http:",  "http:/",
                                                 "http:\\\\", "ws://",   "socks5://", "ftp:",   "",
                                                 "http//",  "https//", "socks5//", "http;//"};
  return forms;
}

// Every reserved character of a URL (and the backslash), raw and percent-encoded.
inline const std::vector<std::string>& password_separators() {
  static const std::vector<std::string> separators = [] {
    const std::string reserved = ":/?#[]@!$&'()*+,;=\\";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::vector<std::string> out;
    for (char c : reserved) out.push_back(std::string(1, c));
    for (char c : reserved) {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back(std::string("%") + kHex[byte >> 4] + kHex[byte & 15]);
    }
    return out;
  }();
  return separators;
}

inline const std::vector<std::string>& user_forms() {
  static const std::vector<std::string> forms = {"plain", "DOMAIN\\user", "back\\sl\\ashes"};
  return forms;
}

inline const std::vector<std::string>& wrap_forms() {
  static const std::vector<std::string> forms = {"plain",          "single-quoted",   "double-quoted",  "json-escaped",
                                                 "nested-in-path", "nested-in-query", "percent-encoded", "entity-encoded",
                                                 "request-target"};
  return forms;
}

// Every byte but a letter, a digit and "-._~" as "%XX" (a URL written as another field's value).
inline std::string percent_encoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// The marks of a URL's structure (":", "/", "?", "#", "@") as numeric HTML entities.
inline std::string entity_encoded(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == ':' || c == '/' || c == '?' || c == '#' || c == '@') {
      out += "&#" + std::to_string(static_cast<int>(c)) + ";";
    } else {
      out += c;
    }
  }
  return out;
}

// The query parameters a signed or tokened request target carries its secret in.
inline const std::vector<std::string>& signed_parameters() {
  static const std::vector<std::string> names = {"X-Amz-Signature", "X-Goog-Signature", "sig",
                                                 "Signature",       "code",             "client_assertion"};
  return names;
}

inline std::string json_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '/') {
      out += "\\/";
      continue;
    }
    out += c;
  }
  return out;
}

// One row. `id` makes its markers unique; `host` is where a proxy or download of the row goes.
inline Spelling make_spelling(std::size_t id, std::size_t scheme, std::size_t user, std::size_t password,
                              std::size_t wrap, bool ipv6, bool with_path, const std::string& host,
                              const std::string& ipv6_host) {
  const std::string tag = std::to_string(id);
  const std::string user_marker = "zu" + tag + "q";
  const std::string first = "za" + tag + "q";
  const std::string second = "zb" + tag + "q";
  const std::string query = "zq" + tag + "q";
  const std::string fragment = "zf" + tag + "q";
  Spelling row;
  row.scheme_form = scheme_forms()[scheme];
  row.user_form = user_forms()[user];
  row.password_form = password_separators()[password];
  row.host_form = ipv6 ? "ipv6" : "ipv4";
  row.wrap_form = wrap_forms()[wrap];
  std::string user_text = user_marker;
  if (user == 1) user_text = "CORP\\" + user_marker;
  if (user == 2) user_text = "a\\" + user_marker + "\\c";
  row.proxy = row.scheme_form + user_text + ":" + first + row.password_form + second + "@" + (ipv6 ? ipv6_host : host);
  row.url = row.proxy + (with_path ? "/s/f.bin?X-Amz-Signature=" + query + "&p=1#frag=" + fragment : "");
  row.secrets = {user_marker, first, second};
  if (with_path) {
    row.secrets.push_back(query);
    row.secrets.push_back(fragment);
  }
  switch (wrap) {
    case 0: row.written = row.url; break;
    case 1: row.written = "'" + row.url + "'"; break;
    case 2: row.written = "\"" + row.url + "\""; break;
    case 3: row.written = "{\"u\":\"" + json_escaped(row.url) + "\"}"; break;
    case 4: row.written = "http://outer.example/r/" + row.url; break;
    case 5: row.written = "https://outer.example/r?next=" + row.url; break;
    case 6: row.written = "redirect=" + percent_encoded(row.url) + "&b=1"; break;
    case 7: row.written = "<a href=\"" + entity_encoded(row.url) + "\">"; break;
    default: {
      // What a server's log line or error page quotes of the request: its target alone.
      const std::string& parameter = signed_parameters()[id % signed_parameters().size()];
      row.written = "GET /s/f.bin?X-Expires=1&" + parameter + "=" + query + "&p=1#frag=" + fragment + " HTTP/1.1";
      if (!with_path) row.secrets.insert(row.secrets.end(), {query, fragment});
      break;
    }
  }
  row.name = "scheme=" + row.scheme_form + " user=" + row.user_form + " password=" + row.password_form +
             " host=" + row.host_form + (with_path ? " path" : "") + " wrap=" + row.wrap_form;
  return row;
}

// Every pair of (scheme, user), (scheme, wrap) and every password character, the other
// dimensions turning with the row: the table the real program is driven with.
inline std::vector<Spelling> covering_spellings(const std::string& host, const std::string& ipv6_host) {
  std::vector<Spelling> rows;
  std::size_t id = 0;
  const auto add = [&](std::size_t scheme, std::size_t user, std::size_t password, std::size_t wrap) {
    rows.push_back(make_spelling(id, scheme, user, password, wrap, id % 5 == 4, id % 2 == 0, host, ipv6_host));
    ++id;
  };
  const std::size_t schemes = scheme_forms().size(), users = user_forms().size(),
                    passwords = password_separators().size(), wraps = wrap_forms().size();
  for (std::size_t s = 0; s < schemes; ++s) {
    for (std::size_t u = 0; u < users; ++u) add(s, u, (s * users + u) % passwords, (s + u) % wraps);
  }
  for (std::size_t p = 0; p < passwords; ++p) add(p % schemes, p % users, p, p % wraps);
  for (std::size_t s = 0; s < schemes; ++s) {
    for (std::size_t w = 0; w < wraps; ++w) add(s, w % users, (s * wraps + w * 7) % passwords, w);
  }
  return rows;
}

// The whole product of the dimensions (for the pure functions, which cost microseconds a row).
inline std::vector<Spelling> every_spelling(const std::string& host, const std::string& ipv6_host) {
  std::vector<Spelling> rows;
  std::size_t id = 0;
  for (std::size_t s = 0; s < scheme_forms().size(); ++s) {
    for (std::size_t u = 0; u < user_forms().size(); ++u) {
      for (std::size_t p = 0; p < password_separators().size(); ++p) {
        for (std::size_t w = 0; w < wrap_forms().size(); ++w) {
          for (int variant = 0; variant < 2; ++variant) {
            rows.push_back(make_spelling(id, s, u, p, w, (id / 2) % 3 == 2, variant == 0, host, ipv6_host));
            ++id;
          }
        }
      }
    }
  }
  return rows;
}

// The ways a server echoes a request's credentials back (an error page, a reason phrase, a
// child's output): each form's "$S$" stands where the credential goes.
inline const std::vector<std::pair<std::string, std::string>>& header_forms() {
  static const std::vector<std::pair<std::string, std::string>> forms = {
      {"header array", R"({"request_headers": {"Authorization": ["Bearer $S$"]}})"},
      {"api key array", R"({"headers": {"X-Api-Key": ["$S$"]}})"},
      {"nested header objects", R"({"token": [{"value": "$S$", "kind": "access"}]})"},
      {"header line", "X-Auth-Token: $S$"},
      {"reason phrase", "Unauthorized X-Auth-Token: $S$"},
      {"cookie", "Cookie: sessionid=$S$; theme=dark"},
      {"set-cookie", "Set-Cookie: sessionid=$S$; Path=/; HttpOnly"},
      {"proxy authorization", "Proxy-Authorization: Basic $S$=="},
      {"passphrase", R"({"passphrase": "$S$"})"},
      {"private key", R"({"private_key": "$S$"})"},
      {"bearer in a sentence", "the client sent Bearer $S$ to the server"},
      {"doubly escaped", R"({\\\"api_key\\\":\\\"$S$\\\"})"},
      {"escaped header array", R"({\"headers\":{\"X-Api-Key\":[\"$S$\"]}})"},
      {"escaped header line", R"({"page":"HTTP/1.1 401\r\nX-Auth-Token: $S$\r\n"})"},
      {"header array after a misplaced quote", R"(passwd:[" {"headers": {"X-Api-Key": ["$S$"]}}"])"},
      {"header array inside a key a quote made", R"(pass:[' {"headers": {"X-Api-Key": ["$S$"]}} pass:[':])"},
  };
  return forms;
}

// Further shapes in which a secret-named field or a credential header stands (a request dump, a
// config file, a command line, an error page, a form body): each form's "$S$" is the secret.
inline const std::vector<std::pair<std::string, std::string>>& field_shape_forms() {
  static const std::vector<std::pair<std::string, std::string>> forms = {
      {"token key, colon, mid-line", "oauth callback: access_token: $S$ expires_in: 3599"},
      {"camel-case token key, colon", "stored refreshToken: $S$ for alice"},
      {"credential-like token value", "[mcp-stderr:s]   - token: $S$"},
      {"header as name/value record", R"({"name": "X-Api-Key", "value": "$S$"})"},
      {"authorization as name/value record", R"({"name":"Authorization","value":"Bearer $S$"})"},
      {"cookie as escaped name/value record", R"({\"name\":\"Cookie\",\"value\":\"sessionid=$S$\"})"},
      {"header as form name/value", "name=X-Api-Key&value=$S$&x=1"},
      {"header as a [name, value] pair", R"({"headers": [["X-Api-Key", "$S$"]]})"},
      {"header as a tuple", "headers=[('Authorization', 'Token $S$')]"},
      {"bare value holding a comma", "connect host=db password=Hunt3r,$S$ user=app"},
      {"bare value holding a semicolon", "retry with api_key=k3y;$S$ now"},
      {"bare value holding a brace", "opts {password=Hunt3r}$S$}"},
      {"URL password holding a blank", "proxy http://corp:$S$ rest@10.0.0.5:3128 refused"},
      {"token key in a YAML list item", "servers:\n  - token: $S$\n"},
      {"Digest authorization", R"(Authorization: Digest username="alice", response="$S$", nc=00000001)"},
      {"Digest authorization inside a header's value",
       R"(ac-ess_token: t1 Authorization: Digest username="alice", response="$S$", nc=00000001)"},
      {"AWS Signature V4 authorization",
       "Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/s3/aws4_request, "
       "SignedHeaders=host, Signature=$S$"},
      {"XML element", "<Error><Password>$S$</Password></Error>"},
      {"namespaced XML element", "<s:Error><ns:Password>$S$</ns:Password></s:Error>"},
      {"HTML form input", R"(<input type="hidden" name="api_key" value="$S$">)"},
      {"HTML password input", R"(<input value="$S$" type="password">)"},
      {"percent-encoded form body", "body=user%3Dalice%26password%3D$S$%26x%3D1"},
      {"percent-encoded key", "pass%77ord=$S$&x=1 and access%5Ftoken=$S$"},
      {"twice percent-encoded body", "next=%3Fapi%255Fkey%253D$S$"},
      {"JSON-escaped key name", R"({"pass\u0077ord": "$S$"})"},
      {"full-width key", "\uFF50\uFF41\uFF53\uFF53\uFF57\uFF4F\uFF52\uFF44\uFF1D$S$ next"},
      {"pass key", R"({"user": "app", "pass": "$S$"})"},
      {"constant's pass key", "DB_PASS=$S$ DB_USER=app"},
      {"password flag of a database client", "exec mysql -u root -p$S$ prod"},
      {"cookie as a value-first record", R"({"value": "sessionid=$S$", "name": "Cookie"})"},
      {"authorization as a value-first record", R"({"value":"Token $S$","name":"Authorization"})"},
      {"api key as an escaped value-first record", R"({\"value\":\"$S$\",\"name\":\"X-Api-Key\"})"},
      {"header as a name/value record over lines", "{\n \"headers\": [\n {\n \"name\": \"X-Api-Key\",\n \"value\": \"$S$\"\n }\n ]\n}"},
      {"cookie as a value-first record over lines", "{\r\n    \"value\": \"sessionid=$S$\",\r\n    \"name\": \"Cookie\"\r\n}"},
      {"authorization as a pair over lines", "[\n  [\n    \"Authorization\",\n    \"Bearer $S$\"\n  ]\n]"},
      {"header as form value first", "value=$S$&name=X-Auth-Token&x=1"},
      {"XML element over lines", "<Password>\n  $S$\n</Password>"},
      {"namespaced XML element over lines", "<ns:ApiKey>\n$S$ $S$\n</ns:ApiKey> done"},
      {"bare user-info with a blank in its password", "connect app:$S$ $S$@db.internal:5432 failed"},
      {"password with blanks at a line's start", "\npassword: $S$ $S$ $S$ $S$\n"},
      {"password with blanks after its equals sign", "\npassword= $S$ $S$ $S$ $S$\n"},
      {"passphrase with blanks at a line's start", "\n  DB_PASSPHRASE: $S$ $S$ $S$ --verbose"},
      {"password set before a command at a line's start", "\npassword=$S$ psql -h db\n"},
      {"password holding an ampersand", "connect token=k3y&$S$ now"},
      {"password in parentheses", "connect (password: $S$) failed"},
      {"password in a client's answer's place", "Access denied for user 'app'@'db' (using password: $S$)"},
      {"URL password with three blanks", "proxy http://corp:$S$ $S$ $S$ $S$@10.0.0.5:3128 refused"},
      {"HTML-entity key", "&quot;password&quot;:&quot;$S$&quot;"},
      {"numeric entity key", "{&#34;api_key&#34;: &#34;$S$&#34;, &#x22;n&#x22;: 1}"},
      {"entity-encoded element", "&lt;Password&gt;$S$&lt;/Password&gt;"},
      {"user and password of a download tool", "exec curl -u alice:$S$ https://api.example.com/v1/x"},
      {"long user flag of a download tool", "exec curl --user alice:$S$ -o out.bin https://api.example.com/x"},
      {"user flag as a quoted argument", R"(argv=["curl", "-u", "alice:$S$", "https://api.example.com/x"])"},
      {"password flag of a registry login", "exec docker login -u alice -p $S$ registry.example.com"},
      {"password flag of a password feeder", "exec sshpass -p $S$ ssh deploy@build.example.com"},
      {"header name holding a blank", "request failed; API Key: $S$"},
      {"hash-rocket field", R"(config {:user=>"app", :password=>"$S$"})"},
      {"array field with an arrow", "array ( 'user' => 'app', 'password' => '$S$', )"},
      {"keyed setting element", R"(<appSettings><add key="ApiKey" value="$S$" /></appSettings>)"},
      {"keyed entry element", R"(<properties><entry key="db.password">$S$</entry></properties>)"},
      {"storage account key of a connection string",
       "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=$S$==;EndpointSuffix=core.windows.net"},
      {"user flag joined by an equals sign", "exec curl --user=alice:$S$ https://h/x"},
      {"secret key base of a config file", "production:\n  secret_key_base: $S$\n  log_level: info"},
      {"variable set for later sessions", "setx API_KEY $S$ /M"},
      {"variable set by a shell's export", "export PGPASSWORD $S$"},
      {"password variable before a command", "PGPASSWORD=$S$ psql -h db -U app"},
      {"bind password of a directory search", "ldapsearch -x -D cn=admin,dc=example,dc=org -w $S$ -b dc=example"},
      {"archive password in its flag's word", "7z x -p$S$ backup.7z -o/tmp/out"},
      {"archive password after its flag", "unzip -P $S$ backup.zip -d out"},
      {"user and password of a share client", "smbclient //fs/share -U alice%$S$ -c ls"},
      {"header label of two words", "upload refused. Access Key: $S$ (expired)"},
      {"header value holding a quoted field", "Authorization: Bearer 'api_key': '$S$' done"},
      {"header value holding a field before a spaced colon", "Proxy-Authorization: Basic api_key : $S$ done"},
      {"variable set by a program with its switch first", "SETX.exe /M API_KEY \"$S$\""},
      {"remote account's password of a variable setter", "setx /s fs01 /u CORP\\bob /p $S$ PATH C:\\bin"},
      {"bare value before a JSON line break", R"({"log":"api_key=$S$\nnext line"})"},
      {"password before a JSON line break", R"({"log":"sent password=$S$\r\nnext line"})"},
  };
  return forms;
}

// A secret's value written on the line (or lines) below its key, the key at a line's start: a
// password's plain value no deeper than its key (as a prompt's answer is echoed), indented, after
// blank lines however they break, quoted over lines (indented or not), a block, a sequence, a
// header folded onto the next line, and the same lines inside a JSON string. Each form's "$S$" is
// the secret.
inline const std::vector<std::pair<std::string, std::string>>& next_line_forms() {
  static const std::vector<std::pair<std::string, std::string>> forms = {
      {"password on the next line", "\npassword:\n$S$\n"},
      {"password on the next line, CRLF", "\r\npassword:\r\n$S$\r\n"},
      {"password indented below its key", "\n  db_password:\n    $S$\n"},
      {"password after a blank line", "\npassword:\n\n$S$\n"},
      {"password after a blank CRLF line", "\r\nPassword:\r\n \r\n  $S$\r\n"},
      {"password quoted over lines, not indented", "\npassword:\n\"$S$\n$S$\"\n"},
      {"password single-quoted over three lines", "\npassphrase:\n'$S$\n$S$\n$S$'\n"},
      {"api key quoted over lines, indented", "\napi_key:\n  \"$S$\n  $S$\"\n"},
      {"api key quoted over lines, not indented", "\napi_key:\n\"$S$\n$S$\"\n"},
      {"password block below its key", "\npassword: |\n  $S$\n  $S$\n"},
      {"password folded block below its key", "\nDB_PASSWORD: >-\n  $S$\n  $S$\n"},
      {"secret sequence below its key", "\nclient_secrets:\n- $S$\n- $S$\n"},
      {"token header folded onto the next line", "\nX-Auth-Token:\n $S$\n"},
      {"password below its key in a JSON string", R"({"log":"password:\n$S$\nnext"})"},
      {"password quoted below its key in a JSON string", R"({"log":"password:\n\"$S$\n$S$\"\nnext"})"},
  };
  return forms;
}

struct Field {
  std::string name;
  std::string written;
  std::string secret;
};

// The fields whose key names a secret, each key in one of its case forms and spellings.
inline std::vector<Field> secret_fields(const std::string& tag) {
  const std::vector<std::string> keys = {"password", "Passwd",     "SECRET",        "token",         "api_key",
                                         "apikey",   "ACCESS_KEY", "Authorization", "access_token",  "client_secret",
                                         "X-Api-Key", "secretKey", "db.password",   "refreshToken"};
  std::vector<Field> fields;
  std::size_t id = 0;
  for (const auto& key : keys) {
    const auto secret = [&] { return "zs" + tag + "n" + std::to_string(id++) + "q"; };
    std::string s = secret();
    fields.push_back({key + " json", "{\"" + key + "\": \"" + s + "/'?#@ x\"}", s});
    s = secret();
    fields.push_back({key + " json-escaped", "{\\\"" + key + "\\\":\\\"" + s + "\\\\\\\"q\\\"}", s});
    s = secret();
    fields.push_back({key + " quoted", "{'" + key + "': '" + s + "'}", s});
    s = secret();
    fields.push_back({key + " key=value", "a=1&" + key + "=" + s + "&b=2", s});
  }
  const std::string s = "zs" + tag + "auth";
  fields.push_back({"authorization header", "Authorization: Basic " + s + "==", s});
  const std::string c = "zs" + tag + "cli";
  fields.push_back({"command line", "--password=" + c + " --verbose", c});
  for (const auto* forms : {&header_forms(), &field_shape_forms(), &next_line_forms()}) {
    for (const auto& [name, form] : *forms) {
      const std::string secret = "zs" + tag + "h" + std::to_string(id++) + "q";
      std::string written = form;
      for (auto at = written.find("$S$"); at != std::string::npos; at = written.find("$S$")) written.replace(at, 3, secret);
      fields.push_back({name, written, secret});
    }
  }
  return fields;
}

// A secret-named key whose value stands on the lines below it: a YAML block scalar (every
// indicator, chomping and indentation ones included, a comment after it), a value written on the
// next lines with nothing after the separator (YAML's, a header folded onto the next line, a
// JSON or YAML quoted key with a blank before its colon), at the top or inside a mapping, the
// value one line or several with a blank line among them, "\n" or "\r\n" lines. Each text ends
// with a sibling key's line the value does not reach. The small model of what comes out: every
// line indented deeper than the key's is the value's and loses its secret; the key's line and
// the sibling's stay as written (but for a password's plain value, which the password form's
// label takes with its key).
struct NextLineValue {
  std::string name;
  std::string key;     // as written
  std::string opener;  // the block indicator, or "(none)"
  std::string written;
  std::vector<std::string> secrets;  // one a value line
  std::vector<std::string> kept;     // lines that come out as written
};

inline std::vector<NextLineValue> next_line_values(bool covering = false) {
  struct Key {
    std::string written;
    bool password;
  };
  const std::vector<Key> keys = {{"password", true},      {"api_key", false},     {"X-Auth-Token", false},
                                 {"client_secret", false}, {"\"api_key\"", false}, {"'access_token'", false}};
  const std::vector<std::string> separators = {":", " :"};
  const std::vector<std::string> openers = {"", " |", " |-", " |+", " >", " >-", " >+", " |2", " >2-", " |-2", " | # note"};
  const std::vector<std::size_t> key_depths = {0, 2};
  const std::vector<std::size_t> deeper_by = {1, 2, 4};
  const std::vector<std::size_t> line_counts = {1, 3};
  const std::vector<std::string> endings = {"\n", "\r\n"};
  std::vector<NextLineValue> all;
  std::size_t id = 0;
  std::size_t combination = 0;  // of key, separator and opener
  for (const auto& key : keys) {
    for (const auto& separator : separators) {
      for (const auto& opener : openers) {
        const std::size_t c = combination++;
        for (const std::size_t depth : key_depths) {
          for (const std::size_t deeper : deeper_by) {
            for (const std::size_t lines : line_counts) {
              for (const auto& ending : endings) {
                // The covering set: every key, separator and opener once, the other dimensions
                // taken in turn.
                if (covering && !(depth == key_depths[c % 2] && deeper == deeper_by[c % 3] &&
                                  lines == line_counts[(c / 2) % 2] && ending == endings[(c / 3) % 2])) {
                  continue;
                }
                NextLineValue row;
                row.key = key.written;
                row.opener = opener.empty() ? "(none)" : opener.substr(1);
                row.name = key.written + separator + opener + " / key at " + std::to_string(depth) + ", value " +
                           std::to_string(deeper) + " deeper, " + std::to_string(lines) + " line(s)" +
                           (ending == "\n" ? "" : ", CRLF");
                const std::string key_pad(depth, ' ');
                const std::string value_pad(depth + deeper, ' ');
                std::string text = depth == 0 ? "" : "config:" + ending;
                const std::string key_line = key_pad + key.written + separator + opener;
                text += key_line + ending;
                for (std::size_t line = 0; line < lines; ++line) {
                  const std::string secret = "zn" + std::to_string(id) + "q" + std::to_string(line) + "V7xK";
                  if (line == 1) text += ending;  // a blank line inside the value
                  text += value_pad + secret + ending;
                  row.secrets.push_back(secret);
                }
                const std::string sibling = key_pad + "user_name: app";
                text += sibling + ending;
                row.written = std::move(text);
                if (!(key.password && opener.empty())) row.kept.push_back(key_line);
                row.kept.push_back(sibling);
                all.push_back(std::move(row));
                ++id;
              }
            }
          }
        }
      }
    }
  }
  return all;
}

}  // namespace vellumo::tests::secret_spellings
