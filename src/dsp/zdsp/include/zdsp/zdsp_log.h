#ifndef ZDSP_LOG_H
#define ZDSP_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

enum { ZDSP_LOG_TRACE = 0, ZDSP_LOG_DEBUG = 1, ZDSP_LOG_INFO = 2, ZDSP_LOG_WARN = 3, ZDSP_LOG_ERROR = 4 };

typedef void (*zdsp_log_callback)(void* user, int level, int line, const char* file, const char* message);

void zdsp_log_set_callback(zdsp_log_callback callback, void* user);
void zdsp_log_set_level(int level);
int zdsp_log_get_level(void);
/* 0 after setting the named level ("TRACE", "DEBUG", "INFO", "WARN", "ERROR"), 1 otherwise. */
int zdsp_log_set_level_from_string(const char* text);
const char* zdsp_log_level_to_string(int level);
/* Messages are cut to 256 characters. */
void zdsp_log(int level, int line, const char* file, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif
