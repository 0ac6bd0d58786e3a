#pragma once
// A process-wide map that lets every synth share the decoded data of a sample file instead
// of loading it again. The cache never owns a buffer: a buffer lives while some file pool
// holds it, and an entry whose buffer expired is replaced on the next load or pruned.
//
// Thread safety: every member may be called from any non-real-time thread at once. The
// mutex covers map work only; file-system queries, reads and decodes run outside it, so two
// threads may load the same key at once and the first to publish wins.
#include "engine/sfz/audio_buffer.h"
#include "engine/sfz/sample_file.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sorvel::sfz {

class SharedSampleCache {
public:
    using SharedBuffer = std::shared_ptr<const AudioBuffer>;
    using Loader = std::function<AudioBuffer()>;

    SharedSampleCache() = default;
    SharedSampleCache(const SharedSampleCache&) = delete;
    SharedSampleCache& operator=(const SharedSampleCache&) = delete;

    // [any] The process-wide cache that every file pool uses; never destroyed.
    static SharedSampleCache& shared() noexcept;

    // [control, loader] The canonical path; when that fails the absolute path, or the path
    // unchanged, made lexically normal. Letter case and backslashes are kept: both are name
    // characters here.
    static std::string normalize_path(const std::string& path);

    // [control, loader] The key of one load: the normalised path, the file size (all ones
    // when unreadable), the last-write time in 100 ns units (0 when unreadable), the
    // direction and the frame count, separated by NUL characters.
    static std::string make_key(const std::string& path, Direction direction, std::uint32_t frames);

    // [control, loader] The buffer for the key, loading it at most once while it lives. The
    // loader runs without the mutex; what it throws propagates and nothing is stored (an
    // empty loader throws std::bad_function_call).
    SharedBuffer get_or_load(const std::string& path, Direction direction, std::uint32_t frames,
                             const Loader& loader);

    // [control, loader] get_or_load with the file pool's read of `frames` frames from reader.
    SharedBuffer load_shared(const std::string& path, Direction direction, std::uint32_t frames,
                             SampleReader& reader);

    // [control, loader] Erases every entry whose buffer has expired.
    void prune_expired();

    // [any] Entries held, live or expired.
    std::size_t entry_count() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<const AudioBuffer>> entries_;
};

} // namespace sorvel::sfz
