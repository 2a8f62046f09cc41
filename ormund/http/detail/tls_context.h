// Private to ormund/http; include ormund/http/tls.h instead.
// The Asio context behind a TLSConfig, for the server's TLS connections.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "ormund/http/tls.h"

namespace ormund::http {

struct TLSConfig::Impl {
  explicit Impl(boost::asio::ssl::context c) : ctx(std::move(c)) {}
  boost::asio::ssl::context ctx;
};

// True when the handshake of ssl negotiated ALPN "acme-tls/1".
bool NegotiatedACME(void* ssl);

}  // namespace ormund::http
