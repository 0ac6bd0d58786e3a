#pragma once
// The engine's recording: the running takes, one RecordWriter per target, and the results of
// the last stopped recording.
//
// Threads: the active list changes only on a control thread inside a graph-lock window (the
// audio thread then runs no block), so write_block on the audio thread reads it without
// synchronisation. The control-side readers and the changes of both lists also hold the set's
// own mutex, which is never taken on the audio thread.
#include "engine/record/record_writer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sorvel {

// One target of a multitrack recording.
struct RecordingTargetSpec {
    std::int32_t track_index = 0;
    std::int32_t input_channel = 0;
    std::int32_t channels = 1;
    std::string path;
};

// One target's outcome. ok: the take holds every frame the device delivered while it ran, at
// least one, and no write of its file failed.
struct RecordingTargetResult {
    std::int32_t track_index = 0;
    std::int32_t input_channel = 0;
    std::int32_t channels = 0;
    std::string path;
    std::int64_t frames_written = 0;
    bool ok = false;
};

// Who ends a recording: the caller's stop, or the engine on its own (a stream that closes or
// changes takes the running takes with it).
enum class RecordingEnd : std::uint8_t { Stop, Engine };

struct ActiveRecordingTarget {
    RecordingTargetSpec target;
    std::unique_ptr<RecordWriter> writer;
    // Ended early by a stream change that no longer delivers its channels: the recording's
    // later frames count as dropped, and the writer is stopped right after the window. Changed
    // only inside a graph-lock window, like the list itself.
    bool cut_short = false;
};

class RecordingSet {
public:
    // [control] The first target that a recording of input_channels wide input must refuse, or -1
    // when every target is valid: a path naming a writable regular file or a new name in an
    // existing folder (no NUL byte), non-negative indices, at least one channel, a range
    // within the input, unique tracks and unique files (by identity: a hard link, a bind
    // mount or another spelling of a path names the same file). Opens no file.
    static std::int64_t first_invalid_target(const std::vector<RecordingTargetSpec>& targets,
                                             std::int32_t input_channels);

    // [control] Starts one writer per target, in order, in two rounds: every writer is
    // prepared (file opened unchanged, room for its header, ring, thread) before any file
    // changes, and only then do they all begin. When one cannot be prepared, or two opened
    // files are one, the result is empty and every file is as it was (the ones made here are
    // removed); only a header that a prepared file then fails to take (a failing device) can
    // leave the takes already begun emptied, closed with an empty-take header. Allocates; a
    // writer thread that cannot be created throws std::system_error, changing no file.
    static std::vector<ActiveRecordingTarget>
    start_writers(const std::vector<RecordingTargetSpec>& targets, double sample_rate);

    // [control, graph lock held] Installs a started recording and clears the last results
    // (reported or not).
    void install(std::vector<ActiveRecordingTarget> takes);
    // [control, graph lock held] Moves the running takes out; the set becomes idle.
    std::vector<ActiveRecordingTarget> take_active();
    // [control, graph lock held] Cuts short every take whose channel range lies beyond an
    // input of input_channels channels: from the next block on the audio thread only counts
    // its frames as dropped. True when a take still records. Touches no file.
    bool end_takes_beyond(std::int32_t input_channels);
    // [control, outside the graph lock] Finishes the writers of the takes cut short (writer
    // joined, header rewritten with what the file holds, file closed); the takes stay listed
    // until the recording stops. The disk work stays out of the window, where audio is held
    // off.
    void finish_cut_takes();
    // [control, outside the graph lock] Stops each take in order, keeps their results as the
    // last results and returns a copy. A recording the engine ended (its stream closed or
    // changed) has not reached the caller yet: the next Stop with no takes returns its results
    // (keeping them as the last results) instead of an empty list. Otherwise no takes make the
    // last results empty.
    std::vector<RecordingTargetResult> finish(std::vector<ActiveRecordingTarget> takes,
                                              RecordingEnd end);

    // [audio] Pushes the channel range of every take from the first `captured` frames of a
    // block of `frames` interleaved input frames; the frames beyond the capture count as
    // dropped. So do the `missed` frames the device delivered since the last written block
    // without reaching the takes (graph-lock windows, refused blocks), unless the punch window
    // left a block out in between: that gap is intended. A take ended early counts the whole
    // block as dropped.
    void write_block(const float* input, std::uint64_t frames, std::uint64_t captured,
                     std::int32_t input_channels, std::uint64_t missed) noexcept;
    // [audio] A block the punch window left out.
    void skip_block() noexcept { punch_gap_.store(true, std::memory_order_relaxed); }
    // [audio] Whether takes are installed (no lock: the list cannot change during a block).
    bool has_active_takes() const noexcept { return !active_.empty(); }

    // [control]
    bool is_recording() const;
    std::int64_t frames_written() const;
    std::string file_path() const;
    std::vector<RecordingTargetResult> last_results() const;
    // [control] The writer of the index-th running take, or null; for tests.
    RecordWriter* writer(std::size_t index);

private:
    mutable std::mutex mutex_;
    std::vector<ActiveRecordingTarget> active_;
    std::vector<RecordingTargetResult> last_results_;
    // last_results_ come from a recording the engine ended and no stop has returned them yet.
    bool unreported_ = false;
    // Set by the thread that renders blocks, read and cleared by it at the next written block;
    // relaxed: a stream's callback thread may follow a control thread that rendered test
    // blocks, ordered by the stream's start.
    std::atomic<bool> punch_gap_{false};
};

} // namespace sorvel
