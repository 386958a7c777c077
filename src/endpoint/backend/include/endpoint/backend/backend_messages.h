#pragma once
// Procedures and plain structures shared by the device service and its audio backends. The
// structures travel as their raw bytes (host byte order), tagged with the hash of their type name,
// which is the structure's own name: they must stay at global scope and keep their names.

#include <cstdint>

// Argument of "marwen_capture_start".
struct capture_info_msg {
  int32_t channels;
  int32_t frames;
  int32_t sample_rate;
};

// Result of "marwen_capture_data_get": count valid samples follow; the receiver reserves
// channels x frames of them (the block asked for at start).
struct capture_data_msg {
  int32_t count;
  float samples[];
};

// Argument of "marwen_playback_start".
struct playback_info_msg {
  int32_t channels;
  int32_t frames;
  int32_t sample_rate;
};

// Argument of "marwen_playback_data_set", 4 + 4 x channels x frames bytes: planar samples, all
// frames of channel 0 first.
struct playback_data_msg {
  int32_t frames;
  float samples[];
};

// Argument of "marwen_notification_change_set".
struct notification_change_msg {
  uint32_t change;
};

// Values of notification_change_msg::change; any other value means nothing.
enum backend_change : uint32_t {
  backend_change_master_volume = 0,
  backend_change_mic_gain = 1,
  backend_change_active_slot = 2,
  backend_change_filtering_state = 3,
  backend_change_capture_device = 4,
};

// Argument of "marwen_notification_sample_rate_updated".
struct notification_sample_rate_updated {
  int32_t reserved;  // the sending backend's own; not read here
  int32_t rate;
  int32_t stimuli_rate;
};

inline constexpr const char* backend_capture_info_get = "marwen_capture_info_get";
inline constexpr const char* backend_capture_gain_info_get = "marwen_capture_gain_info_get";
inline constexpr const char* backend_capture_gain_set = "marwen_capture_gain_set";
inline constexpr const char* backend_capture_gain_get = "marwen_capture_gain_get";
inline constexpr const char* backend_capture_start = "marwen_capture_start";
inline constexpr const char* backend_capture_stop = "marwen_capture_stop";
inline constexpr const char* backend_capture_data_get = "marwen_capture_data_get";
inline constexpr const char* backend_capture_channel_info_get = "marwen_capture_channel_info_get";
inline constexpr const char* backend_notification_change_set = "marwen_notification_change_set";
inline constexpr const char* backend_notification_sample_rate_updated = "marwen_notification_sample_rate_updated";
inline constexpr const char* backend_playback_info_get = "marwen_playback_info_get";
inline constexpr const char* backend_playback_gain_info_get = "marwen_playback_gain_info_get";
inline constexpr const char* backend_playback_gain_set = "marwen_playback_gain_set";
inline constexpr const char* backend_playback_gain_get = "marwen_playback_gain_get";
inline constexpr const char* backend_playback_start = "marwen_playback_start";
inline constexpr const char* backend_playback_stop = "marwen_playback_stop";
// Ends a playback once what the backend has queued is played: the end of a stream that was not
// cancelled. A backend without it is stopped instead.
inline constexpr const char* backend_playback_drain = "marwen_playback_drain";
inline constexpr const char* backend_playback_data_set = "marwen_playback_data_set";
