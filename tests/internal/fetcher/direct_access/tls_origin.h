// TLSOrigin: an https origin on 127.0.0.1 for tests: the host's own server over TLS with a
// self-signed certificate (CAFile() holds it, for clients that are to trust it).
#pragma once

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ormund/http/server.h"
#include "ormund/http/tls.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/tls_certs.h"

namespace testing_util {

// An https origin: "/to?url=U" redirects to U with 302, anything else answers 200 "secure".
// The Referer of every request is recorded.
class TLSOrigin {
 public:
  TLSOrigin() {
    auto cert = testing_util::SelfSignedCertificate({"localhost"});
    caFile_ = dir_.path() + "/ca.pem";
    std::ofstream(caFile_) << cert.certPEM;
    auto store = std::make_shared<ormund::http::CertStore>();
    store->SetDefault(*ormund::http::CertifiedKey::FromPEM(cert.certPEM, cert.keyPEM));
    ormund::http::ServerOptions o;
    o.address = "127.0.0.1:0";
    o.ioThreads = 1;
    o.tls = *ormund::http::TLSConfig::New(store);
    server_ = std::make_unique<ormund::http::Server>(
        [this](ormund::http::RequestEvent& e) {
          {
            std::lock_guard<std::mutex> l(mu_);
            referers_.push_back(std::string(e.Header("Referer")));
          }
          if (e.Path() == "/to") {
            (void)e.Redirect(302, e.QueryValue("url"));
          } else {
            (void)e.String(200, "secure");
          }
        },
        o);
    EXPECT_FALSE(server_->Listen());
    server_->Start();
  }
  std::string URL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  const std::string& CAFile() const { return caFile_; }
  std::vector<std::string> Referers() {
    std::lock_guard<std::mutex> l(mu_);
    return referers_;
  }

 private:
  testing_util::TempDir dir_;
  std::string caFile_;
  std::unique_ptr<ormund::http::Server> server_;
  std::mutex mu_;
  std::vector<std::string> referers_;
};

}  // namespace testing_util
