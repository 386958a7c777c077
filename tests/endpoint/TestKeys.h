/*
 * Runs openssl through the shell on the first call of get() and hands that same PEM pair to later
 * callers; a failed run throws, so the next call tries again.
 */
#pragma once
// An RSA key pair made by openssl once per test program, in a temporary folder.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/TestSupport.h"

namespace endpointtest {

struct TestKeys {
  std::string privatePem;
  std::string publicPem;
  std::string folder;

  static const TestKeys& get() {
    static TestKeys keys = make();
    return keys;
  }

 private:
  static TestKeys make() {
    // Static, so the TempDir object outlives this call: the paths built on the returned folder are
    // used long after make() has returned.
    static testsupport::TempDir dir("endpoint-keys");
    const std::string d = dir.path().string();
    const std::string make = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
                             "/priv.pem >/dev/null 2>&1 && openssl pkey -in " + d + "/priv.pem -pubout -out " + d +
                             "/pub.pem >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl could not make a key pair");
    return TestKeys{testsupport::readText(d + "/priv.pem"), testsupport::readText(d + "/pub.pem"), d};
  }
};

}  // namespace endpointtest
