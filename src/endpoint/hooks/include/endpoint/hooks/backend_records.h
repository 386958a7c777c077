#pragma once
// Plain records through which an endpoint device describes its DSP and its audio streams to the
// endpoint service. They keep the shape of the device-backend protocol's structures.

#include <cstdint>

// One filter section of the DSP as the device is configured.
struct filter_control_section_info_msg {
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t max_num_cells;
  int32_t type;  // one of filter_control_section_type
};

// Kinds of filter_control_section_info_msg::type.
enum filter_control_section_type : int32_t {
  filter_control_section_undefined = 0,
  filter_control_section_teltra_iir = 1,
  filter_control_section_teltra_delay_gain = 2,
  filter_control_section_room_correction = 3,
  filter_control_section_input_eq = 4,
  filter_control_section_input_gain_delay = 5,
};

// The format of one audio stream of a device, laid out as the backends' capture_info_msg and
// playback_info_msg.
struct backend_stream_format {
  int32_t channels;
  int32_t frames;
  int32_t sample_rate;
};

// The capture and the playback stream of a device; a stream whose sample_rate is 0 does not exist.
// Only frames and sample_rate are read.
struct backend_streaming_info {
  backend_stream_format capture;
  backend_stream_format playback;
};
