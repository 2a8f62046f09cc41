// Certificate-side crypto of ACME: a fresh key for a certificate, the CSR that finalises an order,
// and the self-signed certificate that answers a TLS-ALPN-01 challenge (RFC 8737: the name as its
// only subjectAltName, the SHA-256 of the key authorization in the critical acmeIdentifier
// extension).
// Threads: plain functions over their arguments.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ormund/http/tls.h"
#include "ormund/util/result.h"

namespace ormund::acme {

// A new ECDSA P-256 private key, PEM (PKCS#8).
Result<std::string> NewCertificateKey();

// The DER CSR for names (the first is the subject's common name) signed with keyPEM.
Result<std::string> NewCSR(std::string_view keyPEM, const std::vector<std::string>& names);

// The TLS-ALPN-01 certificate for name and the challenge's key authorization.
Result<std::shared_ptr<const http::CertifiedKey>> ChallengeCertificate(const std::string& name,
                                                                       std::string_view keyAuthorization);

}  // namespace ormund::acme
