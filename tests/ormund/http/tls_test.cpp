// The server over TLS: certificate per SNI name (swapped in place), the challenge certificate for
// "acme-tls/1", protocol versions, and a request over the encrypted connection.
#include "ormund/http/tls.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ormund/http/server.h"
#include "tests/testing/tls_certs.h"

namespace ormund::http {
namespace {

// Makes a self-signed certificate for name and loads it as a certified key; a load failure is
// reported before the result is dereferenced.
std::shared_ptr<const CertifiedKey> certFor(const std::string& name) {
  auto c = testing_util::SelfSignedCertificate({name});
  auto k = CertifiedKey::FromPEM(c.certPEM, c.keyPEM);
  EXPECT_TRUE(k.ok());
  return *k;
}

// What one client handshake observed: success, the subject common name of the server certificate,
// the protocol chosen by ALPN, and the raw reply if a request was sent.
struct Handshake {
  bool ok = false;
  std::string peerCN;
  std::string alpn;
  std::string reply;  // of "GET /" when asked for
};

// One TLS connection to port as a client would make it (no verification: the test compares the
// certificate it got).
Handshake connectTLS(int port, const std::string& sni, const std::string& alpn, int maxVersion = 0,
                     bool request = false) {
  Handshake out;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return out;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Security level 0 and a minimum of TLS 1.0 let the client itself offer old versions, so any
  // refusal in OldProtocolVersionsAreRefused comes from the server.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  if (maxVersion) SSL_CTX_set_max_proto_version(ctx, maxVersion);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // Without a name no SNI is sent, which tests the server's choice when no host name is given.
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
  std::string protos;
  // ALPN wire format: one length byte followed by the name, so "http/1.1" is sent as the byte 8
  // and eight characters.
  if (!alpn.empty()) protos = std::string(1, static_cast<char>(alpn.size())) + alpn;
  if (!protos.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(protos.data()),
                        static_cast<unsigned>(protos.size()));
  }
  if (SSL_connect(ssl) == 1) {
    out.ok = true;
    // The certificate is only read, never verified; the test compares its common name.
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char cn[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      out.peerCN = cn;
      X509_free(peer);
    }
    const unsigned char* p = nullptr;
    unsigned n = 0;
    // When the server picks no protocol, n stays 0 and alpn is left empty.
    SSL_get0_alpn_selected(ssl, &p, &n);
    out.alpn.assign(reinterpret_cast<const char*>(p), n);
    // Connection: close makes the server end the connection, so the read loop below stops on its
    // own.
    if (request) {
      std::string req = "GET /hello HTTP/1.1\r\nHost: " + sni + "\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      char buf[4096];
      int r;
      while ((r = SSL_read(ssl, buf, sizeof buf)) > 0) out.reply.append(buf, static_cast<size_t>(r));
    }
  }
  // Clears OpenSSL's per-thread error queue so that a failed handshake does not affect the next
  // connection in the same test.
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return out;
}

class TLSServerTest : public ::testing::Test {
 protected:
  // The store starts with a certificate for a.test only and no default; the tests change it in
  // place while the server runs.
  void SetUp() override {
    store_ = std::make_shared<CertStore>();
    store_->Set("a.test", certFor("a.test"));
    auto cfg = TLSConfig::New(store_);
    ASSERT_TRUE(cfg.ok());
    ServerOptions o;
    o.address = "127.0.0.1:0";
    o.ioThreads = 1;
    o.tls = *cfg;
    // Every request is answered 200 with "over tls " and its path, so the reply shows that a
    // request made it through the encrypted connection.
    server_ = std::make_unique<Server>([](RequestEvent& e) { (void)e.String(200, "over tls " + e.Path()); }, o);
    ASSERT_FALSE(server_->Listen());
    server_->Start();
  }
  std::shared_ptr<CertStore> store_;
  std::unique_ptr<Server> server_;
};

TEST_F(TLSServerTest, CertificateByNameAndRequest) {
  // The SNI is sent in mixed case and still gets the a.test certificate.
  auto h = connectTLS(server_->Port(), "A.Test", "http/1.1", 0, true);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.peerCN, "a.test");
  EXPECT_EQ(h.alpn, "http/1.1");
  EXPECT_NE(h.reply.find("HTTP/1.1 200 OK"), std::string::npos) << h.reply;
  EXPECT_NE(h.reply.find("over tls /hello"), std::string::npos) << h.reply;

  // A name without a certificate (and no default) is refused; a default then answers it.
  EXPECT_FALSE(connectTLS(server_->Port(), "other.test", "").ok);
  // A connection with no SNI is refused as well, while no default is set.
  EXPECT_FALSE(connectTLS(server_->Port(), "", "").ok);
  store_->SetDefault(certFor("default.test"));
  EXPECT_EQ(connectTLS(server_->Port(), "other.test", "").peerCN, "default.test");
}

TEST_F(TLSServerTest, RenewedCertificateIsServedToNewConnections) {
  // Replacing the certificate in the store changes what the next handshake receives, without
  // restarting the server.
  store_->Set("a.test", certFor("renewed.a.test"));
  EXPECT_EQ(connectTLS(server_->Port(), "a.test", "").peerCN, "renewed.a.test");
}

TEST_F(TLSServerTest, OldProtocolVersionsAreRefused) {
  // A client capped at TLS 1.1 fails the handshake, while one capped at TLS 1.2 connects.
  EXPECT_FALSE(connectTLS(server_->Port(), "a.test", "", TLS1_1_VERSION).ok);
  EXPECT_TRUE(connectTLS(server_->Port(), "a.test", "", TLS1_2_VERSION).ok);
}

TEST_F(TLSServerTest, ChallengeCertificateOnlyForACMEProtocol) {
  // Without a pending challenge, "acme-tls/1" gets the ordinary certificate and no protocol.
  auto plain = connectTLS(server_->Port(), "a.test", "acme-tls/1");
  EXPECT_EQ(plain.peerCN, "a.test");
  EXPECT_EQ(plain.alpn, "");

  // With a challenge set for a.test, the "acme-tls/1" protocol gets the challenge certificate and
  // that protocol is selected.
  store_->SetChallenge("a.test", certFor("challenge.a.test"));
  auto h = connectTLS(server_->Port(), "a.test", "acme-tls/1");
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.peerCN, "challenge.a.test");
  EXPECT_EQ(h.alpn, "acme-tls/1");
  EXPECT_EQ(connectTLS(server_->Port(), "a.test", "http/1.1").peerCN, "a.test");  // others unaffected

  // After the challenge is cleared, "acme-tls/1" gets the ordinary certificate again.
  store_->ClearChallenge("a.test");
  EXPECT_EQ(connectTLS(server_->Port(), "a.test", "acme-tls/1").peerCN, "a.test");
}

}  // namespace
}  // namespace ormund::http
