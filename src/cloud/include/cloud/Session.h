#pragma once
// Sessions: the client-side state of one cloud account behind a zc_session_handle, and its stored
// form (an encrypted session.SessionData) that the application keeps in its session file.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "cloud/zc.h"

namespace zc {

struct auth_data {
  std::string user_uuid;    // 16 bytes once known
  std::string email;        // UTF-8
  std::string password;     // UTF-8
  std::string private_key;  // 32 bytes
  std::string public_key;   // 32 bytes
};

struct auth_token {
  int64_t valid_from = 0;   // seconds of the local system clock
  int64_t valid_until = 0;  // seconds of the local system clock
  std::string payload;      // the token as the service issued it, opaque
};

class log_sender;

struct session_data {
  session_data();
  ~session_data();

  std::atomic<bool> anonymous{true};
  std::atomic<bool> registered{false};
  std::unique_ptr<auth_data> auth;
  std::unique_ptr<auth_token> token;
  std::unique_ptr<log_sender> uploader;  // made by the first upload
  std::string cached_blob;
  int32_t upload_log_level = 0;
  std::mutex mutex;
};

// A live session with its mutex held; the shared owner keeps it alive even if it is destroyed meanwhile.
struct locked_session {
  std::shared_ptr<session_data> session;
  std::unique_lock<std::mutex> lock;
  session_data* operator->() const { return session.get(); }
};

// Puts a session into the table of live sessions and returns its handle.
zc_session_handle register_session(std::unique_ptr<session_data> session);
// The live session of a handle, or null for 0, a destroyed or a made-up handle.
std::shared_ptr<session_data> find_session(zc_session_handle handle);
// datamodel::InvalidArgument "invalid session handle" for a handle that is not a live session.
locked_session get_session(zc_session_handle handle);
// The same, refused with "operation requires registered session" unless the registered flag is set.
locked_session get_registered_session(zc_session_handle handle);
// Takes a session out of the table; null when the handle was not live.
std::shared_ptr<session_data> unregister_session(zc_session_handle handle);

std::string serialize_session(const session_data& session);
std::unique_ptr<session_data> deserialize_session(const void* data, size_t size);

// The key of the stored blobs: 32 bytes from the key file named by "ZOLVA_SESSION_KEY_FILE", else
// from "zolva-connect/session.key" in the user's configuration folder; a missing file is made with
// 32 random bytes, readable by its owner only. Read once per process.
const std::string& obfuscation_key();

int64_t time_now();
std::pair<int64_t, int64_t> time_now_ns();
std::string render_uuid(const std::string& bytes);
std::string parse_uuid(const char* text);
void write_hex(char* out, const char* in, size_t n);

}  // namespace zc
