#include "AccountServer.h"

#include <fcntl.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <sodium.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpc/support/log.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "AccountStore.h"
#include "Authority.h"
#include "LogFolder.h"
#include "ServiceKeys.h"
#include "cloud/Crypto.h"
#include "cloud/Uuid.h"
#include "connect/authentication/authprotocol/authentication.grpc.pb.h"
#include "connect/logging/logprotocol/logging.grpc.pb.h"
#include "core/PrivateFolder.h"
#include "log/RateLimit.h"

namespace accountservice {
namespace {

const char* const kNotHere = "not available on this computer";
// A streamed log entry may be larger than one call's message, but not without end.
constexpr int64_t kMaxStreamedEntryBytes = 32ll << 20;
// Log uploads handled at once (the program sends one at a time); more are refused, to be sent again.
constexpr int kMaxUploadsInFlight = 2;
// Every call in progress holds a thread of the server; past these, gRPC itself refuses new calls.
constexpr int kMaxServerThreads = 64;
// A connection that has not finished its TLS handshake by then is closed, and so is one that
// carries no call for a while (the client connects again when it needs to).
constexpr int kHandshakeDeadlineMs = 10000;
constexpr int kIdleConnectionMs = 60000;
// How often the listener's state is looked at, and how often at most a listener that stopped
// accepting is replaced.
constexpr auto kListenerLook = std::chrono::milliseconds(200);
constexpr auto kListenerRestartInterval = std::chrono::seconds(1);
// Grants start this long before the service's clock, as the client expects of every grant: it
// takes its own time minus this as the start of the token's validity.
constexpr int64_t kGrantLeadSeconds = 300;

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// What clients cause at will (their refused requests) and what a load brings (failed saves) reach
// the service's output through the program's own log limit: a few lines of each kind a minute, the
// next one saying how many were held back.
class LimitedNotes {
 public:
  explicit LimitedNotes(const ServerOptions& options) : m_options(options), m_limit(std::chrono::minutes(1), 5) {}
  void say(const std::string& kind, const std::string& text) {
    const zolva::log::RateLimit::Verdict verdict = m_limit.pass(kind);
    if (verdict.admitted) m_options.say(zolva::log::withHeldBack(text, verdict, m_limit.interval()));
  }

 private:
  const ServerOptions& m_options;
  zolva::log::RateLimit m_limit;
};

std::string uuidText(const std::string& raw) {
  return raw.size() == 16 ? datamodel::Uuid(reinterpret_cast<const unsigned char*>(raw.data())).toDashedString()
                          : std::string("(none)");
}

std::string base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(&out[0]), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return {};
  out.resize(length);
  return out;
}

class AuthService final : public authprotocol::Authentication::Service {
 public:
  AuthService(AccountStore& store, const ServiceKeys& keys, const ServerOptions& options, LimitedNotes& notes)
      : m_store(store), m_keys(keys), m_options(options), m_notes(notes) {}

  grpc::Status GetServerInfo(grpc::ServerContext*, const commondata::Empty*, commondata::ServerInfo* r) override {
    r->set_required_protocol_version(2);
    r->set_public_key(m_keys.boxPublicKey());
    return grpc::Status::OK;
  }

  grpc::Status PasswordAuth(grpc::ServerContext*, const authprotocol::AuthRequest* request,
                            commondata::AuthGrant* grant) override {
    authprotocol::AuthInfo info;
    if (!open(request->encrypted_auth(), request->temp_pubkey(), &info)) return unreadable("sign-in");
    const AccountStore::Result r = m_store.signIn(info.email(), info.password());
    switch (r.outcome) {
      case AccountStore::Outcome::Created:
        m_options.say("made a new account for " + r.account.email + " and signed it in");
        break;
      case AccountStore::Outcome::SignedIn:
        m_options.say("signed in " + r.account.email);
        break;
      case AccountStore::Outcome::WrongPassword:
        m_notes.say("sign-in: wrong password",
                    "refused the sign-in of " + printable(info.email()) + ": wrong password");
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "wrong e-mail or password");
      case AccountStore::Outcome::Refused:
        m_notes.say("sign-in: refused", "refused the sign-in of " + printable(info.email()) + ": " + r.reason);
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, r.reason);
      case AccountStore::Outcome::Exhausted:
        m_notes.say("sign-in: exhausted", "refused the sign-in of " + printable(info.email()) + ": " + r.reason);
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, r.reason);
      case AccountStore::Outcome::Failed:
        return failed("sign-in", info.email(), r);
    }
    fill(r.account, request->temp_pubkey(), grant, true);
    return grpc::Status::OK;
  }

  grpc::Status RefreshAuth(grpc::ServerContext*, const commondata::AuthToken* request,
                           commondata::AuthGrant* grant) override {
    // Denied (rather than unauthenticated): the client then signs in again with its password.
    std::string why;
    const std::optional<Account> account = accountOf(request->payload(), why);
    if (!account) {
      m_notes.say("token refresh: refused", "refused a token refresh: " + why);
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, why);
    }
    fill(*account, account->publicKey, grant, false);
    m_options.say("refreshed the token of " + account->email);
    return grpc::Status::OK;
  }

  grpc::Status GetUserInfo(grpc::ServerContext*, const commondata::AuthToken* request,
                           authprotocol::User* user) override {
    std::string why;
    const std::optional<Account> account = accountOf(request->payload(), why);
    if (!account) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, why);
    user->set_uuid(account->uuid);
    user->set_email(account->email);
    return grpc::Status::OK;
  }

  grpc::Status Register(grpc::ServerContext*, const authprotocol::RegistrationRequest* request,
                        commondata::AuthGrant* grant) override {
    authprotocol::AuthInfo info;
    if (!open(request->encrypted_auth(), request->client_pubkey(), &info) ||
        info.new_pubkey() != request->client_pubkey())
      return unreadable("registration");
    const AccountStore::Result r = m_store.create(info.email(), info.password(), info.new_pubkey(), info.new_privkey());
    if (r.outcome == AccountStore::Outcome::Failed) return failed("registration", info.email(), r);
    if (r.outcome != AccountStore::Outcome::Created) {
      m_notes.say("registration: refused", "refused the registration of " + printable(info.email()) + ": " + r.reason);
      if (r.outcome == AccountStore::Outcome::Exhausted)
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, r.reason);
      const bool exists = r.reason.find("exists") != std::string::npos;
      return grpc::Status(exists ? grpc::StatusCode::ALREADY_EXISTS : grpc::StatusCode::INVALID_ARGUMENT, r.reason);
    }
    m_options.say("registered a new account for " + r.account.email);
    fill(r.account, request->client_pubkey(), grant, true);
    return grpc::Status::OK;
  }

  grpc::Status SetLoginInfo(grpc::ServerContext*, const authprotocol::LoginInfo* request,
                            commondata::AuthGrant* grant) override {
    authprotocol::AuthInfo old, fresh;
    if (!open(request->encrypted_old_auth(), request->client_pubkey(), &old) ||
        !open(request->encrypted_new_auth(), request->client_pubkey(), &fresh))
      return unreadable("password change");
    std::string why;
    const std::optional<Account> holder = accountOf(request->auth_token_payload(), why);
    if (!holder || emailKey(holder->email) != emailKey(old.email()))
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, holder ? "the token is another account's" : why);
    const AccountStore::Result r = m_store.changePassword(old.email(), old.password(), fresh.password());
    if (r.outcome == AccountStore::Outcome::WrongPassword) {
      m_notes.say("password change: wrong password",
                  "refused the password change of " + holder->email + ": wrong password");
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "wrong e-mail or password");
    }
    if (r.outcome == AccountStore::Outcome::Exhausted)
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, r.reason);
    if (r.outcome == AccountStore::Outcome::Failed) return failed("password change", old.email(), r);
    if (r.outcome != AccountStore::Outcome::SignedIn) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, r.reason);
    m_options.say("changed the password of " + r.account.email);
    fill(r.account, request->client_pubkey(), grant, true);
    return grpc::Status::OK;
  }

  // Identity providers and anonymous accounts belong to the maker's cloud.
  grpc::Status TokenAuth(grpc::ServerContext*, const authprotocol::TokenAuthRequest*, commondata::AuthGrant*) override {
    return notHere("a sign-in with another provider's token");
  }
  grpc::Status RegisterAnonymous(grpc::ServerContext*, const authprotocol::RegistrationRequest*,
                                 commondata::AuthGrant*) override {
    return notHere("an anonymous account");
  }
  grpc::Status UpgradeAnonymous(grpc::ServerContext*, const authprotocol::LoginInfo*, commondata::AuthGrant*) override {
    return notHere("an anonymous account");
  }

  // The account a token names, when this service signed it, it is still valid and the account is
  // there; otherwise why not.
  std::optional<Account> accountOf(const std::string& payload, std::string& why) const {
    const std::optional<ServiceKeys::Token> token = m_keys.checkToken(payload);
    if (!token) {
      why = "the token was not issued by this service";
      return std::nullopt;
    }
    if (token->validUntil <= now()) {
      why = "the token has expired";
      return std::nullopt;
    }
    std::optional<Account> account = m_store.byUuid(token->uuid);
    if (!account) why = "the token's account is gone";
    return account;
  }

 private:
  grpc::Status notHere(const std::string& what) {
    m_notes.say("not here: " + what, "answered a request for " + what + ": " + kNotHere);
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotHere);
  }

  // The service's own failure: the client may come back (UNAVAILABLE is what it retries); where and
  // how it failed is for the service's log alone.
  grpc::Status failed(const std::string& what, const std::string& email, const AccountStore::Result& r) {
    m_notes.say(what + ": failed", "could not serve the " + what + " of " + printable(email) + ": " + r.detail);
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, r.reason);
  }

  grpc::Status unreadable(const std::string& what) {
    m_notes.say("unreadable: " + what, "refused a " + what + " whose credentials do not open");
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the credentials do not open");
  }

  // An e-mail from a request for a log line: control characters and overlong text would garble it.
  static std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, kMaxEmailBytes)) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return text.size() > kMaxEmailBytes ? out + "..." : out;
  }

  bool open(const std::string& sealed, const std::string& peerKey, google::protobuf::Message* out) const {
    if (peerKey.size() != crypto_box_PUBLICKEYBYTES || sealed.size() < zc::encrypt_overhead()) return false;
    try {
      return out->ParseFromString(zc::decrypt(sealed, m_keys.boxSecretKey(), peerKey));
    } catch (const std::exception&) {
      return false;
    }
  }

  // A grant sealed for clientKey; with keys, the account's private key rides along.
  void fill(const Account& a, const std::string& clientKey, commondata::AuthGrant* grant, bool keys) const {
    const int64_t at = now();
    const int64_t from = at - kGrantLeadSeconds;
    const int64_t until = at + m_options.tokenLifetimeSeconds;
    grant->set_encrypted_payload(zc::encrypt(m_keys.mintToken(a.uuid, until), clientKey, m_keys.boxSecretKey()));
    grant->set_valid_from(from);
    grant->set_valid_until(until);
    grant->set_user_uuid(a.uuid);
    if (keys) {
      grant->set_client_pubkey(a.publicKey);
      grant->set_encrypted_client_privkey(zc::encrypt(a.privateKey, clientKey, m_keys.boxSecretKey()));
    }
  }

  AccountStore& m_store;
  const ServiceKeys& m_keys;
  const ServerOptions& m_options;
  LimitedNotes& m_notes;
};

// A file for one streamed entry's bytes: unnamed (O_TMPFILE) where the file system allows, so that
// nothing stays behind whatever ends the service; otherwise named and removed at once.
class SpoolFile {
 public:
  explicit SpoolFile(const std::string& folder) {
    m_fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_fd >= 0) return;
    static std::atomic<unsigned> counter{0};
    // Named as the start's sweep of unfinished files knows them.
    const std::string path = folder + "/.upload.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd >= 0) ::unlink(path.c_str());
  }
  ~SpoolFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  bool ok() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  bool append(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(m_fd, bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int m_fd = -1;
};

class LogService final : public logprotocol::Logging::Service {
 public:
  LogService(const AuthService& auth, LogFolder& folder, const ServerOptions& options, LimitedNotes& notes)
      : m_auth(auth), m_folder(folder), m_options(options), m_notes(notes) {}

  grpc::Status Log(grpc::ServerContext* context, const commondata::LogEntry* entry, logprotocol::Void*) override {
    std::optional<Account> account;
    if (grpc::Status s = signedIn(context, account); !s.ok()) return s;
    Ticket ticket(*this);
    if (!ticket) return busy(*account);
    return keep("log", *account, *entry);
  }

  grpc::Status LogStat(grpc::ServerContext* context, const commondata::StatEntry* entry, logprotocol::Void*) override {
    std::optional<Account> account;
    if (grpc::Status s = signedIn(context, account); !s.ok()) return s;
    Ticket ticket(*this);
    if (!ticket) return busy(*account);
    return keep("stat", *account, *entry);
  }

  // The entry's bytes go to disk as they come; only the parsed entry is held while it is printed.
  grpc::Status StreamLog(grpc::ServerContext* context, grpc::ServerReader<logprotocol::LogBlock>* reader,
                         logprotocol::Void*) override {
    std::optional<Account> account;
    if (grpc::Status s = signedIn(context, account); !s.ok()) return s;
    Ticket ticket(*this);
    if (!ticket) return busy(*account);
    SpoolFile spool(m_folder.path());
    if (!spool.ok()) {
      m_notes.say("log upload: failed",
                  std::string("could not keep a log entry: no file for it: ") + std::strerror(errno));
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "the entry could not be kept");
    }
    int64_t received = 0;
    int64_t total = -1;
    for (logprotocol::LogBlock block; reader->Read(&block);) {
      if (total < 0) total = block.total_size();
      if (total <= 0 || total > kMaxStreamedEntryBytes)
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "a streamed entry of " + std::to_string(total) + " bytes (at most 32 MiB are taken)");
      if (block.total_size() != total)
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the blocks disagree on the entry's size");
      if (received + static_cast<int64_t>(block.chunk().size()) > total)
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the blocks hold more than the entry's size");
      if (!spool.append(block.chunk())) {
        m_notes.say("log upload: failed", std::string("could not keep a log entry: ") + std::strerror(errno));
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "the entry could not be kept");
      }
      received += static_cast<int64_t>(block.chunk().size());
    }
    if (total < 0 || received != total)
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the stream ended before the whole entry came");
    commondata::LogEntry entry;
    if (::lseek(spool.fd(), 0, SEEK_SET) != 0 || !entry.ParseFromFileDescriptor(spool.fd()))
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the streamed entry is not a log entry");
    return keep("log", *account, entry);
  }

 private:
  // One of the uploads handled at once, for the scope of a call; false when all are taken.
  class Ticket {
   public:
    explicit Ticket(LogService& service) : m_service(service) {
      m_held = m_service.m_uploads.fetch_add(1) < kMaxUploadsInFlight;
      if (!m_held) m_service.m_uploads.fetch_sub(1);
    }
    ~Ticket() {
      if (m_held) m_service.m_uploads.fetch_sub(1);
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    explicit operator bool() const { return m_held; }

   private:
    LogService& m_service;
    bool m_held = false;
  };

  grpc::Status busy(const Account& account) {
    m_notes.say("log upload: busy", "refused a log upload from " + account.email + ": " +
                                        std::to_string(kMaxUploadsInFlight) + " uploads are in progress");
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "other log uploads are in progress; send the entry again later");
  }

  grpc::Status signedIn(grpc::ServerContext* context, std::optional<Account>& account) {
    auto it = context->client_metadata().find("authtoken");
    std::string why = "no token came with the upload";
    if (it != context->client_metadata().end())
      account = m_auth.accountOf(base64Decode(std::string(it->second.data(), it->second.size())), why);
    if (account) return grpc::Status::OK;
    m_notes.say("log upload: unauthenticated", "refused a log upload: " + why);
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, why);
  }

  grpc::Status keep(const std::string& kind, const Account& account, const google::protobuf::Message& message) {
    const std::string header = "account: " + account.email + " (" + uuidText(account.uuid) + ")\n";
    try {
      const std::string name = m_folder.store(kind, header, message);
      m_options.say("kept a " + kind + " entry from " + account.email + " in logs/" + name);
      return grpc::Status::OK;
    } catch (const LogFolder::TooLarge& e) {
      m_notes.say("log upload: too large", "refused a " + kind + " entry from " + account.email + ": " + e.what());
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, e.what());
    } catch (const std::exception& e) {
      m_notes.say("log upload: failed", std::string("could not keep a log entry: ") + e.what());
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "the entry could not be kept");
    }
  }

  const AuthService& m_auth;
  LogFolder& m_folder;
  const ServerOptions& m_options;
  LimitedNotes& m_notes;
  std::atomic<int> m_uploads{0};
};

// Every method of another service: the calculation and blob services are the maker's cloud's;
// anything else is unknown here.
class OtherServices final : public grpc::CallbackGenericService {
 public:
  explicit OtherServices(LimitedNotes& notes) : m_notes(notes) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    const std::string& method = context->method();
    for (const char* service : {"/calcprotocol.Calculation/", "/blobprotocol.BlobStorage/"}) {
      if (method.rfind(service, 0) == 0) {
        m_notes.say("not here: " + std::string(service), "answered " + method + ": " + kNotHere);
        return new Refusal(grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotHere));
      }
    }
    return new Refusal(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no such method on this service"));
  }

 private:
  class Refusal final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Refusal(const grpc::Status& status) { Finish(status); }
    void OnDone() override { delete this; }
  };

  LimitedNotes& m_notes;
};

// Holds the folder against a second service on the same accounts.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    const std::string path = folder + "/lock";
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) throw std::runtime_error("Could not open '" + path + "': " + std::strerror(errno));
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(m_fd);
      throw std::runtime_error("Another zhp-account-service is serving the accounts in '" + folder + "'");
    }
  }
  ~FolderLock() { ::close(m_fd); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int m_fd = -1;
};

// What writers of the folder's files left when they were killed mid-write: ".<name>.tmp-<pid>-<n>"
// (see core/DurableFile.h). Only this service writes there, and it holds the folder's lock, so
// every such file of another process is stale, even when its process number is in use again.
size_t removeTemporaries(const std::string& folder) {
  size_t removed = 0;
  std::error_code ec;
  const std::string mine = ".tmp-" + std::to_string(::getpid()) + "-";
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t at = name.rfind(".tmp-");
    if (name.empty() || name[0] != '.' || at == std::string::npos || at == 0) continue;
    const std::string rest = name.substr(at + 5);
    const size_t dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == rest.size() ||
        rest.find_first_not_of("0123456789-") != std::string::npos || rest.find('-', dash + 1) != std::string::npos ||
        name.compare(at, mine.size(), mine) == 0)
      continue;
    std::error_code removeError;
    if (it->is_regular_file(removeError) && std::filesystem::remove(it->path(), removeError)) ++removed;
  }
  return removed;
}

std::string prepareFolder(const std::string& folder) {
  if (folder.empty()) throw std::runtime_error("No configuration folder");
  utils::ensurePrivateFolder(folder);
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    throw std::runtime_error("Could not make the folder '" + folder + "' private: " + std::strerror(errno));
  utils::ensurePrivateFolder(folder + "/logs");
  return folder;
}

// gRPC's listener gives up on its port for good when accept4 fails for any reason but a retry
// (out of descriptors: every local process may open connections until the limit is reached), and
// says so only in its log. Its lines come here: every one reaches the service's own output, and a
// failed accept counts, so that the server can listen again.
std::atomic<unsigned> g_acceptFailures{0};
std::atomic<bool> g_grpcQuiet{false};  // GRPC_VERBOSITY=NONE: nothing of gRPC's is printed

void onGrpcLog(gpr_log_func_args* args) {
  const char* message = args->message != nullptr ? args->message : "";
  // After the first, the listener's replacement says how often it happened.
  if (std::strstr(message, "Failed accept4") != nullptr && g_acceptFailures.fetch_add(1) > 0) return;
  if (g_grpcQuiet.load()) return;
  // The default sink's form, without its thread and file fields.
  std::fprintf(stderr, "gRPC %s: %s\n", gpr_log_severity_string(args->severity), message);
}

}  // namespace

class AccountServer::Impl {
 public:
  explicit Impl(ServerOptions options)
      : m_options(std::move(options)),
        m_folder(prepareFolder(m_options.folder)),
        m_lock(m_folder),
        m_tls(loadOrCreateTls(m_folder)),
        m_keys(ServiceKeys::loadOrCreate(m_folder + "/service.key")),
        m_store(m_folder + "/accounts"),
        m_logs(m_folder + "/logs", m_options.maxLogFiles, m_options.maxLogBytes),
        m_notes(m_options),
        m_auth(m_store, m_keys, m_options, m_notes) {
    if (m_options.port < 0 || m_options.port > 65535)
      throw std::runtime_error("The port " + std::to_string(m_options.port) + " is not a port");
    if (const size_t stale = removeTemporaries(m_folder) + removeTemporaries(m_folder + "/logs"))
      m_options.say("removed " + std::to_string(stale) + " file(s) left half-written by an earlier run");
    gpr_set_log_function(&onGrpcLog);
    // A failed accept is an error line: it has to reach the hook whatever verbosity the environment
    // asks of gRPC (below ERROR, the hook prints nothing).
    const char* verbosity = std::getenv("GRPC_VERBOSITY");
    if (verbosity != nullptr && ::strcasecmp(verbosity, "DEBUG") != 0 && ::strcasecmp(verbosity, "INFO") != 0 &&
        ::strcasecmp(verbosity, "ERROR") != 0) {
      g_grpcQuiet.store(true);
      gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    }
    m_seenAcceptFailures = g_acceptFailures.load();
    m_served = build(m_options.port, &m_port);
    if (!m_served || m_port == 0)
      throw std::runtime_error("Could not listen on 127.0.0.1:" + std::to_string(m_options.port) +
                               (m_options.port ? " (is another program using that port?)" : ""));
    m_watchdog = std::thread([this] { watchListener(); });
  }

  // A gRPC service serves one server in its life: each server gets services of its own (they hold
  // nothing but references to the store, keys and folder). The log service checks tokens with the
  // authentication service of the impl, which serves no server.
  struct Served {
    Served(AccountStore& store, const ServiceKeys& keys, const AuthService& tokens, LogFolder& logs,
           const ServerOptions& options, LimitedNotes& notes)
        : auth(store, keys, options, notes), log(tokens, logs, options, notes), others(notes) {}
    AuthService auth;
    LogService log;
    OtherServices others;
    std::unique_ptr<grpc::Server> server;  // last: stopped before the services go
  };

  // Null when the port cannot be bound; `bound` receives the port once serving.
  std::unique_ptr<Served> build(int port, int* bound) {
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({m_tls.serverKeyPem, m_tls.serverCertPem});
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, kHandshakeDeadlineMs);
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, kIdleConnectionMs);
    grpc::ResourceQuota quota("zhp-account-service");
    quota.SetMaxThreads(kMaxServerThreads);
    builder.SetResourceQuota(quota);
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::SslServerCredentials(tls), bound);
    auto served = std::make_unique<Served>(m_store, m_keys, m_auth, m_logs, m_options, m_notes);
    builder.RegisterService(&served->auth);
    builder.RegisterService(&served->log);
    builder.RegisterCallbackGenericService(&served->others);
    served->server = builder.BuildAndStart();
    if (!served->server) return nullptr;
    return served;
  }

  // A listener that stopped accepting is not started again by gRPC: the server is replaced by a new
  // one on the same port. Stopping the old one closes the connections it held, which gives their
  // descriptors back, so the new listener has room again once the flood ends; while it lasts, the
  // replacement happens at most every kListenerRestartInterval.
  void watchListener() {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto lastRestart = std::chrono::steady_clock::now() - kListenerRestartInterval;
    bool saidUnlistened = false;
    auto lastSaid = lastRestart - std::chrono::minutes(1);
    unsigned unsaidRestarts = 0;
    while (!m_stopping) {
      m_wake.wait_for(lock, kListenerLook, [this] { return m_stopping; });
      if (m_stopping) break;
      const unsigned failures = g_acceptFailures.load();
      if (failures == m_seenAcceptFailures && m_served) continue;
      if (std::chrono::steady_clock::now() - lastRestart < kListenerRestartInterval) continue;
      m_seenAcceptFailures = failures;
      lastRestart = std::chrono::steady_clock::now();
      stop(m_served);
      const int port = m_port;
      int bound = 0;
      m_served = build(port, &bound);
      if (m_served && bound != port) stop(m_served);
      if (!m_served) {
        // Another program may have taken the port in the moment between: tried again later.
        if (!saidUnlistened)
          m_options.say("stopped accepting connections and cannot listen on 127.0.0.1:" + std::to_string(port) +
                        " again yet");
        saidUnlistened = true;
        continue;
      }
      saidUnlistened = false;
      // A flood that goes on replaces the listener every second: one line a minute says so.
      ++unsaidRestarts;
      if (lastRestart - lastSaid >= std::chrono::minutes(1)) {
        m_options.say(
            "stopped accepting connections (out of descriptors?): listening again on 127.0.0.1:" +
            std::to_string(port) +
            (unsaidRestarts > 1 ? " (" + std::to_string(unsaidRestarts) + " times since the last line)" : ""));
        lastSaid = lastRestart;
        unsaidRestarts = 0;
      }
    }
  }

  static void stop(std::unique_ptr<Served>& served) {
    if (!served) return;
    served->server->Shutdown(std::chrono::system_clock::now());
    served->server->Wait();
    served.reset();
  }

  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
      if (m_served) m_served->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    }
    m_wake.notify_all();
  }

  ~Impl() {
    shutdown();
    if (m_watchdog.joinable()) m_watchdog.join();
    if (m_served) m_served->server->Wait();
  }

  ServerOptions m_options;
  std::string m_folder;
  FolderLock m_lock;
  TlsFiles m_tls;
  ServiceKeys m_keys;
  AccountStore m_store;
  LogFolder m_logs;
  LimitedNotes m_notes;
  AuthService m_auth;  // checks the log service's tokens; each server has its own to serve
  int m_port = 0;
  std::mutex m_mutex;  // the server and the flags below, between the watchdog and shutdown()
  std::condition_variable m_wake;
  bool m_stopping = false;
  unsigned m_seenAcceptFailures = 0;
  std::unique_ptr<Served> m_served;
  std::thread m_watchdog;
};

AccountServer::AccountServer(ServerOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {}
AccountServer::~AccountServer() = default;
std::string AccountServer::address() const { return "127.0.0.1:" + std::to_string(m_impl->m_port); }
std::string AccountServer::authorityPath() const { return m_impl->m_tls.authorityPath; }
bool AccountServer::madeAuthority() const { return m_impl->m_tls.madeAuthority; }
void AccountServer::shutdown() { m_impl->shutdown(); }

}  // namespace accountservice
