// Serve: the `serve` command's work. Applies every pending migration (the host's and the
// program's, one run), builds the host's router, prepares the HTTP server (read and write
// time-outs 3 minutes, header time-out 30 seconds), triggers the serve event (the program's serve
// hook registers its routes there; the chain's last step builds the route table and opens the
// listener), prints the banner, runs the installer prompt in the background, and serves until the
// terminate event shuts the server down (waiting at most 1 second for requests in flight).
// Address defaults: without domains "127.0.0.1:8090" for HTTP and no HTTPS; with domains
// "0.0.0.0:443" for HTTPS and "0.0.0.0:80" for HTTP.
// TLS (https.h): with domains, certificates for each domain and its "www." form come over ACME
// (ormund/acme; cache in <data dir>/acme_certs), and requests for an added "www." name get 307 to
// the bare name; --https without domains serves the operator's pair from <data dir>/tls. Beside
// TLS, the HTTP address answers HTTP-01 challenges, redirects GET and HEAD with 302 to https (the
// HTTPS listener's port unless 443) and answers other methods 400 "Use HTTPS". A domain without a
// certificate does not keep the server from starting or from serving the others.
// Callers: the root command; tests. Threads: blocks the calling thread while serving.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ormund/util/error.h"

namespace ormund::core {
class App;
}

namespace ormund::cli {

struct ServeOptions {
  std::vector<std::string> domains;
  std::string httpAddr;
  std::string httpsAddr;
  std::vector<std::string> allowedOrigins{"*"};
  std::string invokedName;  // for the installer's hint
  bool installer = true;
};

// The environment variable that caps the connections the server keeps open at once (default: as
// many as the process may open descriptors, less a reserve); one more is answered 503.
inline constexpr const char* kMaxConnectionsEnv = "ORMUND_MAX_CONNECTIONS";

// app must be bootstrapped. Returns when the server has been shut down (success) or with the
// first error (migrations, a serve handler, the listener).
Error Serve(core::App& app, ServeOptions opts);

}  // namespace ormund::cli
