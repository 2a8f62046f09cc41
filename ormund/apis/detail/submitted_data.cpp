/*
 * Turns a request body into SubmittedData according to its Content-Type. JSON objects are taken as
 * they are. URL-encoded and multipart forms become name/value pairs, which FormValues turns into a
 * JSON object: it guesses booleans and numbers, merges repeated names into arrays and overlays
 * @jsonPayload objects. Multipart file parts go to the files list instead of the data. The same
 * header-parameter parser reads the Content-Type boundary and each part's Content-Disposition.
 */
#include "ormund/apis/detail/submitted_data.h"

#include <cctype>
#include <cstdlib>
#include <map>

#include "ormund/http/path.h"
#include "ormund/util/json.h"

namespace ormund::apis::detail {

namespace {

using Json = nlohmann::json;

// kMaxParts caps both kept multipart parts and urlencoded fields. kMaxPartHeaders caps the bytes
// in one part's header block.
constexpr size_t kMaxParts = 10000;
constexpr size_t kMaxPartHeaders = 16384;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(std::string_view ct) {
  // " Multipart/Form-Data; boundary=x" gives "multipart/form-data". Without a ';', the whole value
  // is used.
  return lower(trim(ct.substr(0, ct.find(';'))));
}

// Parameters of a header value after its first ";": name=value or name="quoted \" value".
std::map<std::string, std::string> headerParams(std::string_view v) {
  // Segments without '=' before the next ';' are skipped, and names are trimmed and lower-cased. A
  // repeated name keeps its first value, since emplace does not overwrite. `form-data;
  // name="a\"b"; filename=x.txt` gives {name: a"b, filename: x.txt}.
  std::map<std::string, std::string> out;
  size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    i++;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
    size_t eq = v.find('=', i);
    size_t semi = v.find(';', i);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string name = lower(trim(v.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) j++;
    std::string value;
    if (j < v.size() && v[j] == '"') {
      j++;
      while (j < v.size() && v[j] != '"') {
        if (v[j] == '\\' && j + 1 < v.size()) j++;
        value += v[j++];
      }
      if (j < v.size()) j++;  // closing quote
      // The next ';' is searched only after the closing quote, so a ';' inside quotes stays part
      // of the value.
      semi = v.find(';', j);
    } else {
      size_t end = semi == std::string_view::npos ? v.size() : semi;
      value = std::string(trim(v.substr(j, end - j)));
    }
    out.emplace(std::move(name), std::move(value));
    i = semi;
  }
  return out;
}

// filename*=UTF-8''percent%20encoded (RFC 5987).
std::string extendedValue(const std::string& v) {
  // Drops everything up to "''" and percent-decodes the rest: "UTF-8''a%20b.txt" gives "a b.txt".
  // With no "''", or if decoding fails, the raw value is returned.
  size_t q = v.find("''");
  if (q == std::string::npos) return v;
  auto dec = http::PathUnescape(std::string_view(v).substr(q + 2));
  return dec.ok() ? *dec : v;
}

// Only a character-class prefilter; FormValue checks the actual number.
bool isNumberText(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

std::string MultipartBoundary(std::string_view contentType) {
  auto params = headerParams(contentType);
  auto it = params.find("boundary");
  // An empty result makes ParseMultipart reject the boundary.
  return it == params.end() ? std::string() : it->second;
}

Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary) {
  // The boundary must be 1 to 200 bytes.
  if (boundary.empty() || boundary.size() > 200) return Error::New("multipart: invalid boundary");
  const std::string delim = "--" + std::string(boundary);
  std::vector<FormPart> parts;
  // The first delimiter line (anything before it is preamble).
  size_t pos;
  // The body may start with the delimiter or reach it after a CRLF. Either way, pos ends up at the
  // delimiter's "--".
  if (body.compare(0, delim.size(), delim) == 0) {
    pos = 0;
  } else {
    pos = body.find("\r\n" + delim);
    if (pos == std::string_view::npos) return Error::New("multipart: missing first boundary");
    pos += 2;
  }
  const std::string next = "\r\n" + delim;
  while (true) {
    pos += delim.size();
    // Each pass starts with pos at a delimiter. A following "--" closes the body, and any epilogue
    // is ignored.
    if (body.compare(pos, 2, "--") == 0) return parts;  // closing delimiter
    // Transport padding, then the line break of the delimiter line.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) pos++;
    if (body.compare(pos, 2, "\r\n") != 0) return Error::New("multipart: malformed boundary line");
    pos += 2;
    size_t headersEnd = body.find("\r\n\r\n", pos);
    size_t bodyStart;
    std::string_view headers;
    // A blank line right after the delimiter line means no headers. This is checked before
    // headersEnd is used.
    if (body.compare(pos, 2, "\r\n") == 0) {  // a part without headers
      headers = {};
      bodyStart = pos + 2;
    } else {
      if (headersEnd == std::string_view::npos) return Error::New("multipart: unterminated part headers");
      if (headersEnd - pos > kMaxPartHeaders) return Error::New("multipart: part headers too large");
      headers = body.substr(pos, headersEnd - pos);
      bodyStart = headersEnd + 4;
    }
    // The body ends at the CRLF before the next delimiter, and that CRLF is not part of the body.
    size_t end = body.find(next, bodyStart);
    if (end == std::string_view::npos) return Error::New("multipart: missing closing boundary");
    FormPart part;
    part.body = std::string(body.substr(bodyStart, end - bodyStart));
    // Headers: "Name: value" lines.
    size_t h = 0;
    while (h < headers.size()) {
      size_t eol = headers.find("\r\n", h);
      if (eol == std::string_view::npos) eol = headers.size();
      std::string_view line = headers.substr(h, eol - h);
      h = eol + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Error::New("multipart: malformed part header");
      std::string name = lower(trim(line.substr(0, colon)));
      std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        // A Content-Disposition other than form-data is skipped, and parsing continues with the
        // next header line. filename* takes precedence over filename.
        if (mediaType(value) != "form-data") continue;
        auto params = headerParams(value);
        part.name = params["name"];
        auto fn = params.find("filename*");
        if (fn != params.end()) {
          part.isFile = true;
          part.filename = extendedValue(fn->second);
        } else if ((fn = params.find("filename")) != params.end()) {
          part.isFile = true;
          part.filename = fn->second;
        }
      } else if (name == "content-type") {
        part.contentType = std::string(value);
      }
    }
    // Parts without a name are dropped silently, and only kept parts count toward kMaxParts.
    if (!part.name.empty()) {
      if (parts.size() >= kMaxParts) return Error::New("multipart: too many parts");
      parts.push_back(std::move(part));
    }
    // Skipping the CRLF puts pos back at the delimiter, as the loop expects.
    pos = end + 2;  // at the delimiter
  }
}

// Empty pairs are skipped, and a key without '=' gets an empty value. An unescape error in any key
// or value fails the whole body.
Result<std::vector<std::pair<std::string, std::string>>> ParseURLEncoded(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = http::QueryUnescape(pair.substr(0, eq));
    auto val = http::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key.ok()) return key.error();
    if (!val.ok()) return val.error();
    if (out.size() >= kMaxParts) return Error::New("urlencoded: too many fields");
    out.emplace_back(std::move(*key), std::move(*val));
  }
  return out;
}

// "true" and "false" must match exactly. Number text becomes a double only when AppendNumber
// writes it back to the same text, so text that does not round-trip stays a string. "1-2" passes
// the prefilter, but strtod stops at '-' and it stays a string.
Json FormValue(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  if (isNumberText(text)) {
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size()) {
      std::string again;
      json::AppendNumber(again, d);
      if (again == text) return d;
    }
  }
  return text;
}

// A repeated name turns into an array: a=1&a=2&a=x gives [1,2,"x"]. @jsonPayload objects are
// applied after all plain fields, in order, and their top-level keys overwrite form fields and
// earlier payloads.
Result<Json> FormValues(const std::vector<std::pair<std::string, std::string>>& fields) {
  Json out = Json::object();
  std::vector<const std::string*> payloads;
  for (const auto& [name, value] : fields) {
    if (name == "@jsonPayload") {
      payloads.push_back(&value);
      continue;
    }
    Json v = FormValue(value);
    auto it = out.find(name);
    if (it == out.end()) {
      out[name] = std::move(v);
    } else if (it->is_array()) {  // FormValue never gives a list: this is a repeated field
      it->push_back(std::move(v));
    } else {
      Json list = Json::array({std::move(*it), std::move(v)});
      *it = std::move(list);
    }
  }
  for (const std::string* p : payloads) {
    auto parsed = json::Parse(*p);
    if (!parsed.ok()) return Errorf("invalid @jsonPayload: %w", parsed.error());
    if (!parsed->is_object()) return Error::New("invalid @jsonPayload: not a JSON object");
    for (auto& [k, v] : parsed->items()) out[k] = v;
  }
  return out;
}

Result<SubmittedData> ReadSubmittedData(std::string_view contentType, std::string_view body) {
  SubmittedData out;
  const std::string type = mediaType(contentType);
  // A body that has no media type falls through to the unsupported error.
  if (type.empty() && body.empty()) return out;
  if (type == "application/json") {
    // trim strips only spaces and tabs, so a body holding just newlines still goes to the parser.
    if (trim(body).empty()) return out;
    auto v = json::Parse(body);
    if (!v.ok()) return v.error();
    if (!v->is_object()) return Error::New("the JSON body is not an object");
    out.data = std::move(*v);
    return out;
  }
  if (type == "application/x-www-form-urlencoded") {
    auto fields = ParseURLEncoded(body);
    if (!fields.ok()) return fields.error();
    auto data = FormValues(*fields);
    if (!data.ok()) return data.error();
    out.data = std::move(*data);
    return out;
  }
  if (type == "multipart/form-data") {
    auto parts = ParseMultipart(body, MultipartBoundary(contentType));
    if (!parts.ok()) return parts.error();
    std::vector<std::pair<std::string, std::string>> fields;
    for (auto& p : *parts) {
      if (p.isFile) {
        // An empty file input (no file chosen) sends an empty part without a name.
        if (p.filename.empty() && p.body.empty()) continue;
        out.files.push_back({p.name, p.filename, std::move(p.body)});
      } else {
        fields.emplace_back(p.name, std::move(p.body));
      }
    }
    auto data = FormValues(fields);
    if (!data.ok()) return data.error();
    out.data = std::move(*data);
    return out;
  }
  // Covers any other media type, including a missing one when the body is not empty.
  return ErrUnsupportedContentType;
}

}  // namespace ormund::apis::detail
