/* The flat interface of the cloud client. Plain C: it compiles as C11 and as C++.
 *
 * Every call returns a zc_result_enum code (0 on success) unless noted; the text of the last
 * failure of the process is available through zc_last_errmsg. The client's own diagnostics go to
 * the one sink installed with zc_log_set_callback. */
#ifndef CLOUD_ZC_H
#define CLOUD_ZC_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* The plain structures of blob objects, queries, tags and transfer states. */
#include "cloud/zc_sync.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The numbers are those of the services' result codes (commondata.ResultCode). */
typedef enum zc_result_enum {
  ZC_RESULT_SUCCESS = 0,
  ZC_RESULT_GENERAL_ERROR = 1,
  ZC_RESULT_INVALID_ARGUMENT = 2,
  ZC_RESULT_BAD_STATE = 3,
  ZC_RESULT_TIMEOUT = 4,
  ZC_RESULT_CANCELLATION = 5,
  ZC_RESULT_NOT_READY = 6,
  ZC_RESULT_VERSION_ERROR = 8,
  ZC_RESULT_AUTH_ERROR = 9,
  ZC_RESULT_COLLISION = 10,
  ZC_RESULT_NON_EXISTENT = 11,
  ZC_RESULT_VALIDATION_FAILED = 13,
  ZC_RESULT_CALLBACK_ERROR = 15,
  ZC_RESULT_THIRD_PARTY_ERROR = 16,
  ZC_RESULT_NOT_IMPLEMENTED = 99,
  ZC_RESULT_NETWORK_ERROR = 1001,
  /* Makes the type hold every 32-bit code (a transfer's callback may choose its own). */
  ZC_RESULT_ENUM_32BIT = 0x7FFFFFFF
} zc_result_enum;

/* Diagnostics levels; a message of level m reaches the sink when m <= the installed level. */
typedef enum log_level {
  ZC_LOG_QUIET = -1,
  ZC_LOG_ERROR = 0,
  ZC_LOG_WARN = 1,
  ZC_LOG_DEBUG = 2,
  /* Makes the type hold every 32-bit value a caller may pass (the calls refuse those out of range). */
  ZC_LOG_ENUM_32BIT = 0x7FFFFFFF
} log_level;

/* The text is valid only during the call. Runs on the thread of the call that logs, possibly with
 * the client's last-error lock held: it must not call back into the client. */
typedef void (*zc_log_callback)(log_level level, const char* message);

/* Which table of service hosts is used: ZC_REGION_CHINA selects the China hosts, every other value
 * the global ones. */
typedef enum ZC_REGION {
  ZC_REGION_DEFAULT = 0,
  ZC_REGION_GLOBAL = 1,
  ZC_REGION_CHINA = 2,
  /* Makes the type hold every 32-bit value a caller may pass. */
  ZC_REGION_ENUM_32BIT = 0x7FFFFFFF
} ZC_REGION;

/* Starts the library once per process: the client id (2 to 255 characters of letters, digits and
 * ._-) and a semantic version (1 to 255 characters) make the user agent of every service call. */
zc_result_enum zc_initialize(const char* client_id, const char* client_version);
/* Closes the service channels; the library may be initialised again afterwards. */
void zc_terminate(void);
/* For the program's end: every service call in flight ends at once as cancelled, and every later
 * one fails the same way as it starts (a sign-in that waits for a host that never answers no longer
 * holds the program for its deadline). Any thread; not from a signal handler. */
void zc_cancel_calls(void);
/* True when the authentication host comes from the environment rather than the built-in table. */
bool zc_using_test_server(void);
/* Copies the last failure's text (NUL-terminated, cut to the buffer) and returns the number of
 * characters copied; 0 for a null buffer or a size of 0. */
size_t zc_last_errmsg(char* buffer, size_t buffer_size);
/* Installs the diagnostics sink; ZC_LOG_QUIET with a null function silences the client. */
zc_result_enum zc_log_set_callback(log_level level, zc_log_callback callback);
/* A fixed text for a result code. */
const char* zc_strerror(zc_result_enum code);

/* Selects the host table; the channels are rebuilt for the new region on their next use. */
int zc_set_region(ZC_REGION region);
ZC_REGION zc_get_region(void);
/* Whether the authentication (log) service can be reached within timeout_ms milliseconds. */
bool zc_auth_check_connection(uint64_t timeout_ms);
bool zc_log_check_connection(uint64_t timeout_ms);

/* ---- sessions ------------------------------------------------------------------------------- */

/* One cloud account's client-side state. 0 is never a session; a handle that is not a live session
 * (destroyed, made up) is refused like 0. */
typedef uintptr_t zc_session_handle;

/* A new empty session (data null or size 0), or one restored from a stored blob. */
zc_result_enum zc_session_create(zc_session_handle* out, const void* data, size_t size);
/* Prepares the stored blob of the session and returns its size (0 on failure). */
size_t zc_session_size(zc_session_handle session);
/* Copies the blob prepared by the last zc_session_size into buffer (that many bytes). */
zc_result_enum zc_session_save(zc_session_handle session, void* buffer);
bool zc_session_is_registered(zc_session_handle session);
bool zc_session_is_anonymous(zc_session_handle session);
/* The account's uuid as 36 characters and a NUL; buffer holds at least 37 bytes. */
zc_result_enum zc_session_uuid(zc_session_handle session, char* buffer);
/* The account's e-mail, cut to buffer_size - 1 bytes and NUL-terminated. */
zc_result_enum zc_session_email(zc_session_handle session, char* buffer, int buffer_size);
void zc_session_destroy(zc_session_handle session);

/* ---- sign-in ------------------------------------------------------------------------------- */

/* The kind of an external token: 1 an identity token, any other non-zero value an access token. */
typedef enum ZC_EXTERNAL_TOKEN_TYPE {
  ZC_EXTERNAL_TOKEN_NONE = 0,
  ZC_EXTERNAL_TOKEN_ID = 1,
  ZC_EXTERNAL_TOKEN_ACCESS = 2,
  ZC_EXTERNAL_TOKEN_ENUM_32BIT = 0x7FFFFFFF
} ZC_EXTERNAL_TOKEN_TYPE;

zc_result_enum zc_user_reg(zc_session_handle session, const char* email, const char* password);
zc_result_enum zc_user_reg_anonymous(zc_session_handle session);
zc_result_enum zc_user_upgrade_anonymous(zc_session_handle session, const char* email, const char* password);
zc_result_enum zc_user_set_password(zc_session_handle session, const char* old_password, const char* new_password);
zc_result_enum zc_user_login(zc_session_handle session, const char* email, const char* password);
zc_result_enum zc_user_login_token(zc_session_handle session, const char* token, ZC_EXTERNAL_TOKEN_TYPE type,
                                   const char* provider);
zc_result_enum zc_auth_refresh(zc_session_handle session);
/* Seconds the session's token stays valid; 0 when it has none or it has run out. */
int64_t zc_auth_time(zc_session_handle session);

/* ---- log upload ---------------------------------------------------------------------------- */

typedef enum ZC_VARIANT {
  ZC_VARIANT_INT = 0,
  ZC_VARIANT_FLOAT = 1,
  ZC_VARIANT_STRING = 2,
  ZC_VARIANT_ENUM_32BIT = 0x7FFFFFFF
} ZC_VARIANT;

/* One named value of a statistics event. */
typedef struct zc_key_variant_value {
  const char* key;
  ZC_VARIANT type;
  union {
    int32_t i;
    float f;
    const char* s;
  } value;
} zc_key_variant_value;

/* Entries of level L are uploaded when L <= the session's level (-1 to 2, initially 0). */
zc_result_enum zc_log_set_level(zc_session_handle session, int level);
int zc_log_get_level(zc_session_handle session);
/* Queues a serialised commondata.LogEntry; returns at once. */
zc_result_enum zc_log_bin(zc_session_handle session, int level, const void* data, int32_t size);
zc_result_enum zc_log_text(zc_session_handle session, int level, int error_code, const char* text);
zc_result_enum zc_log_event(zc_session_handle session, const char* event_name, int count,
                            const zc_key_variant_value* key_values);
/* Waits until everything queued before has been sent or dropped: 0, or ZC_RESULT_NETWORK_ERROR when
 * an upload failed since the last flush. */
zc_result_enum zc_log_flush(zc_session_handle session);

#ifdef __cplusplus
}
#endif

#endif /* CLOUD_ZC_H */
