// Reads JSON strings, one a line, from standard input (HTML documents) and writes, one a line, the
// JSON string of the text the excerpt modifier sees in each (uncut). Driven by
// excerpt_differential.py, which compares it with a reference parser's tree.
#include <cstdint>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "ormund/http/excerpt.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto doc = nlohmann::json::parse(line).get<std::string>();
    std::cout << nlohmann::json(ormund::http::Excerpt(doc, SIZE_MAX, false)).dump(-1, ' ', false,
                                                                                   nlohmann::json::error_handler_t::replace)
              << '\n';
  }
  return 0;
}
