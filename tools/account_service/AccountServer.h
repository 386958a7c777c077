#pragma once
// The local account service: sign-in, token refresh and the account record (authprotocol), log
// upload (logprotocol), and a plain "not available on this computer" (UNAVAILABLE) for the
// calculation and blob-storage services that only the maker's cloud offers. It serves TLS on
// 127.0.0.1 only, with the authority of its configuration folder.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace accountservice {

struct ServerOptions {
  std::string folder;  // the configuration folder: keys, certificates, accounts, logs/
  int port = 0;        // 0: any free port
  int64_t tokenLifetimeSeconds = 24 * 3600;
  size_t maxLogFiles = 1000;
  uint64_t maxLogBytes = 64ull << 20;
  // Receives one line per event worth a user's reading (never a password or a key).
  std::function<void(const std::string&)> say = [](const std::string&) {};
};

class AccountServer {
 public:
  // Prepares the folder (mode 0700) and everything in it, and starts serving. Throws
  // std::runtime_error with a text for the user when the folder, its files or the port are unusable.
  explicit AccountServer(ServerOptions options);
  ~AccountServer();  // stops serving; calls in flight get a second to finish
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  std::string address() const;        // "127.0.0.1:<port>"
  std::string authorityPath() const;  // the PEM a client trusts
  bool madeAuthority() const;         // this start made a new authority

  void shutdown();

  class Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace accountservice
