// Private to ormund/apis; include the Bind*Api headers instead.
// Reading the data of a create or update request: a JSON object ("application/json"), or form
// fields ("multipart/form-data", which also carries files, or "application/x-www-form-urlencoded").
// Form values follow the form-data rules: "true"/"false" become booleans; a value of only digits,
// "-" and "." becomes a number when the number written out again gives the same text; a field
// given several times becomes a list; anything else is text; a field named "@jsonPayload" holds a
// JSON object whose members are applied over the other fields.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ormund/util/result.h"

namespace ormund::apis::detail {

// A body whose Content-Type is none of the three.
inline const Error ErrUnsupportedContentType = Error::New("unsupported content type");

struct UploadedFile {
  std::string field;     // the form field name (modifiers included, e.g. "documents+")
  std::string filename;  // as the client gave it
  std::string bytes;
};

struct SubmittedData {
  nlohmann::json data = nlohmann::json::object();
  std::vector<UploadedFile> files;
};

// A part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;
  bool isFile = false;  // the part had a filename parameter
  std::string contentType;
  std::string body;
};

// The boundary parameter of a multipart Content-Type, "" when there is none.
std::string MultipartBoundary(std::string_view contentType);
Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary);
Result<std::vector<std::pair<std::string, std::string>>> ParseURLEncoded(std::string_view body);
// One form value by the form-data rules.
nlohmann::json FormValue(const std::string& text);
// The values of form fields by the rules above (without files).
Result<nlohmann::json> FormValues(const std::vector<std::pair<std::string, std::string>>& fields);

// Reads a request body by its Content-Type. An empty body without a Content-Type is no data.
// ErrUnsupportedContentType for any other type; other errors for malformed bodies.
Result<SubmittedData> ReadSubmittedData(std::string_view contentType, std::string_view body);

}  // namespace ormund::apis::detail
