// Request heads and bodies from the fuzzer, read by Boost.Beast's request parser set up as the
// server sets it up (a string body, the server's header limit, the default body limit), fed in
// pieces of fuzzer-chosen sizes as a socket would deliver them. Must never crash; a parsed
// chunked body never exceeds the limit.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ormund/http/middlewares.h"
#include "ormund/http/server.h"

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;  // bytes per read
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(ormund::http::ServerOptions{}.maxHeaderBytes));
  parser.body_limit(ormund::http::kDefaultBodyLimit);
  parser.eager(true);
  std::string pending;
  size_t at = 0;
  while (!parser.is_done()) {
    if (at < in.size()) {
      pending.append(in.substr(at, piece));
      at += piece;
    }
    boost::beast::error_code ec;
    size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    if (ec == bhttp::error::need_more) {
      if (at >= in.size()) break;  // the peer stopped sending
      pending.erase(0, used);
      continue;
    }
    if (ec) return 0;  // a malformed request: the server answers 400 and closes
    pending.erase(0, used);
    if (used == 0 && at >= in.size()) break;
  }
  if (parser.is_done() && parser.get().body().size() > ormund::http::kDefaultBodyLimit) std::abort();
  return 0;
}
