#pragma once
// The service's own certificate authority and the server certificate it signs for 127.0.0.1, made
// on the first run in the configuration folder (the keys mode 0600) and kept for later runs, so
// that a client trusts the service by the authority's certificate alone.

#include <string>

namespace accountservice {

struct TlsFiles {
  std::string authorityPath;  // the PEM a client trusts
  std::string authorityPem;
  std::string serverCertPem;
  std::string serverKeyPem;
  bool madeAuthority = false;  // this run made a new authority
};

// Reads the authority and the server certificate from folder, making what is missing: a new
// authority when its certificate or key is missing (and then a new server certificate), a new server
// certificate when only that is missing. Throws std::runtime_error naming the file that is there
// but cannot be used.
TlsFiles loadOrCreateTls(const std::string& folder);

}  // namespace accountservice
