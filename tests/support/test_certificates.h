#pragma once
// Generates TLS material for tests with the openssl command-line tool: a
// certificate authority and server certificates signed by it (or by
// themselves), for the names and addresses a test asks for. Throws when the
// tool fails. Keys are P-256 (fast to make).

#include <filesystem>
#include <string>
#include <vector>

namespace voxlet::testing {

struct TestCertificateAuthority {
  std::filesystem::path certificate;  // PEM, to trust
  std::filesystem::path privateKey;
};

struct TestServerCertificate {
  std::filesystem::path certificateChain;  // PEM
  std::filesystem::path privateKey;        // PEM
};

// A fresh CA in `folder` under `name` (files "<name>-ca.pem", "<name>-ca.key").
TestCertificateAuthority makeTestCertificateAuthority(const std::filesystem::path& folder, const std::string& name);

// A server certificate for `subjectAltNames` ("DNS:localhost", "IP:127.0.0.1"),
// signed by `authority`.
TestServerCertificate makeTestServerCertificate(const std::filesystem::path& folder, const std::string& name,
                                                const TestCertificateAuthority& authority,
                                                const std::vector<std::string>& subjectAltNames);

// A self-signed server certificate for `subjectAltNames` (trusted by nobody).
TestServerCertificate makeSelfSignedServerCertificate(const std::filesystem::path& folder, const std::string& name,
                                                      const std::vector<std::string>& subjectAltNames);

// One set per test process, made on first use (thread-safe) in a temporary
// folder removed at exit:
//   authority   a CA to trust;
//   localhost   signed by it for DNS:localhost and IP:127.0.0.1;
//   otherName   signed by it for DNS:other.voxlet.test only;
//   selfSigned  for localhost and 127.0.0.1, signed by itself.
struct TestTlsMaterial {
  TestCertificateAuthority authority;
  TestServerCertificate localhost;
  TestServerCertificate otherName;
  TestServerCertificate selfSigned;
};
const TestTlsMaterial& sharedTestTlsMaterial();

}  // namespace voxlet::testing
