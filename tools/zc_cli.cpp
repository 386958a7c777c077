// Drives the flat cloud interface as an application would, against the hosts that the environment
// names ("ZOLVA_CONNECT_AUTH_TEST_SERVER", "ZOLVA_CA_OVERRIDE", ...):
//
//   zc_cli login <email> <password> <session file>   sign in and save the session
//   zc_cli register-anonymous <session file>         make an anonymous account and save it
//   zc_cli show <session file>                       restore and describe the session
//   zc_cli refresh <session file>                    restore, refresh the token, save again
//   zc_cli log-text <session file> <text>            restore, upload a text entry, flush
//
// Prints what it did on standard output; on failure prints "error <code>: <text>" on standard error
// and exits with the client's result code (1 for a usage error, 2 for an unknown option; --help
// prints the usage and exits 0); a service that could not be reached is named with the host tried
// and the environment variable that sets it. The session file holds the stored blob; nothing of
// its content is printed.

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <iterator>
#include <string>
#include <vector>

#include "cloud/Endpoints.h"
#include "core/DurableFile.h"
#include "core/PrivateFolder.h"
#include "cloud/zc.h"

namespace {

// The service a command talks to, for naming it when it cannot be reached.
struct Service {
  const char* what;
  const std::string& (*host)();
  const char* variable;
};
const Service kAccountService{"account service", zc::auth_host, "ZOLVA_CONNECT_AUTH_TEST_SERVER"};
const Service kLogService{"log service", zc::log_host, "ZOLVA_CONNECT_LOG_TEST_SERVER"};

int fail(int code, const Service* service = nullptr) {
  char text[512];
  zc_last_errmsg(text, sizeof text);
  if (service && (code == ZC_RESULT_TIMEOUT || code == ZC_RESULT_NETWORK_ERROR)) {
    std::fprintf(stderr, "error %d: %s (the %s at '%s' did not answer; %s names its host)\n", code, text, service->what,
                 service->host().c_str(), service->variable);
  } else {
    std::fprintf(stderr, "error %d: %s\n", code, text);
  }
  return code;
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The session holds a token: the file is the user's alone (0600), and a folder that has to be made
// for it too (0700). It is written durably, so a failure never leaves half a session.
bool writeFile(const std::string& path, const std::string& data, std::string* why) {
  try {
    const std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
    if (!std::filesystem::exists(folder)) utils::ensurePrivateFolder(folder.string());
    utils::writeFileDurablyWith(path, [&](const std::string& temporary) {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      out.close();
      if (!out) throw std::runtime_error("Could not write '" + temporary + "'");
      if (::chmod(temporary.c_str(), 0600) != 0) throw std::runtime_error("Could not protect '" + temporary + "'");
    });
    return true;
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
}

int save(zc_session_handle session, const std::string& path) {
  const size_t size = zc_session_size(session);
  if (size == 0) return fail(ZC_RESULT_GENERAL_ERROR);
  std::string blob(size, '\0');
  const zc_result_enum code = zc_session_save(session, blob.data());
  if (code != ZC_RESULT_SUCCESS) return fail(code);
  std::string why;
  if (!writeFile(path, blob, &why)) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), why.c_str());
    return ZC_RESULT_GENERAL_ERROR;
  }
  return 0;
}

int restore(const std::string& path, zc_session_handle* session) {
  std::string blob;
  if (!readFile(path, &blob)) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return ZC_RESULT_INVALID_ARGUMENT;
  }
  const zc_result_enum code = zc_session_create(session, blob.data(), blob.size());
  return code == ZC_RESULT_SUCCESS ? 0 : fail(code);
}

void describe(zc_session_handle session) {
  char uuid[37] = "";
  char email[256] = "";
  if (zc_session_uuid(session, uuid) != ZC_RESULT_SUCCESS) uuid[0] = '\0';
  if (zc_session_email(session, email, sizeof email) != ZC_RESULT_SUCCESS) email[0] = '\0';
  std::printf("uuid %s\nemail %s\nregistered %d\nanonymous %d\nvalid %lld\n", uuid, email,
              zc_session_is_registered(session) ? 1 : 0, zc_session_is_anonymous(session) ? 1 : 0,
              static_cast<long long>(zc_auth_time(session)));
}

const char* const kUsage =
    "usage: zc_cli login <email> <password> <session file>\n"
    "       zc_cli register-anonymous <session file>\n"
    "       zc_cli show <session file>\n"
    "       zc_cli refresh <session file>\n"
    "       zc_cli log-text <session file> <text>\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 1;
}

int run(const std::vector<std::string>& a) {
  if (a.empty()) return usage();
  zc_session_handle session = 0;
  int code = 0;
  if (a[0] == "login" && a.size() == 4) {
    if (zc_session_create(&session, nullptr, 0) != ZC_RESULT_SUCCESS) return fail(ZC_RESULT_GENERAL_ERROR);
    const zc_result_enum login = zc_user_login(session, a[1].c_str(), a[2].c_str());
    code = login != ZC_RESULT_SUCCESS ? fail(login, &kAccountService) : save(session, a[3]);
  } else if (a[0] == "register-anonymous" && a.size() == 2) {
    if (zc_session_create(&session, nullptr, 0) != ZC_RESULT_SUCCESS) return fail(ZC_RESULT_GENERAL_ERROR);
    const zc_result_enum reg = zc_user_reg_anonymous(session);
    code = reg != ZC_RESULT_SUCCESS ? fail(reg, &kAccountService) : save(session, a[1]);
  } else if (a[0] == "show" && a.size() == 2) {
    code = restore(a[1], &session);
  } else if (a[0] == "refresh" && a.size() == 2) {
    code = restore(a[1], &session);
    if (code == 0) {
      const zc_result_enum refresh = zc_auth_refresh(session);
      code = refresh != ZC_RESULT_SUCCESS ? fail(refresh, &kAccountService) : save(session, a[1]);
    }
  } else if (a[0] == "log-text" && a.size() == 3) {
    code = restore(a[1], &session);
    if (code == 0) {
      zc_result_enum upload = zc_log_text(session, ZC_LOG_ERROR, 0, a[2].c_str());
      if (upload == ZC_RESULT_SUCCESS) upload = zc_log_flush(session);
      if (upload != ZC_RESULT_SUCCESS) code = fail(upload, &kLogService);
    }
  } else {
    return usage();
  }
  if (code == 0) describe(session);
  zc_session_destroy(session);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Options come before the client starts: nothing is initialised for a command line that asks for none.
  if (argc > 1 && argv[1][0] == '-') {
    const std::string option = argv[1];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "zc_cli: unknown option %s\n%s", option.c_str(), kUsage);
    return 2;
  }
  const zc_result_enum init = zc_initialize("zc-cli", "1.0.0");
  if (init != ZC_RESULT_SUCCESS) return fail(init);
  const int code = run(std::vector<std::string>(argv + 1, argv + argc));
  zc_terminate();
  return code;
}
