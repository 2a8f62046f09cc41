// Headers: an ordered list of HTTP header fields with case-insensitive names, used for both the
// request and the reply of a RequestEvent.
// Thread-safe: a plain value; one request's headers belong to the thread running it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ormund::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  // Room for n fields, so that adding up to n allocates the list once.
  void Reserve(size_t n) { fields_.reserve(n); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace ormund::http
