#pragma once
// The endpoint device's audio side: the zhdsp runtime built for the audio format, the audio thread
// that drives it block by block (or plays the playback stream in its place), and the hand-over of
// the runtime between the two.
//
// Threads: the audio thread runs only processBlock (and passSilentBlock, fadeInNextSignal), which
// never allocate, block or throw. The thread that prepares audio runs prepare/freeRuntime; one
// control thread at a time hands runtime operations to the audio thread (runOnAudioThread); one
// thread at a time suspends and resumes processing; gains and readers are for any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "endpoint/audio/Block.h"
#include "endpoint/device/AudioThreadSignal.h"
#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_gain_processor.h"
#include "zhdsp/zhdsp.h"

class ServerInfo;
class PlaybackQueue;
namespace audio {
class Fifo;
}

class RuntimeHost {
 public:
  struct Options {
    // Fold the outputs beyond the first two onto the stereo pair.
    bool routeAllToStereo = false;
    // The cells of a DRFIR or MRFIR runtime, when set (> 0).
    int maxNumCellsLowRate = -1;
    // Let the runtime rest while its input is silent and its output has died away (off: it
    // processes every block, silent or not).
    bool restOnSilence = true;
  };

  // The description gives the runtime's inputs and speakers; the queue is played in place of the
  // runtime's output while a stream is open. Both outlive the host.
  RuntimeHost(const zhdsp_config& dspConfig, const Options& options, ServerInfo& serverInfo, PlaybackQueue& playback);
  ~RuntimeHost();
  RuntimeHost(const RuntimeHost&) = delete;
  RuntimeHost& operator=(const RuntimeHost&) = delete;

  // ---- The thread that prepares audio ----
  // Builds the runtime for the format and topologies while processing is suspended; `built` runs
  // once it is complete, still suspended. Failures (of `built` too) are logged at ERROR and leave
  // no runtime. holdInput: keep the new runtime's input silent until releaseInput. At a rate no
  // runtime runs at (below kLowestRate, between the sub-sampling steps, above the highest) none is
  // built: the loudspeakers' channels play through uncorrected, at the master gain (uncorrected()
  // tells).
  void prepare(int sampleRate, int blockSize, zhdsp_harth_topology harth, zhdsp_teltra_topology teltra, bool holdInput,
               const std::function<void()>& built);
  // Drops the runtime (and the uncorrected play of a rate below the lowest); call while the audio
  // thread keeps off it (audio stopped, or suspended).
  void freeRuntime();
  // The lowest device rate a runtime is built for.
  static constexpr int kLowestRate = 32000;
  // Whether a runtime can be built for the rate.
  bool runsAt(int sampleRate) const;
  // Throws std::runtime_error when the runtime cannot be built with these topologies.
  void checkTopologyRuns(zhdsp_harth_topology harth, zhdsp_teltra_topology teltra) const;
  // The configuration a runtime rebuilt for these topologies gets (the one that runs, when they
  // are its own).
  zhdsp_config configFor(zhdsp_harth_topology harth, zhdsp_teltra_topology teltra) const;
  // The runtime's inputs and loudspeakers as the description gives them for a runtime of this
  // Teltra topology; throws std::runtime_error for a description the runtime cannot take.
  struct IoLayout {
    std::vector<zhdsp_input_group> groups;
    std::vector<zhdsp_speaker_type> speakers;
    // Points into the layout: valid while it lives unchanged.
    zhdsp_io_config config() const {
      return zhdsp_io_config{static_cast<int32_t>(groups.size()), groups.data(), static_cast<int32_t>(speakers.size()),
                             speakers.data()};
    }
  };
  IoLayout ioLayout(zhdsp_teltra_topology teltra) const;
  // What a runtime of the host is built with at a device rate: its own block (the smallest power
  // of two not below rate / 500) and the stimuli rate.
  static int runtimeBlockSize(int sampleRate);
  static int stimuliRateFor(int sampleRate);
  // Lets the input of a runtime built with holdInput ramp in.
  void releaseInput() { m_inputHeld.store(false, std::memory_order_release); }

  // ---- Audio thread ----
  // The audio callback's block: at least num_inputs channels of at most the prepared block size.
  void processBlock(audio::Block& buffer);
  // A block the caller leaves silent without processBlock (it could not reach the runtime): it
  // takes the place of the faded block of a suspension that waits for one.
  void passSilentBlock();
  // The input was silent (a ring that resynchronised): the signal that comes next fades in.
  void fadeInNextSignal() { m_fadeInRequest.store(true, std::memory_order_relaxed); }

  // ---- Suspension (one thread at a time) ----
  // The one way to take the output off the loudspeakers, shared with the rebuild in prepare: one
  // fade out over a block, then silence until the last suspension ends (the runtime plays on,
  // unheard, unless a rebuild holds it). suspendProcessing(false) ends this caller's suspension and
  // the signal comes back with a fade in of kResumeFadeFrames that starts at its first sample.
  // Returns whether a fade out is under way: false when this caller's suspension had silenced the
  // output already (or for a resume).
  bool suspendProcessing(bool suspend);
  // Waits until the graph has taken the faded block of suspendProcessing(true), or until the
  // deadline; whether it has. Taken: the faded block and the one after it have gone back to the
  // caller, which a further block reaching the host shows (a caller's own work after processBlock,
  // its routing and meters, may still run when the block's end is signalled).
  bool waitForFadeOut(AudioThreadSignal::Clock::time_point deadline) const;
  // The output stays silent for the next `frames` frames (a backend that restarts its device while
  // it connects cuts whatever plays), then fades in as after a resume.
  void silenceFor(int frames) { m_silenceRequest.store(frames, std::memory_order_relaxed); }
  // The output stays silent while a slot's filter is on its way (another thread loads it), so that
  // what plays meanwhile without one is never heard: until endSlotHold, or `frames` at most.
  void holdForSlot(int frames) { m_slotHold.store(frames, std::memory_order_relaxed); }
  // After the slot's filter is in place (or refused): the audio thread that sees the end sees it.
  void endSlotHold() { m_slotHold.store(0, std::memory_order_release); }
  static constexpr int kResumeFadeFrames = 1024;

  // ---- Runtime operations handed to the audio thread ----
  // Flushing the runtime must not overlap its processing, and a stimuli start or stop goes with a
  // flush: a control thread posts the operation and the audio thread runs it at the start of its
  // next block. One poster at a time.
  enum class RuntimeTask { StartSequence, StartLevelCalibration, Stop };
  struct RuntimeRequest {
    RuntimeTask task = RuntimeTask::Stop;
    int32_t sequence[ZDSP_MAX_CHANNELS + 1] = {};
    int count = 0;  // 0: the runtime's built-in sequence
    int channel = 0;
    int result = 0;
  };
  static constexpr int kNotRun = -1;
  // Posts the request and waits until a block has run it: its result, or kNotRun when no block
  // came in time (a start is then withdrawn and a stop left for the next block) or the runtime
  // went away.
  int runOnAudioThread(const RuntimeRequest& request);
  // Throws FAILED_PRECONDITION (no message) when no block has come for 50 block durations.
  void checkAudioRunning() const;

  // ---- Gains (any thread; the audio thread applies them) ----
  // The input gain offset (linear), applied by the runtime's input stage at its next block.
  void setInputGain(float gain) { m_inputGainTarget.store(gain); }
  // The output gain (linear), ramped to over one block. The stage only attenuates: a factor above 1
  // is taken as 1, and one below 0 or no number at all as 0.
  void setMasterGain(float gain) {
    m_masterGainTarget.store(gain > 1.0f ? 1.0f : (gain >= 0.0f ? gain : 0.0f), std::memory_order_relaxed);
  }
  float masterGainTarget() const { return m_masterGainTarget.load(std::memory_order_relaxed); }

  // ---- The runtime's slot (the loading thread) ----
  // Whether a slot's filter is loaded into this runtime, and with the sub-sampling stage.
  bool filterLoaded() const { return m_filterLoaded; }
  bool subSamplingLoaded() const { return m_subSamplingLoaded; }
  void setFilterLoaded(bool loaded, bool subSampling) {
    m_filterLoaded = loaded;
    m_subSamplingLoaded = subSampling;
  }
  void dropFilter() { m_filterLoaded = false; }

  // ---- Readers ----
  zhdsp* runtime() const { return m_runtime; }
  const zhdsp_config& dspConfig() const { return m_dspConfig; }
  const zhdsp_io_config& ioConfig() const { return m_ioConfig; }
  // The sample rate and block size last prepared (0 before).
  int sampleRate() const { return m_sampleRate.load(std::memory_order_relaxed); }
  int blockSize() const { return m_blockSize.load(std::memory_order_relaxed); }
  int stimuliSampleRate() const { return m_stimuliSampleRate.load(); }
  bool hasRuntime() const { return m_hasRuntime.load(std::memory_order_acquire); }
  // Prepared at a rate no runtime runs at: the loudspeakers play their channels uncorrected.
  bool uncorrected() const { return m_uncorrectedChannels.load(std::memory_order_acquire) > 0; }
  int processingChannels() const { return m_processingChannels.load(std::memory_order_relaxed); }
  int outputChannels() const { return m_outputChannels.load(std::memory_order_relaxed); }
  std::chrono::steady_clock::time_point lastProcessTime() const;
  // Blocks so far in which the runtime rested on silence.
  uint64_t restedBlocks() const { return m_restedBlocks.load(std::memory_order_relaxed); }
  // Signalled by the audio thread as each block ends (and as it acknowledges a restart).
  const AudioThreadSignal& blockSignal() const { return m_blockSignal; }

 private:
  // The rebuild's suspension: while it lives, the audio thread keeps off the runtime and its blocks
  // are silent, so that the runtime may be freed and rebuilt; processing resumes when it ends
  // (unless suspendProcessing holds it). A playing runtime fades out over one block first, the same
  // fade as suspendProcessing's, and a rebuild under a suspension that has faded out fades nothing.
  class ProcessingSuspension {
   public:
    ~ProcessingSuspension();
    ProcessingSuspension(const ProcessingSuspension&) = delete;
    ProcessingSuspension& operator=(const ProcessingSuspension&) = delete;

   private:
    friend class RuntimeHost;
    ProcessingSuspension(RuntimeHost& host, bool counted) : m_host(host), m_counted(counted) {}
    RuntimeHost& m_host;
    // Counted among the suspensions (a runtime played); otherwise the first runtime is built.
    const bool m_counted;
  };
  // Takes the runtime from the audio thread: waits up to 100 ms for a block to fade out, then for
  // any block still inside to leave. Call from the thread that prepares.
  ProcessingSuspension suspendForRebuild();
  void waitForBlockToLeave() const;
  // Audio thread: the output is off the loudspeakers from this block on.
  void markFadedOut();

  void selectTopology(zhdsp_harth_topology harth, zhdsp_teltra_topology teltra);
  // The runtime's input and output configuration from the description, in the allocator; throws
  // for a description the runtime cannot take.
  void configureIo(zdsp_allocator* allocator);
  // Allocates and initialises the runtime and its input stage, then hands them to the audio
  // thread; throws naming the step that failed.
  void buildRuntime(int sampleRate, int blockSize, bool holdInput);
  // Prepared where no runtime runs or can be built: the loudspeakers play their channels
  // uncorrected, at the set volume.
  void playUncorrected(int sampleRate, int blockSize);

  // Takes back a request that no block has taken; waits for one that a block is running.
  void withdrawRequest();
  // On the audio thread, at the start of a block that has the runtime.
  void serviceRuntimeRequest();
  // zhdsp_process behind the escape target; 0, or the escape code. Wakes a resting runtime first.
  int runRuntime(int frames);
  // Whether this block may leave the runtime resting (it then writes the outputs' silence itself):
  // its input is silent, nothing changed in the runtime, and its output has long died away.
  bool restBlock(int frames);
  // After a processed block: counts how long input and output have been silent.
  void noteQuietBlock(int frames);
  // The input stage changes nothing: no gain but 1, no ramp under way, no ramp in.
  bool inputStageIsUnity() const;
  void playStream(audio::Block& buffer, audio::Fifo& fifo);
  // A block without a runtime at a rate below the lowest: the first `channels` channels (the
  // loudspeakers') as they came in, the rest silent, through the input gain.
  void playUncorrected(audio::Block& buffer, int channels);
  // The suspension's fade out and silence, and the fade in after it; fromRuntime: the block came
  // from the runtime (not from a stream).
  void applyTransitions(audio::Block& buffer, bool suspended, bool fadedOut, bool fromRuntime);
  void startFadeIn(int length, bool fromSignal);
  void continueFadeIn(audio::Block& buffer);
  // The new runtime's input: silent while held, then ramped in (audio thread).
  void fadeInInputs(int frames);
  // The output stage: the master gain, then the output bound.
  void applyMasterGain(audio::Block& buffer);
  void scaleByMasterGain(audio::Block& buffer);

  const Options m_options;
  ServerInfo& m_serverInfo;
  PlaybackQueue& m_playback;

  // ---- Runtime (changed only while the audio thread keeps off it: before audio starts, after it
  // stops, or between the restart acknowledgement and the end of the rebuild) ----
  zhdsp_config m_dspConfig{};
  zhdsp_io_config m_ioConfig{};
  zdsp_malloc_allocator m_allocatorStorage{};
  zdsp_allocator* m_allocator = nullptr;
  zhdsp* m_runtime = nullptr;
  zdsp_gain_processor* m_inputGain = nullptr;
  float** m_inputBuffers = nullptr;
  float** m_inputPtrs = nullptr;
  float** m_outputPtrs = nullptr;
  std::atomic<int> m_sampleRate{0};
  std::atomic<int> m_blockSize{0};
  std::atomic<int> m_stimuliSampleRate{0};
  // Published after the runtime is complete, cleared before it is freed.
  std::atomic<bool> m_hasRuntime{false};
  // The loudspeakers' channels played uncorrected while no runtime runs at a rate below the
  // lowest; 0 otherwise. Set and cleared while the audio thread keeps off the runtime.
  std::atomic<int> m_uncorrectedChannels{0};
  std::atomic<int> m_processingChannels{0};
  std::atomic<int> m_outputChannels{0};
  bool m_filterLoaded = false;
  bool m_subSamplingLoaded = false;

  enum RequestState : int { kRequestIdle, kRequestPosted, kRequestTaken, kRequestDone };
  RuntimeRequest m_request;
  std::atomic<int> m_requestState{kRequestIdle};

  // ---- Audio thread ----
  AudioThreadSignal m_blockSignal;
  // Blocks ended (processBlock and passSilentBlock).
  std::atomic<uint32_t> m_blocksDone{0};
  // ---- Suspension ----
  // Live suspensions: the rebuild's and the caller's of suspendProcessing.
  std::atomic<int> m_suspensions{0};
  // A rebuild holds the runtime: once faded out, blocks keep off it.
  std::atomic<bool> m_rebuilding{false};
  // The output is off the loudspeakers: set by the block that faded it out (or by a rebuild on the
  // audio thread's behalf when no block came), cleared by the first block after the suspensions.
  std::atomic<bool> m_fadedOut{false};
  // The value m_blocksDone has once the faded block has ended; set before m_fadedOut.
  std::atomic<uint32_t> m_fadedAt{0};
  // The suspendProcessing caller's suspension is live, and m_blocksDone when it was asked for.
  std::atomic<bool> m_callerSuspended{false};
  std::atomic<uint32_t> m_suspendedAt{0};
  // Set while the first runtime is built (nothing to fade out): blocks stay silent.
  std::atomic<bool> m_starting{false};
  // Set while the audio thread is inside processBlock.
  std::atomic<bool> m_inProcessBlock{false};
  // Asked for by resume, fadeInNextSignal and silenceFor; taken by the first block not suspended.
  std::atomic<bool> m_fadeInRequest{false};
  std::atomic<int> m_silenceRequest{0};
  // Frames the slot hold may still last (holdForSlot); counted down by the audio thread.
  std::atomic<int> m_slotHold{0};
  // Audio thread only: frames of silence still to play; the fade in after a suspension, frames of
  // its ramp played (-1 when none runs) and its length, and whether it waits for the signal (each
  // block's ramp starts at its first sample that carries one).
  int m_silenceLeft = 0;
  int m_fadeInDone = -1;
  int m_fadeInLength = 0;
  bool m_fadeInFromSignal = false;
  // A new runtime comes in through its input: the input is ramped in from silence, so whatever the
  // runtime's latency and its filter's onset, its output rises smoothly. Frames of the ramp done
  // and its length (audio thread; set before the runtime is handed to it), -1 when none runs.
  int m_inputFadeDone = -1;
  int m_inputFadeLength = 0;
  // Set while a slot switch rebuilds the runtime and loads the slot into it: the new runtime's
  // input stays silent until the slot's filter is in place, and the ramp in starts only then, so
  // the filter's own start is not heard as a step.
  std::atomic<bool> m_inputHeld{false};
  // The input gain offset (linear) for the gain processor, which only the audio thread changes;
  // the value it applied last (NaN: none yet on this runtime).
  std::atomic<float> m_inputGainTarget{1.0f};
  float m_inputGainApplied = 0.0f;
  // The input gain the uncorrected play applied last (audio thread).
  float m_uncorrectedGain = 1.0f;
  std::atomic<float> m_masterGainTarget{0.0f};
  float m_masterGainCurrent = 0.0f;

  // ---- Rest on silence (audio thread; the limits set with the runtime) ----
  // A silent input gives a silent output once everything the runtime holds has come out: from
  // then on it is not run, and the first block with a signal or a change wakes it where the
  // silence would have left it. Frames of silent input and died-away output (at most -200 dBFS)
  // a block must follow to rest; 0 never rests.
  int64_t m_restAfter = 0;
  int64_t m_quietFrames = 0;
  // The block's input was silent and nothing changed (set by restBlock).
  bool m_silentInput = false;
  // The runtime block; frames handed to the runtime since its last flush, modulo that block; while
  // resting, the same count as if the skipped frames had been handed to it.
  int m_runtimeBlock = 0;
  int m_runtimePhase = 0;
  bool m_resting = false;
  // The control clock at the last block: every switch, fade or glide asked of the runtime moves it.
  uint64_t m_controlSeen = 0;
  // Between a stimuli start and its stop the runtime plays from silence.
  bool m_stimuliStarted = false;
  std::atomic<uint64_t> m_restedBlocks{0};
  std::atomic<int64_t> m_lastProcessTime{0};
};
