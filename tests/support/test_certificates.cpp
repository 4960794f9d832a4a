#include "support/test_certificates.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/process.h"
#include "support/temp_home.h"

namespace voxlet::testing {
namespace {

void openssl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "openssl");
  auto result = Process::run(arguments);
  if (!result.ok()) throw std::runtime_error("openssl: " + result.error().message);
  if (result->exitCode != 0) throw std::runtime_error("openssl failed: " + result->standardError);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

std::string path(const std::filesystem::path& folder, const std::string& file) { return (folder / file).string(); }

}  // namespace

TestCertificateAuthority makeTestCertificateAuthority(const std::filesystem::path& folder, const std::string& name) {
  TestCertificateAuthority ca{folder / (name + "-ca.pem"), folder / (name + "-ca.key")};
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
           "/CN=Voxlet Test CA " + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign", "-keyout", ca.privateKey.string(), "-out", ca.certificate.string()});
  return ca;
}

TestServerCertificate makeTestServerCertificate(const std::filesystem::path& folder, const std::string& name,
                                                const TestCertificateAuthority& authority,
                                                const std::vector<std::string>& subjectAltNames) {
  TestServerCertificate server{folder / (name + ".pem"), folder / (name + ".key")};
  std::string request = path(folder, name + ".csr");
  std::string extensions = path(folder, name + ".ext");
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
           "/CN=" + name, "-keyout", server.privateKey.string(), "-out", request});
  {
    FILE* f = std::fopen(extensions.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + extensions);
    std::fprintf(f, "subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n",
                 joined(subjectAltNames).c_str());
    std::fclose(f);
  }
  openssl({"x509", "-req", "-in", request, "-CA", authority.certificate.string(), "-CAkey", authority.privateKey.string(),
           "-CAcreateserial", "-days", "2", "-extfile", extensions, "-out", server.certificateChain.string()});
  return server;
}

TestServerCertificate makeSelfSignedServerCertificate(const std::filesystem::path& folder, const std::string& name,
                                                      const std::vector<std::string>& subjectAltNames) {
  TestServerCertificate server{folder / (name + ".pem"), folder / (name + ".key")};
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
           "/CN=" + name, "-addext", "subjectAltName=" + joined(subjectAltNames), "-keyout", server.privateKey.string(),
           "-out", server.certificateChain.string()});
  return server;
}

const TestTlsMaterial& sharedTestTlsMaterial() {
  static std::once_flag once;
  static std::unique_ptr<TempDir> folder;
  static TestTlsMaterial material;
  std::call_once(once, [] {
    folder = std::make_unique<TempDir>();
    const auto& dir = folder->path();
    material.authority = makeTestCertificateAuthority(dir, "voxlet");
    material.localhost = makeTestServerCertificate(dir, "localhost", material.authority, {"DNS:localhost", "IP:127.0.0.1"});
    material.otherName = makeTestServerCertificate(dir, "other", material.authority, {"DNS:other.voxlet.test"});
    material.selfSigned = makeSelfSignedServerCertificate(dir, "self-signed", {"DNS:localhost", "IP:127.0.0.1"});
  });
  return material;
}

}  // namespace voxlet::testing
