// AudioEngine's recording: starting and stopping takes, and the per-block step.
#include "engine/core/audio_engine.h"

#include "engine/nodes/input_node.h"
#include "engine/platform/thread.h"

namespace sorvel {

// Takes are started and ended on control threads, while write_recordings hands each block's input
// capture to the active ones. Starting checks the targets and opens the writers first, then
// installs the takes under a brief graph lock. Ending takes them out under that lock and finishes
// them once it is released. Every start and end holds the control mutex, always taken before the
// graph lock.
bool AudioEngine::start_recording(const std::string& path) {
    return start_multitrack_recording({RecordingTargetSpec{0, 0, input_channels_, path}});
}

bool AudioEngine::start_multitrack_recording(const std::vector<RecordingTargetSpec>& targets) {
    SORVEL_ASSERT_NOT_REALTIME();
    // The control mutex before the graph lock: no stream close or device-loss halt meanwhile.
    ControlLock control(*this);
    if (!input_enabled_ || targets.empty() || recordings_.is_recording())
        return false;
    if (RecordingSet::first_invalid_target(targets, input_channels_) >= 0)
        return false;
    // Writers start before the graph lock is taken, so the window that silences the callback
    // covers only the install. An empty result fails the start with nothing installed.
    std::vector<ActiveRecordingTarget> takes = RecordingSet::start_writers(targets, sample_rate());
    if (takes.empty())
        return false;
    // The start moves back by the pipeline latency: position 48000 with 512 samples of latency
    // stores 47488. Near the start of the timeline the result can be negative.
    const std::int64_t position = transport_ ? transport_->position_samples() : 0;
    recording_start_sample_.store(position - max_pipeline_latency_samples(),
                                  std::memory_order_relaxed);
    // -1 means no block written yet. Both resets come before the install, so the first block of
    // the new take sets the first frame and counts nothing as missed.
    recording_first_stream_frame_.store(-1, std::memory_order_relaxed);
    recording_last_stream_frame_.store(-1, std::memory_order_relaxed);
    GraphLockScope graph(*this, GraphLockReason::RecordingEdge, "start_multitrack_recording");
    recordings_.install(std::move(takes));
    return true;
}

std::vector<RecordingTargetResult> AudioEngine::stop_multitrack_recording() {
    return end_recording(RecordingEnd::Stop);
}

void AudioEngine::stop_recording() {
    stop_multitrack_recording();
}

std::vector<RecordingTargetResult> AudioEngine::end_recording(RecordingEnd end) {
    SORVEL_ASSERT_NOT_REALTIME();
    ControlLock control(*this);
    // Declared outside the inner scope so the takes outlive the graph lock and are finished after
    // it is released.
    std::vector<ActiveRecordingTarget> takes;
    {
        GraphLockScope graph(*this, GraphLockReason::RecordingEdge, "stop_multitrack_recording");
        takes = recordings_.take_active();
    }
    return recordings_.finish(std::move(takes), end);
}

void AudioEngine::stop_running_recording() {
    if (recordings_.is_recording())
        end_recording(RecordingEnd::Engine);
}

void AudioEngine::end_takes_beyond_input() {
    ControlLock control(*this);
    if (!recordings_.is_recording())
        return;
    bool recording = true;
    {
        GraphLockScope graph(*this, GraphLockReason::RecordingEdge, "set_device_channel_layout");
        // A disabled input counts as zero channels here, whatever input_channels_ still holds.
        recording = recordings_.end_takes_beyond(input_enabled_ ? input_channels_ : 0);
    }
    recordings_.finish_cut_takes();
    // end_recording takes the control lock again on this thread, so that lock must stay
    // re-entrant.
    if (!recording)
        end_recording(RecordingEnd::Engine);
}

void AudioEngine::write_recordings(std::uint64_t frames) noexcept {
    if (!recordings_.has_active_takes() || !input_enabled_ || !input_node_)
        return;
    if (punch_enabled()) {
        const double beat = transport_->position_beats();
        // The range is half open and tested once per block: with punch in 4 and out 8, a block at
        // beat 4.0 is written and one at 8.0 is skipped.
        if (!transport_->is_playing() || beat < punch_in_beat() || beat >= punch_out_beat()) {
            recordings_.skip_block();
            return;
        }
    }
    const auto start =
        static_cast<std::int64_t>(block_start_frame_.load(std::memory_order_relaxed));
    std::int64_t unset = -1;
    // Relaxed: a report for control threads; the exchange keeps the first block's frame.
    recording_first_stream_frame_.compare_exchange_strong(unset, start, std::memory_order_relaxed);
    // The stream frame clock runs on through blocks that never reach this step (graph-lock
    // windows, blocks too large for the scratch): the distance from the last written block
    // is what the takes missed.
    const std::int64_t last = recording_last_stream_frame_.load(std::memory_order_relaxed);
    // With last at 1024, a block starting at 1536 missed 512 frames and one starting at 1024
    // missed none. The start > last test keeps the unsigned result from wrapping.
    const std::uint64_t missed =
        last >= 0 && start > last ? static_cast<std::uint64_t>(start - last) : 0;
    recordings_.write_block(input_node_->capture().data(), frames, input_node_->capacity(),
                            input_node_->channels(), missed);
    // Stores the end of the block, one past its last frame, so a block that follows directly
    // starts exactly at this value.
    recording_last_stream_frame_.store(start + static_cast<std::int64_t>(frames),
                                       std::memory_order_relaxed);
}

} // namespace sorvel
