#include "app/model/BuiltInConfiguration.h"

namespace plugindata {

namespace {

// Keys in the order the description reads them; variants in ascending order. Empty backend URLs
// mean the backend is absent, empty store paths that the model chooses the folders itself.
const char* const kConfiguration = R"json(
{
  "backends": {
    "capture": "",
    "filter_control": "inproc://filter_control",
    "notification": "",
    "playback": "",
    "stimuli": "inproc://stimuli"
  },
  "deviceInfo": {
    "manufacturer": "Zolva Research",
    "model_name": "Zolva Harth Processor",
    "name": "Zolva Harth Processor",
    "num_filter_slots": 8,
    "uuid": "e52d5d50-eb79-4067-85a1-02670141c682"
  },
  "streamingInfo": {
    "samplerate": 48000,
    "buffer_size": 512
  },
  "inputInfo": [
    {
      "name": "Left"
    },
    {
      "name": "Right"
    }
  ],
  "speakerInfo": [
    {
      "name": "Left",
      "group_id": 0,
      "associated_input": {
        "i": 0
      }
    },
    {
      "name": "Right",
      "group_id": 0,
      "associated_input": {
        "i": 1
      }
    }
  ],
  "gainLimits": {
    "speaker": {
      "min_value": -50.0,
      "max_value": 0.0,
      "step_size": 0.5
    },
    "stimuli": {
      "min_value": -12.0,
      "max_value": 0.0,
      "step_size": 0.5
    },
    "mic": {
      "min_value": -20.0,
      "max_value": 0.0,
      "step_size": 0.5
    }
  },
  "micInfo": [
    {
      "name": "Mic"
    }
  ],
  "topology": {
    "filterStateFilePath": "",
    "filterStorePath": "",
    "fiirInfo": [
      {
        "variant": 0,
        "samplerate": 32000.0,
        "num_fir_taps": 1024,
        "num_biquads": 30
      },
      {
        "variant": 1,
        "samplerate": 44100.0,
        "num_fir_taps": 1024,
        "num_biquads": 30
      },
      {
        "variant": 2,
        "samplerate": 48000.0,
        "num_fir_taps": 1024,
        "num_biquads": 30
      }
    ],
    "drfirInfo": [
      {
        "variant": 0,
        "samplerate": 32000.0,
        "num_fir_taps_hi": 1024,
        "num_fir_taps_lo": 1024,
        "cascade_number": 2,
        "sub_sampling_factor": 4,
        "delay_hi_min": 52,
        "delay_hi_max": 3200
      },
      {
        "variant": 1,
        "samplerate": 32000.0,
        "num_fir_taps_lo": 1024,
        "cascade_number": 2,
        "sub_sampling_factor": 4
      },
      {
        "variant": 2,
        "samplerate": 44100.0,
        "num_fir_taps_hi": 1024,
        "num_fir_taps_lo": 1024,
        "cascade_number": 2,
        "sub_sampling_factor": 4,
        "delay_hi_min": 52,
        "delay_hi_max": 4410
      },
      {
        "variant": 3,
        "samplerate": 44100.0,
        "num_fir_taps_lo": 1024,
        "cascade_number": 2,
        "sub_sampling_factor": 4
      },
      {
        "variant": 4,
        "samplerate": 48000.0,
        "num_fir_taps_hi": 1024,
        "num_fir_taps_lo": 1024,
        "cascade_number": 2,
        "sub_sampling_factor": 4,
        "delay_hi_min": 52,
        "delay_hi_max": 4800
      },
      {
        "variant": 5,
        "samplerate": 48000.0,
        "num_fir_taps_lo": 1024,
        "cascade_number": 2,
        "sub_sampling_factor": 4
      }
    ],
    "iirInfo": [
      {
        "variant": 0,
        "samplerate": 32000.0,
        "num_biquads": 6
      },
      {
        "variant": 1,
        "samplerate": 44100.0,
        "num_biquads": 6
      },
      {
        "variant": 2,
        "samplerate": 48000.0,
        "num_biquads": 6
      }
    ],
    "delayGainInfo": [
      {
        "variant": 0,
        "samplerate": 32000.0,
        "max_delay": 150,
        "max_gain": 10
      },
      {
        "variant": 1,
        "samplerate": 44100.0,
        "max_delay": 150,
        "max_gain": 10
      },
      {
        "variant": 2,
        "samplerate": 48000.0,
        "max_delay": 150,
        "max_gain": 10
      }
    ],
    "mrfirInfo": [
      {
        "layers": [
          {
            "max_bulk_delay": 1104,
            "num_fir_taps": 256,
            "resample_info_variant": -1
          },
          {
            "max_bulk_delay": 204,
            "num_fir_taps": 256,
            "resample_info_variant": 0
          },
          {
            "max_bulk_delay": 102,
            "num_fir_taps": 256,
            "resample_info_variant": 0
          },
          {
            "max_bulk_delay": 100,
            "num_fir_taps": 256,
            "resample_info_variant": 0
          }
        ],
        "samplerate": 32000,
        "variant": 0
      },
      {
        "layers": [
          {
            "max_bulk_delay": 0,
            "num_fir_taps": 0,
            "resample_info_variant": -1
          },
          {
            "max_bulk_delay": 0,
            "num_fir_taps": 0,
            "resample_info_variant": 0
          },
          {
            "max_bulk_delay": 0,
            "num_fir_taps": 0,
            "resample_info_variant": 0
          },
          {
            "max_bulk_delay": 100,
            "num_fir_taps": 256,
            "resample_info_variant": 0
          }
        ],
        "samplerate": 32000,
        "variant": 1
      },
      {
        "layers": [
          {
            "max_bulk_delay": 1104,
            "num_fir_taps": 256,
            "resample_info_variant": -1
          },
          {
            "max_bulk_delay": 204,
            "num_fir_taps": 256,
            "resample_info_variant": 0
          },
          {
            "max_bulk_delay": 102,
            "num_fir_taps": 256,
            "resample_info_variant": 0
          },
          {
            "max_bulk_delay": 100,
            "num_fir_taps": 256,
            "resample_info_variant": 0
          }
        ],
        "samplerate": 44100,
        "variant": 2
      },
      {
        "layers": [
          {
            "max_bulk_delay": 0,
            "num_fir_taps": 0,
            "resample_info_variant": -1
          },
          {
            "max_bulk_delay": 0,
            "num_fir_taps": 0,
            "resample_info_variant": 0
          },
          {
            "max_bulk_delay": 0,
            "num_fir_taps": 0,
            "resample_info_variant": 0
          },
          {
            "max_bulk_delay": 100,
            "num_fir_taps": 256,
            "resample_info_variant": 0
          }
        ],
        "samplerate": 44100,
        "variant": 3
      },
      {
        "layers": [
          {
            "max_bulk_delay": 1104,
            "num_fir_taps": 256,
            "resample_info_variant": -1
          },
          {
            "max_bulk_delay": 204,
            "num_fir_taps": 256,
            "resample_info_variant": 0
          },
          {
            "max_bulk_delay": 102,
            "num_fir_taps": 256,
            "resample_info_variant": 0
          },
          {
            "max_bulk_delay": 100,
            "num_fir_taps": 256,
            "resample_info_variant": 0
          }
        ],
        "samplerate": 48000,
        "variant": 4
      },
      {
        "layers": [
          {
            "max_bulk_delay": 0,
            "num_fir_taps": 0,
            "resample_info_variant": -1
          },
          {
            "max_bulk_delay": 0,
            "num_fir_taps": 0,
            "resample_info_variant": 0
          },
          {
            "max_bulk_delay": 0,
            "num_fir_taps": 0,
            "resample_info_variant": 0
          },
          {
            "max_bulk_delay": 100,
            "num_fir_taps": 256,
            "resample_info_variant": 0
          }
        ],
        "samplerate": 48000,
        "variant": 5
      }
    ],
    "resampleInfo": [
      {
        "stages": [
          {
            "factor": 4,
            "num_sos": 3
          }
        ],
        "type": "RESAMPLE_TYPE_IIR",
        "variant": 0
      }
    ],
    "sections": [
      {
        "section_index": 0,
        "num_inputs": 2,
        "num_outputs": 2,
        "disposition": "SECTION_DISPOSITION_HARTH"
      }
    ],
    "subsampling": [
      2,
      4
    ]
  },
  "restApi": {
    "enabled": false,
    "port": 80
  }
}
)json";

}  // namespace

const std::string& builtInDeviceConfiguration() {
  static const std::string text(kConfiguration);
  return text;
}

}  // namespace plugindata
