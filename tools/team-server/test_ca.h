// Certificate material for serving https on loopback: a certificate
// authority of its own (made for tests, trusted by nothing else) and a server
// certificate it signed for 127.0.0.1, ::1 and localhost. It lives in a
// folder, so that several servers, and the clients that trust the CA through
// SSL_CERT_FILE=<folder>/ca.pem, share one CA.
#pragma once

#include <openssl/types.h>

#include <optional>
#include <string>

namespace teamserver {

struct TestCa {
  std::string ca;    // <folder>/ca.pem: the CA's certificate, what clients trust
  std::string cert;  // <folder>/cert.pem: the server's certificate
  std::string key;   // <folder>/key.pem: its private key, readable by the owner only
};

// The material in `folder`, made first (and the folder with it) when any of
// the three files is missing or a certificate has expired; otherwise the
// files there are used as they are. Servers started at once on one folder
// make it once between them. Nothing, with the reason in *error, when it
// cannot be made, or when the files there do not belong together.
std::optional<TestCa> testCa(const std::string& folder, std::string* error = nullptr);

// Gives a server's TLS context the certificate and key of `ca`.
bool useTestCa(SSL_CTX& ctx, const TestCa& ca, std::string* error = nullptr);

}  // namespace teamserver
