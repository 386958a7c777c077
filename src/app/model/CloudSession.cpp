// The cloud session: where it is stored, how it is written, how it is restored at start-up, and
// the model's tear-down.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/base/OutsideText.h"
#include "app/base/Settings.h"
#include "app/base/TeardownHooks.h"
#include "app/model/PluginData.h"
#include "core/BoundedFile.h"
#include "core/DurableFile.h"
#include "core/PrivateFolder.h"
#include "core/version.h"
#include "log/log.h"
#include "remoteparam/ParameterRpcHandler.h"
#include "rest/RestApiHandler.h"

namespace plugindata {

namespace {

using zolva::log::ERROR;
using zolva::log::INFO;

std::mutex s_wrapperMutex;
juce::String s_wrapperName = "Undefined";

// The application's version up to its first blank ("1.7.13", without the commit).
std::string clientVersion() {
  const std::string full = version::Belmot_Processor().toString();
  return full.substr(0, full.find(' '));
}

// A stored session holds an account label and a few tokens: a few kilobytes.
constexpr std::size_t kMaxSessionFileBytes = 1u << 20;

// The stored session's bytes; empty when there is none or it cannot be used. A file beyond the
// bound (or no regular file) is moved aside, kept for the user, and the program starts signed out.
std::vector<char> readSessionFile(const juce::File& file) {
  std::string bytes;
  try {
    if (!utils::readBoundedFile(file.getFullPathName().toStdString(), kMaxSessionFileBytes, bytes)) return {};
  } catch (const utils::FileRefused& e) {
    juce::File aside = file.getSiblingFile(file.getFileName() + ".corrupt");
    for (int n = 2; aside.exists(); ++n)
      aside = file.getSiblingFile(file.getFileName() + ".corrupt." + juce::String(n));
    if (file.moveFileTo(aside)) {
      ZLOG_WARNING("Stored session not read (%s); kept as '%s', signed out", e.what(),
                   aside.getFullPathName().toRawUTF8());
    } else {
      ZLOG_WARNING("Stored session not read (%s); signed out", e.what());
    }
    return {};
  }
  return std::vector<char>(bytes.begin(), bytes.end());
}

}  // namespace

// What one restore found.
struct PluginData::CloudResult {
  zc_session_handle session = 0;
  std::optional<juce::String> accountLabel;
  SignInState state = signedOut;
};

// One restore's worker and the model it reports to.
struct PluginData::CloudRestore {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  PluginData* model = nullptr;        // null once the model has let the restore go (under mutex)
  std::optional<CloudResult> result;  // found, not yet applied (under mutex)
};

void PluginData::setWrapperTypeName(const juce::String& name) {
  std::lock_guard<std::mutex> lock(s_wrapperMutex);
  s_wrapperName = name;
}

juce::String PluginData::wrapperTypeName() {
  std::lock_guard<std::mutex> lock(s_wrapperMutex);
  return s_wrapperName;
}

juce::String getSessionFilePath() {
  const juce::String path = settings::configFolder()
                                .getChildFile("ZolvaHarth")
                                .getChildFile(".session")
                                .getChildFile("session_data")
                                .getFullPathName();
  ZLOG_INFO("Path to sessionfile: %s", path.toRawUTF8());
  return path;
}

bool writeSessionFile(zc_session_handle session) {
  const juce::File file(getSessionFilePath());
  const size_t size = zc_session_size(session);
  if (size == 0) {
    // A signed-out session that cannot be saved must still not leave the last token on disk.
    if (!zc_session_is_registered(session)) {
      // Its folder synced too: a power cut must not bring the signed-in session back.
      try {
        utils::removeFileDurably(file.getFullPathName().toStdString());
        return true;
      } catch (const std::exception& e) {
        ZLOG_ERROR("The stored session '%s' could not be removed: %s", file.getFullPathName().toRawUTF8(), e.what());
        return false;
      }
    }
    ZLOG_ERROR("The session could not be saved; the stored one is kept");
    return false;
  }
  std::vector<char> bytes(size, 0);
  if (zc_session_save(session, bytes.data()) != ZC_RESULT_SUCCESS) {
    ZLOG_ERROR("The session could not be saved; the stored one is kept");
    return false;
  }
  try {
    // The file holds a token: its folder and the file itself are the user's alone.
    const std::string folder = file.getParentDirectory().getFullPathName().toStdString();
    file.getParentDirectory().getParentDirectory().createDirectory();
    utils::ensurePrivateFolder(folder);
    if (::chmod(folder.c_str(), 0700) != 0) throw std::runtime_error("Could not protect '" + folder + "'");
    utils::writeFileDurablyWith(file.getFullPathName().toStdString(), [&](const std::string& temporary) {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
      if (!out) throw std::runtime_error("Could not write '" + temporary + "'");
      if (::chmod(temporary.c_str(), 0600) != 0) throw std::runtime_error("Could not protect '" + temporary + "'");
    });
    return true;
  } catch (const std::exception& e) {
    ZLOG_ERROR("The session file could not be written: %s", e.what());
    return false;
  }
}

void PluginData::restoreCloudSession() {
  finishCloudRestore();
  // A session held from before (a log-in or log-out runs this again) is replaced, not leaked.
  if (cloudSession != 0) {
    zc_session_destroy(cloudSession);
    cloudSession = 0;
  }
  const zio::endpoint::DeviceInfo info = serverInfo->getDeviceInfo();
  const std::string clientId = "kavet_" + wrapperTypeName().toStdString();
  ZLOG_UNDER(INFO, "restoreCloudSession", "name: %s version: %s", info.name().c_str(),
             version::Belmot_Processor().toString().c_str());
  ZLOG_UNDER(INFO, "restoreCloudSession", "manufacturer: %s model: %s", info.manufacturer().c_str(),
             info.model_name().c_str());
  ZLOG_UNDER(INFO, "restoreCloudSession", "client_id: %s uuid: %s", clientId.c_str(),
             info.unique_device_identifier().c_str());
  if (!m_cloudInitialised) {
    zc_initialize(clientId.c_str(), clientVersion().c_str());
    m_cloudInitialised = true;
  }

  const std::vector<char> stored = readSessionFile(juce::File(getSessionFilePath()));
  if (stored.empty()) {
    signInState = signedOut;
    return;
  }

  // Reaching the service may take a while (every call waits for it): the window, the audio and
  // the device servers go on meanwhile, and the result arrives on the message thread.
  auto restore = std::make_shared<CloudRestore>();
  restore->model = this;
  m_cloudRestore = restore;
  m_restoringCloudSession = true;
  m_cloudWorker = std::thread([restore, stored] {
    CloudResult result = restoreStoredSession(*restore, stored);
    std::lock_guard<std::mutex> lock(restore->mutex);
    if (!restore->model) {
      zc_session_destroy(result.session);
      return;
    }
    restore->result = result;
    juce::MessageManager::callAsync([restore] {
      std::lock_guard<std::mutex> lock(restore->mutex);
      if (!restore->model || !restore->result) return;
      restore->model->applyCloudResult(*restore->result);
      restore->result.reset();
    });
  });
}

PluginData::CloudResult PluginData::restoreStoredSession(CloudRestore& restore, const std::vector<char>& stored) {
  CloudResult result;
  zc_session_handle session = 0;
  if (zc_session_create(&session, stored.data(), stored.size()) != ZC_RESULT_SUCCESS) {
    ZLOG_UNDER(ERROR, "restoreCloudSession", "The stored session could not be created");
    result.state = signedOut;
    return result;
  }
  result.session = session;

  // What a log-out stores: a session without an account. There is nothing to refresh or to ask the
  // service about, and nothing went wrong: signed out.
  if (!zc_session_is_registered(session)) {
    ZLOG_UNDER(INFO, "restoreCloudSession", "The stored session is signed out");
    result.state = signedOut;
    return result;
  }

  char email[100] = {};
  if (zc_session_email(session, email, sizeof(email)) == ZC_RESULT_SUCCESS) {
    email[sizeof(email) - 1] = 0;
    result.accountLabel = outside::text(email);
    ZLOG_UNDER(INFO, "restoreCloudSession", "%s", email);
  }

  int code = ZC_RESULT_GENERAL_ERROR;
  for (int attempt = 0; attempt < 3 && !restore.cancelled.load(); ++attempt) {
    try {
      code = zc_auth_refresh(session);
    } catch (const std::runtime_error&) {
      code = ZC_RESULT_GENERAL_ERROR;
    }
    if (code == ZC_RESULT_SUCCESS) break;
    ZLOG_UNDER(INFO, "restoreCloudSession", "network errorr, try again");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (code == ZC_RESULT_NETWORK_ERROR || code == ZC_RESULT_TIMEOUT) {
    ZLOG_UNDER(ERROR, "restoreCloudSession", "Network error, the cloud service cannot be reached (%d)", code);
    result.state = serverUnreachable;
    return result;
  }
  const bool registered = zc_session_is_registered(session);
  const bool anonymous = zc_session_is_anonymous(session);
  if (registered) ZLOG_UNDER(INFO, "isLoggedIn", "session is registered");
  if (anonymous) ZLOG_UNDER(ERROR, "isLoggedIn", "session is anonymous");
  result.state = registered && !anonymous ? signedIn : signedOut;
  return result;
}

void PluginData::applyCloudResult(const CloudResult& result) {
  cloudSession = result.session;
  if (result.accountLabel) accountLabel = *result.accountLabel;
  signInState = result.state;
  m_restoringCloudSession = false;
}

void PluginData::finishCloudRestore() {
  if (!m_cloudRestore) return;
  // Held here until the lock below is released: the model's handle may be the last one (the
  // worker's and the delivery's are gone once the result arrived).
  const std::shared_ptr<CloudRestore> restore = std::move(m_cloudRestore);
  restore->cancelled = true;
  if (m_cloudWorker.joinable()) m_cloudWorker.join();
  std::lock_guard<std::mutex> lock(restore->mutex);
  // A result that has not reached the model yet is taken now (it is this thread's to apply).
  if (restore->result) applyCloudResult(*restore->result);
  restore->result.reset();
  restore->model = nullptr;
  m_restoringCloudSession = false;
}

PluginData::~PluginData() {
  ZLOG_INFO("%s", "");
  finishCloudRestore();
  zc_session_destroy(cloudSession);
  zc_terminate();
  deviceServer.reset();
  restApi.reset();
  parameterService.reset();
  teardown::runSteps();
}

}  // namespace plugindata
