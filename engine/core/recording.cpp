#include "engine/core/recording.h"

#include "engine/platform/regular_file.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace sorvel {

std::int64_t RecordingSet::first_invalid_target(const std::vector<RecordingTargetSpec>& targets,
                                                std::int32_t input_channels) {
    std::unordered_set<std::int32_t> tracks;
    std::vector<FileIdentity> files;
    files.reserve(targets.size());
    std::string reason;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const RecordingTargetSpec& t = targets[i];
        // Every path is judged before any file is opened, so a refused start changes no file.
        // Two targets are one file when they name it by any path (its identity decides).
        FileIdentity file;
        const bool valid =
            is_writable_file_target(t.path, file, reason) && t.track_index >= 0 &&
            t.input_channel >= 0 && t.channels > 0 &&
            static_cast<std::int64_t>(t.input_channel) + t.channels <= input_channels &&
            tracks.insert(t.track_index).second &&
            std::find(files.begin(), files.end(), file) == files.end();
        if (!valid)
            return static_cast<std::int64_t>(i);
        files.push_back(std::move(file));
    }
    return -1;
}

std::vector<ActiveRecordingTarget>
RecordingSet::start_writers(const std::vector<RecordingTargetSpec>& targets, double sample_rate) {
    std::vector<ActiveRecordingTarget> takes;
    takes.reserve(targets.size());
    // Every take is prepared before any file changes: a target whose file cannot be opened
    // or has no room for its header refuses the start with every file as it was. Destroying a
    // writer abandons a prepared take (removing the file it created) or stops a begun one, so
    // every early return and every throw leave nothing running.
    std::vector<FileIdentity> files;
    files.reserve(targets.size());
    for (const RecordingTargetSpec& t : targets) {
        auto writer = std::make_unique<RecordWriter>();
        if (!writer->prepare(t.path, t.channels, sample_rate))
            return {};
        // The open files themselves decide too: a path may name another target's file by
        // now (a file made between the check and the open).
        const FileIdentity& file = writer->file_identity();
        if (std::find(files.begin(), files.end(), file) != files.end())
            return {};
        files.push_back(file);
        takes.push_back(ActiveRecordingTarget{t, std::move(writer)});
    }
    for (ActiveRecordingTarget& take : takes)
        if (!take.writer->begin())
            return {};
    return takes;
}

void RecordingSet::install(std::vector<ActiveRecordingTarget> takes) {
    std::lock_guard lock(mutex_);
    active_ = std::move(takes);
    last_results_.clear();
    unreported_ = false;
}

std::vector<ActiveRecordingTarget> RecordingSet::take_active() {
    std::lock_guard lock(mutex_);
    return std::exchange(active_, {});
}

bool RecordingSet::end_takes_beyond(std::int32_t input_channels) {
    std::lock_guard lock(mutex_);
    bool recording = false;
    for (ActiveRecordingTarget& take : active_) {
        const RecordingTargetSpec& t = take.target;
        if (static_cast<std::int64_t>(t.input_channel) + t.channels > input_channels)
            take.cut_short = true;
        recording = recording || !take.cut_short;
    }
    return recording;
}

void RecordingSet::finish_cut_takes() {
    std::vector<RecordWriter*> cut;
    {
        std::lock_guard lock(mutex_);
        for (ActiveRecordingTarget& take : active_)
            if (take.cut_short && take.writer)
                cut.push_back(take.writer.get());
    }
    // Outside the set's mutex: the readers need not wait for the disk. The list itself cannot
    // change meanwhile (its changes and this call hold the engine's control lock), and the
    // audio thread touches a cut take's writer only through its dropped-frame counter.
    for (RecordWriter* writer : cut)
        writer->stop();
}

std::vector<RecordingTargetResult> RecordingSet::finish(std::vector<ActiveRecordingTarget> takes,
                                                        RecordingEnd end) {
    if (takes.empty()) {
        std::lock_guard lock(mutex_);
        if (end == RecordingEnd::Stop && std::exchange(unreported_, false))
            return last_results_;
        last_results_.clear();
        return {};
    }
    std::vector<RecordingTargetResult> results;
    results.reserve(takes.size());
    for (ActiveRecordingTarget& take : takes) {
        take.writer->stop();
        const RecordingTargetSpec& t = take.target;
        results.push_back(RecordingTargetResult{t.track_index, t.input_channel, t.channels, t.path,
                                                take.writer->frames_written(),
                                                take.writer->ok() && !take.cut_short});
    }
    std::lock_guard lock(mutex_);
    last_results_ = results;
    unreported_ = end == RecordingEnd::Engine;
    return results;
}

void RecordingSet::write_block(const float* input, std::uint64_t frames, std::uint64_t captured,
                               std::int32_t input_channels, std::uint64_t missed) noexcept {
    if (punch_gap_.exchange(false, std::memory_order_relaxed))
        missed = 0;
    const std::uint64_t beyond = frames > captured ? frames - captured : 0;
    for (ActiveRecordingTarget& take : active_) {
        if (take.writer && take.cut_short) {
            take.writer->count_dropped(frames);
            continue;
        }
        if (!take.writer || !take.writer->is_recording())
            continue;
        if (missed + beyond > 0)
            take.writer->count_dropped(missed + beyond);
        take.writer->write(input, std::min(frames, captured), input_channels,
                           take.target.input_channel, take.target.channels);
    }
}

bool RecordingSet::is_recording() const {
    std::lock_guard lock(mutex_);
    return !active_.empty();
}

std::int64_t RecordingSet::frames_written() const {
    std::lock_guard lock(mutex_);
    if (!active_.empty())
        return active_.front().writer->frames_written();
    return last_results_.empty() ? 0 : last_results_.front().frames_written;
}

std::string RecordingSet::file_path() const {
    std::lock_guard lock(mutex_);
    if (!active_.empty())
        return active_.front().writer->file_path();
    return last_results_.empty() ? std::string() : last_results_.front().path;
}

std::vector<RecordingTargetResult> RecordingSet::last_results() const {
    std::lock_guard lock(mutex_);
    return last_results_;
}

RecordWriter* RecordingSet::writer(std::size_t index) {
    std::lock_guard lock(mutex_);
    return index < active_.size() ? active_[index].writer.get() : nullptr;
}

} // namespace sorvel
