// Fuzz target over restoring a session from the bytes of a session file: whatever the bytes, the
// restore either refuses them with a code or gives a session whose queries answer from inside
// their buffers, whose saved blob restores to the same session, and that is destroyed cleanly.
//
// Input: byte 0 picks how the rest reaches the restore. Even: as the file's bytes, unchanged (the
// length and seal checks). Odd: as the record inside the seal, sealed here with the session key,
// so that the parsing and the checks of the fields behind the seal see every shape of record.
// With ZHP_FUZZ_WRITE_SEEDS=<folder> the program writes valid inputs there as a seed corpus and
// exits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cloud/Crypto.h"
#include "cloud/Session.h"
#include "cloud/zc.h"
#include "connect/session/session_data.pb.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "session restore fault: %s\n", what);
  std::abort();
}

std::string sealed(const std::string& record) { return zc::encrypt(record, zc::obfuscation_key()); }

struct Facts {
  bool registered = false, anonymous = true;
  zc_result_enum uuidCode = ZC_RESULT_SUCCESS, emailCode = ZC_RESULT_SUCCESS;
  std::string uuid, email;
  int64_t timeLeft = 0;
};

Facts read(zc_session_handle session) {
  Facts f;
  f.registered = zc_session_is_registered(session);
  f.anonymous = zc_session_is_anonymous(session);
  // Exact-size heap buffers: a write past them is an ASan report.
  std::unique_ptr<char[]> uuid(new char[37]);
  f.uuidCode = zc_session_uuid(session, uuid.get());
  if (f.uuidCode == ZC_RESULT_SUCCESS) {
    if (strnlen(uuid.get(), 37) != 36) fault("uuid text is not 36 characters");
    f.uuid.assign(uuid.get(), 36);
  }
  for (int size : {1, 7, 300}) {
    std::unique_ptr<char[]> email(new char[static_cast<size_t>(size)]);
    f.emailCode = zc_session_email(session, email.get(), size);
    if (f.emailCode == ZC_RESULT_SUCCESS) {
      if (strnlen(email.get(), static_cast<size_t>(size)) == static_cast<size_t>(size)) fault("email not terminated");
      f.email = email.get();
    }
  }
  f.timeLeft = zc_auth_time(session);
  if (f.timeLeft < 0) fault("negative time left");
  return f;
}

void restore(const void* data, size_t size) {
  zc_session_handle session = 0;
  if (zc_session_create(&session, data, size) != ZC_RESULT_SUCCESS) {
    if (session != 0) fault("a refused restore handed out a session");
    return;
  }
  const Facts first = read(session);
  const size_t blobSize = zc_session_size(session);
  if (blobSize == 0) fault("a restored session has no blob");
  std::unique_ptr<char[]> blob(new char[blobSize]);
  if (zc_session_save(session, blob.get()) != ZC_RESULT_SUCCESS) fault("a restored session does not save");
  zc_session_destroy(session);

  zc_session_handle again = 0;
  if (zc_session_create(&again, blob.get(), blobSize) != ZC_RESULT_SUCCESS) fault("a saved session does not restore");
  const Facts second = read(again);
  zc_session_destroy(again);
  if (first.registered != second.registered || first.anonymous != second.anonymous ||
      first.uuidCode != second.uuidCode || first.uuid != second.uuid || first.emailCode != second.emailCode ||
      first.email != second.email)
    fault("a saved and restored session differs from the one saved");
}

void writeSeeds(const char* folder) {
  std::vector<std::string> records;
  records.emplace_back();
  ::session::SessionData signedIn;
  auto* a = signedIn.mutable_auth_data();
  a->set_user_uuid(std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16));
  a->set_email("ada@example.org");
  a->set_password("correct horse");
  a->set_private_key(std::string(32, 'k'));
  a->set_public_key(std::string(32, 'p'));
  auto* t = signedIn.mutable_auth_token();
  t->set_valid_from(1000);
  t->set_valid_until(4102444800);
  t->set_payload("token-1");
  records.push_back(signedIn.SerializeAsString());
  ::session::SessionData anonymous = signedIn;
  anonymous.mutable_auth_data()->clear_email();
  anonymous.mutable_auth_data()->clear_password();
  records.push_back(anonymous.SerializeAsString());
  ::session::SessionData noToken = signedIn;
  noToken.clear_auth_token();
  records.push_back(noToken.SerializeAsString());
  ::session::SessionData farWindow = signedIn;
  farWindow.mutable_auth_token()->set_valid_from(INT64_MIN);
  farWindow.mutable_auth_token()->set_valid_until(INT64_MAX);
  records.push_back(farWindow.SerializeAsString());

  int n = 0;
  for (const std::string& record : records) {
    for (const std::string& input : {std::string(1, '\1') + record, std::string(1, '\0') + sealed(record)}) {
      std::ofstream(std::string(folder) + "/seed-" + std::to_string(n++), std::ios::binary) << input;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The key comes from a fixed key file: seeds written by one run open in the next.
  if (!std::getenv("ZOLVA_SESSION_KEY_FILE")) fault("ZOLVA_SESSION_KEY_FILE names no key file");
  if (zc_initialize("session-fuzz", "1.0.0") != ZC_RESULT_SUCCESS) fault("no client");
  if (const char* folder = std::getenv("ZHP_FUZZ_WRITE_SEEDS")) {
    writeSeeds(folder);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The bytes after the first, in a buffer of their exact size.
  std::vector<uint8_t> rest(data + 1, data + size);
  if (data[0] % 2 == 0) {
    restore(rest.data(), rest.size());
  } else {
    const std::string blob = sealed(std::string(rest.begin(), rest.end()));
    std::vector<uint8_t> exact(blob.begin(), blob.end());
    restore(exact.data(), exact.size());
  }
  return 0;
}
