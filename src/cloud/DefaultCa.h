#pragma once
// The root certificate the service channels trust unless the environment ("ZOLVA_CA_OVERRIDE") or
// zc::override_zolva_ca names another. Its private key was never kept: until the services'
// certificates are issued under it, deployments name their authority through the override.

#include <string>

namespace zc {

inline const std::string& default_zolva_ca() {
  static const std::string pem =
      "-----BEGIN CERTIFICATE-----\n"
      "MIIB7TCCAZWgAwIBAgIUTWir+gj3doJIOk/t0/j2X0uPFykwCgYIKoZIzj0EAwIw\n"
      "RTEiMCAGA1UECgwZUm9vbSBDb3JyZWN0aW9uIFByb2Nlc3NvcjEfMB0GA1UEAwwW\n"
      "Q2xvdWQgU2VydmljZXMgUm9vdCBDQTAeFw0yNjEyMTMxNzI3MTJaFw00NjEyMDgx\n"
      "NzI3MTJaMEUxIjAgBgNVBAoMGVJvb20gQ29ycmVjdGlvbiBQcm9jZXNzb3IxHzAd\n"
      "BgNVBAMMFkNsb3VkIFNlcnZpY2VzIFJvb3QgQ0EwWTATBgcqhkjOPQIBBggqhkjO\n"
      "PQMBBwNCAAT3Amd3fKmERtGwi2CgB4m1GtNlRckkii4s2PQcs0som3yC74NzGhY8\n"
      "5dTxazBmEYwzRn9EpcT0qxhOpmOq5qgSo2MwYTAdBgNVHQ4EFgQUscLdmnVYNMlH\n"
      "Mighr31r6pS2qPwwHwYDVR0jBBgwFoAUscLdmnVYNMlHMighr31r6pS2qPwwDwYD\n"
      "VR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAQYwCgYIKoZIzj0EAwIDRgAwQwIf\n"
      "FqaMeVMGQdvZBjXF6iqTx7WY3/EfSewDEIgpWoXN+AIgLz5KMnc4F8NTTusc042j\n"
      "Hitn42v9T1kPYYx41yTqOSg=\n"
      "-----END CERTIFICATE-----\n";
  return pem;
}

}  // namespace zc
