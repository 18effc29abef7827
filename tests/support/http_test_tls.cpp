#include "support/http_test_tls.h"

#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
// GIO loads its TLS backend with dlopen. Under glibc 2.36 LeakSanitizer (GCC 12) misreads
// the dynamic TLS blocks that creates and crashes while scanning them at exit
// (google/sanitizers#1322). Test programs that speak TLS skip that interception; leak
// checking itself stays on.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

namespace lumora::test {

namespace {

constexpr const char kCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBijCCATCgAwIBAgICEAAwCgYIKoZIzj0EAwIwFDESMBAGA1UEAwwJMTI3LjAu
MC4xMCAXDTAwMDEwMTAwMDAwMFoYDzIxMDAwMTAxMDAwMDAwWjAUMRIwEAYDVQQD
DAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAT2alK6bHp268qp
YRaJ248n1gbZ+PwT4tlb5/rf0E9Azx3P07rqq9USQWf4mXE4F8yR/7Rqf8vJ7OHy
8FPYvm2/o3AwbjAaBgNVHREEEzARhwR/AAABgglsb2NhbGhvc3QwDwYDVR0TAQH/
BAUwAwEB/zALBgNVHQ8EBAMCAoQwEwYDVR0lBAwwCgYIKwYBBQUHAwEwHQYDVR0O
BBYEFKr6zJK7LOjg3eTXJGJsyaduHmOuMAoGCCqGSM49BAMCA0gAMEUCIQCpVN8b
2jDSDoi06JXTS0/HTgAWFufyvY7ZFJns7hQJrAIgQapQeXBG5iChlqSlxLvm/o5e
0CAOwzkroQspvybAoDw=
-----END CERTIFICATE-----
)";

constexpr const char kPrivateKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg4ab8yWDw6noNIBlR
DwOzKDhY06pzZ2VnwdIl4f5HRZuhRANCAAT2alK6bHp268qpYRaJ248n1gbZ+PwT
4tlb5/rf0E9Azx3P07rqq9USQWf4mXE4F8yR/7Rqf8vJ7OHy8FPYvm2/
-----END PRIVATE KEY-----
)";

[[noreturn]] void fail(const char* what, GError* error) {
  std::string message = std::string(what) + ": " + (error != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  throw std::runtime_error(message);
}

}  // namespace

const char* testCertificatePem() { return kCertificate; }

runtime::GObjectPtr<GTlsCertificate> testServerCertificate() {
  const std::string pem = std::string(kCertificate) + kPrivateKey;
  GError* error = nullptr;
  auto* certificate = g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &error);
  if (certificate == nullptr) fail("test certificate", error);
  return runtime::adoptRef(certificate);
}

runtime::GObjectPtr<GTlsDatabase> testTrustDatabase(const std::string& pemPath) {
  writeFile(pemPath, kCertificate);
  GError* error = nullptr;
  auto* database = g_tls_file_database_new(pemPath.c_str(), &error);
  if (database == nullptr) fail("test trust database", error);
  return runtime::adoptRef(G_TLS_DATABASE(database));
}

}  // namespace lumora::test
