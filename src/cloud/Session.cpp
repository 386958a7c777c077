/*
 * Keeps the live sessions and lets C callers create, store, inspect and destroy them. A handle is
 * looked up in a guarded table that yields a shared_ptr, so a session outlives its removal while a
 * call still uses it. Storing takes two calls in order: zc_session_size() serializes and encrypts
 * the session into cached_blob, then zc_session_save() copies that blob out; zc_session_create()
 * can read it back. The encryption key comes from a file, made on first need, and is then kept in
 * memory. Helpers convert uuids and read the clock.
 */
#include "cloud/Session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "cloud/Crypto.h"
#include "cloud/Errors.h"
#include "cloud/Frame.h"
#include "cloud/LogSender.h"
#include "connect/session/session_data.pb.h"

namespace zc {
namespace {

// Live sessions by handle. A handle is a session's address, but only one found here is used: a
// destroyed or made-up handle is refused instead of being dereferenced.
std::mutex registry_mutex;
// The table is built on first use, so it does not depend on the order in which global objects are
// initialized. Callers hold registry_mutex.
std::unordered_map<zc_session_handle, std::shared_ptr<session_data>>& registry() {
  static std::unordered_map<zc_session_handle, std::shared_ptr<session_data>> sessions;
  return sessions;
}

std::string key_file_path() {
  // The first variable names the file itself, the other two a folder to build the path from. An
  // empty variable counts as unset.
  if (const char* path = std::getenv("ZOLVA_SESSION_KEY_FILE"); path && *path) return path;
  std::filesystem::path folder;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
    folder = config;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    folder = std::filesystem::path(home) / ".config";
  } else {
    throw datamodel::GeneralError("no folder for the session key (HOME is not set)");
  }
  return (folder / "zolva-connect" / "session.key").string();
}

std::string read_key(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // Room for one byte more than a key: a longer file yields 33 and is refused, where a buffer of
  // 32 would hide the excess.
  std::string key(33, '\0');
  ssize_t total = 0;
  // read() may deliver less than asked for, so the loop runs until end of file, an error or a full
  // buffer, for which the request is 0 bytes and returns 0.
  for (ssize_t n; (n = ::read(fd, key.data() + total, key.size() - total)) > 0;) total += n;
  ::close(fd);
  if (total != 32) throw datamodel::GeneralError("the session key file " + path + " does not hold 32 bytes");
  key.resize(32);
  return key;
}

// A new key, written whole before it becomes visible under its name; a key made by another process
// at the same moment wins and is read back.
std::string make_key(const std::string& path) {
  std::error_code ec;
  // A failure is not tested here; without the folder, the open() below fails and reports it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const std::string key = gen_key();
  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw datamodel::GeneralError("cannot create the session key file " + path + ": " + std::strerror(errno));
  // A short write counts as failure. fsync comes before link(), so that the final name does not
  // appear while the content may not yet be on disk.
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // link() refuses a name that already exists, where rename() would replace the other process's
  // key.
  if (!written || ::link(temp.c_str(), path.c_str()) != 0) {
    // Saved at once, because unlink() may change errno.
    const int err = errno;
    ::unlink(temp.c_str());
    // EEXIST means a lost race only if link() was reached, and that takes a complete write.
    if (written && err == EEXIST) return read_key(path);
    throw datamodel::GeneralError("cannot write the session key file " + path + ": " + std::strerror(err));
  }
  ::unlink(temp.c_str());
  // The link is on disk only once the folder's entries are: without the key, a stored session
  // cannot be read after a power cut.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // EINVAL passes as success, since some file systems do not support syncing a folder.
  const bool synced = dir >= 0 && (::fsync(dir) == 0 || errno == EINVAL);
  const int err = errno;
  if (dir >= 0) ::close(dir);
  if (!synced)
    throw datamodel::GeneralError("cannot sync the folder of the session key file " + path + ": " + std::strerror(err));
  return key;
}

}  // namespace

session_data::session_data() = default;
session_data::~session_data() = default;

const std::string& obfuscation_key() {
  static std::mutex mutex;
  static std::string key;
  // The lock is held through the file work, so threads that arrive together wait for one key
  // instead of each making their own. Once filled, key is not assigned again, which lets callers
  // use the reference after the lock is gone.
  std::lock_guard<std::mutex> lock(mutex);
  if (key.empty()) {
    const std::string path = key_file_path();
    std::string read = read_key(path);
    key = read.empty() ? make_key(path) : read;
  }
  return key;
}

zc_session_handle register_session(std::unique_ptr<session_data> session) {
  std::shared_ptr<session_data> shared(std::move(session));
  // The address has to be read before the move below empties shared.
  const auto handle = reinterpret_cast<zc_session_handle>(shared.get());
  std::lock_guard<std::mutex> lock(registry_mutex);
  registry()[handle] = std::move(shared);
  return handle;
}

std::shared_ptr<session_data> find_session(zc_session_handle handle) {
  if (handle == 0) return nullptr;
  std::lock_guard<std::mutex> lock(registry_mutex);
  auto it = registry().find(handle);
  return it == registry().end() ? nullptr : it->second;
}

std::shared_ptr<session_data> unregister_session(zc_session_handle handle) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  auto it = registry().find(handle);
  if (it == registry().end()) return nullptr;
  // The pointer is returned, not dropped, so that the session's destructor does not run under
  // registry_mutex, where it would hold up every lookup.
  std::shared_ptr<session_data> session = std::move(it->second);
  registry().erase(it);
  return session;
}

locked_session get_session(zc_session_handle handle) {
  std::shared_ptr<session_data> session = find_session(handle);
  if (!session) throw datamodel::InvalidArgument("invalid session handle");
  // find_session() has released the table's mutex by now, so waiting for a busy session does not
  // block access to others.
  std::unique_lock<std::mutex> lock(session->mutex);
  // The lock refers to a mutex inside the session, so the pointer that keeps the session alive has
  // to travel with it.
  return {std::move(session), std::move(lock)};
}

locked_session get_registered_session(zc_session_handle handle) {
  locked_session s = get_session(handle);
  if (!s->registered.load()) throw datamodel::InvalidArgument("operation requires registered session");
  return s;
}

// Auth data and token are written only if present, and deserialize_session() tests for them in the
// same way, so an absent part comes back as null. The caller holds the session's mutex.
std::string serialize_session(const session_data& session) {
  ::session::SessionData record;
  if (session.auth) {
    auto* a = record.mutable_auth_data();
    a->set_user_uuid(session.auth->user_uuid);
    a->set_email(session.auth->email);
    a->set_password(session.auth->password);
    a->set_private_key(session.auth->private_key);
    a->set_public_key(session.auth->public_key);
  }
  if (session.token) {
    auto* t = record.mutable_auth_token();
    t->set_valid_from(session.token->valid_from);
    t->set_valid_until(session.token->valid_until);
    t->set_payload(session.token->payload);
  }
  return encrypt(record.SerializeAsString(), obfuscation_key());
}

std::unique_ptr<session_data> deserialize_session(const void* data, size_t size) {
  const std::string plain = decrypt(data, size, obfuscation_key());
  ::session::SessionData record;
  if (!record.ParseFromString(plain)) throw datamodel::InvalidArgument("Bad serialized data");
  auto session = std::make_unique<session_data>();
  if (record.has_auth_data()) {
    const auto& a = record.auth_data();
    session->auth =
        std::make_unique<auth_data>(auth_data{a.user_uuid(), a.email(), a.password(), a.private_key(), a.public_key()});
    // Both flags are derived, not stored: a private key makes the session registered, an empty
    // email makes it anonymous.
    session->registered = !a.private_key().empty();
    session->anonymous = a.email().empty();
  }
  if (record.has_auth_token()) {
    const auto& t = record.auth_token();
    session->token = std::make_unique<auth_token>(auth_token{t.valid_from(), t.valid_until(), t.payload()});
  }
  // A signed-in account without a token cannot be used: every call it would make needs one.
  if (session->registered && !session->token) throw datamodel::NotReady("session has no token");
  return session;
}

int64_t time_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::pair<int64_t, int64_t> time_now_ns() {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t seconds = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  // Integer division rounds toward zero, so a time before 1970 needs correcting: -1 ns splits into
  // 0 and -1, which becomes second -1 and 999999999 ns.
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  return {seconds, rest};
}

// Writes 2 * n characters and no terminator.
void write_hex(char* out, const char* in, size_t n) {
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    // Where char is signed, a byte such as 0xf0 would be negative, and the shift would give an
    // index in front of the table.
    const auto b = static_cast<unsigned char>(in[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 15];
  }
}

std::string render_uuid(const std::string& bytes) {
  // Bytes of any length other than 16 are rendered as the all-zero uuid instead of failing.
  const std::string raw = bytes.size() == 16 ? bytes : std::string(16, '\0');
  // The text starts as 36 dashes, and the groups written at 0, 9, 14, 19 and 24 leave those at 8,
  // 13, 18 and 23 standing.
  std::string text(36, '-');
  write_hex(&text[0], raw.data(), 4);
  write_hex(&text[9], raw.data() + 4, 2);
  write_hex(&text[14], raw.data() + 6, 2);
  write_hex(&text[19], raw.data() + 8, 2);
  write_hex(&text[24], raw.data() + 10, 6);
  return text;
}

std::string parse_uuid(const char* text) {
  if (!text) throw datamodel::InvalidArgument("invalid uuid");
  std::string nibbles;
  // Characters that are not hex digits are skipped, so dashed, braced and plain spellings read
  // alike; only the total of 32 digits is checked.
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9')
      nibbles += static_cast<char>(c - '0');
    else if (c >= 'a' && c <= 'f')
      nibbles += static_cast<char>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      nibbles += static_cast<char>(c - 'A' + 10);
  }
  if (nibbles.size() != 32) throw datamodel::InvalidArgument("invalid uuid");
  std::string bytes(16, '\0');
  // Two digits make a byte, the high one first: 'a' and '5' are held as 10 and 5 and give 0xa5.
  for (size_t i = 0; i < 16; ++i) bytes[i] = static_cast<char>((nibbles[2 * i] << 4) | nibbles[2 * i + 1]);
  return bytes;
}

}  // namespace zc

extern "C" {

zc_result_enum zc_session_create(zc_session_handle* out, const void* data, size_t size) {
  if (!zc::is_initialized()) return zc::error(ZC_RESULT_NOT_READY, "library is uninitialized");
  if (!out) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "nullptr argument in session create");
  zc::logd("session creation OK");
  return zc::to_result_code([&] {
    std::unique_ptr<zc::session_data> session;
    // Null data or a size of 0 asks for a fresh session and is not an error.
    if (data && size != 0) {
      zc::logd("deserializing zc session from data");
      session = zc::deserialize_session(data, size);
    } else {
      zc::logd("creating new zc session");
      session = std::make_unique<zc::session_data>();
    }
    *out = zc::register_session(std::move(session));
  });
}

size_t zc_session_size(zc_session_handle handle) {
  if (!zc::is_initialized()) {
    zc::error(ZC_RESULT_NOT_READY, "library is uninitialized");
    return 0;
  }
  const auto session = zc::find_session(handle);
  if (!session) {
    zc::logw("user asked for size of empty zc session");
    return 0;
  }
  std::lock_guard<std::mutex> lock(session->mutex);
  try {
    // The blob is a snapshot: changes made to the session afterwards reach zc_session_save() only
    // after another call of this function.
    session->cached_blob = zc::serialize_session(*session);
  } catch (...) {
    zc::loge("unexpected and critical zc serialization failure");
    return 0;
  }
  zc::logd("zc serialization updated");
  return session->cached_blob.size();
}

zc_result_enum zc_session_save(zc_session_handle handle, void* buffer) {
  if (!zc::is_initialized()) return zc::error(ZC_RESULT_NOT_READY, "library is uninitialized");
  const auto session = zc::find_session(handle);
  if (!session) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "invalid session handle for session save");
  if (!buffer) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "nullptr argument in session save");
  std::lock_guard<std::mutex> lock(session->mutex);
  if (session->cached_blob.empty()) {
    zc::loge("user tried to save session without checking size first");
    return ZC_RESULT_NOT_READY;
  }
  // The buffer must hold as many bytes as the latest zc_session_size() returned, because its
  // length is not passed in.
  std::memcpy(buffer, session->cached_blob.data(), session->cached_blob.size());
  return ZC_RESULT_SUCCESS;
}

bool zc_session_is_registered(zc_session_handle handle) {
  if (!zc::is_initialized()) {
    zc::error(ZC_RESULT_NOT_READY, "library is uninitialized");
    return false;
  }
  const auto session = zc::find_session(handle);
  if (!session) {
    zc::logw("is_registred called for empty zc session");
    return false;
  }
  return session->registered.load();
}

bool zc_session_is_anonymous(zc_session_handle handle) {
  if (!zc::is_initialized()) {
    zc::error(ZC_RESULT_NOT_READY, "library is uninitialized");
    return true;
  }
  const auto session = zc::find_session(handle);
  if (!session) {
    zc::logw("is_anonymous called for empty zc session");
    // An unknown handle counts as anonymous, to match the false that zc_session_is_registered()
    // gives for it.
    return true;
  }
  return session->anonymous.load();
}

zc_result_enum zc_session_uuid(zc_session_handle handle, char* buffer) {
  if (!zc::is_initialized()) return zc::error(ZC_RESULT_NOT_READY, "library is uninitialized");
  const auto session = zc::find_session(handle);
  if (!session) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "invalid session handle when calling session uuid");
  if (!buffer) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "nullptr uuid argument");
  std::lock_guard<std::mutex> lock(session->mutex);
  if (!session->auth || session->auth->user_uuid.empty())
    return zc::error(ZC_RESULT_NOT_READY, "session has no uuid yet");
  if (session->auth->user_uuid.size() != 16) return zc::error(ZC_RESULT_GENERAL_ERROR, "corrupt uuid in session");
  // The buffer needs room for 37 bytes: 36 characters and the terminator, which is the zero left
  // by this memset.
  std::memset(buffer, 0, 37);
  const std::string text = zc::render_uuid(session->auth->user_uuid);
  std::memcpy(buffer, text.data(), text.size());
  return ZC_RESULT_SUCCESS;
}

zc_result_enum zc_session_email(zc_session_handle handle, char* buffer, int buffer_size) {
  if (!zc::is_initialized()) return zc::error(ZC_RESULT_NOT_READY, "library is uninitialized");
  const auto session = zc::find_session(handle);
  if (!session) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "invalid session handle when calling session email");
  if (!buffer || buffer_size <= 0) return zc::error(ZC_RESULT_INVALID_ARGUMENT, "invalid out_buffer argument");
  std::lock_guard<std::mutex> lock(session->mutex);
  if (!session->auth || session->auth->email.empty()) return zc::error(ZC_RESULT_NOT_READY, "session has no email set");
  const size_t size = static_cast<size_t>(buffer_size);
  std::memset(buffer, 0, size);
  // At most size - 1 bytes are copied, so the last zero stays as terminator: a buffer of 5 gets 4
  // characters. A longer address is cut without an error.
  std::memcpy(buffer, session->auth->email.data(), std::min(session->auth->email.size(), size - 1));
  return ZC_RESULT_SUCCESS;
}

void zc_session_destroy(zc_session_handle handle) {
  // Leaving the table comes first: from here on the handle is refused, and only calls that already
  // hold the pointer go on.
  const auto session = zc::unregister_session(handle);
  if (!session) {
    zc::logw("session destroy called for empty session");
    return;
  }
  std::string uuid;
  {
    std::lock_guard<std::mutex> lock(session->mutex);
    if (session->auth) uuid = zc::render_uuid(session->auth->user_uuid);
    // The uploader's destruction joins its thread; with the abort flag raised, pending jobs give
    // up early and do not go through their retries first.
    if (session->uploader) session->uploader->abort();
  }
  zc::logd("destroying session: " + uuid);
  // The object goes with the last owner: a call that found it before it left the table finishes first.
}

}  // extern "C"
