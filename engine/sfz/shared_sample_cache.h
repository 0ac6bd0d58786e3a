#pragma once
// A process-wide map that lets every synth share the decoded data of a sample file instead
// of loading it again. A buffer lives while some file pool holds it, and an entry whose
// buffer expired is replaced on the next load or pruned. The one exception is a load asked to
// stay warm (whole files loaded for an offline render): the cache holds it itself for
// kWarmSeconds after its last request, within kWarmBytes, so that the reload of the next render
// finds it instead of decoding every sample again.
//
// Beside each file version whose buffers are held, the cache keeps the header a load read, so
// a synth loading a buffer that is already held opens no file.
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
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sorvel::sfz {

class SharedSampleCache {
public:
    using SharedBuffer = std::shared_ptr<const AudioBuffer>;
    using Loader = std::function<AudioBuffer()>;

    enum class Warmth { Cold, KeepWarm };
    static constexpr double kWarmSeconds = 10.0;
    static constexpr std::size_t kWarmBytes = std::size_t{512} << 20;

    SharedSampleCache() = default;
    SharedSampleCache(const SharedSampleCache&) = delete;
    SharedSampleCache& operator=(const SharedSampleCache&) = delete;

    // [any] The process-wide cache that every file pool uses; never destroyed.
    static SharedSampleCache& shared() noexcept;

    // [control, loader] The canonical path; when that fails the absolute path, or the path
    // unchanged, made lexically normal. Letter case and backslashes are kept: both are name
    // characters here.
    static std::string normalize_path(const std::string& path);

    // [control, loader] One version of a file: the normalised path, the file size (all ones
    // when unreadable) and the last-write time in 100 ns units (0 when unreadable), separated
    // by NUL characters.
    static std::string file_version(const std::string& path);

    // [control, loader] The key of one load: the file version, the direction and the frame
    // count, separated by NUL characters.
    static std::string make_key(const std::string& path, Direction direction, std::uint32_t frames);

    // [control, loader] The buffer for the key, loading it at most once while it lives. The
    // loader runs without the mutex; what it throws propagates and nothing is stored (an
    // empty loader throws std::bad_function_call).
    SharedBuffer get_or_load(const std::string& path, Direction direction, std::uint32_t frames,
                             const Loader& loader);

    // [control, loader] get_or_load with the file pool's read of `frames` frames from reader,
    // whose header is kept for the file version (file_version of the reader's path).
    SharedBuffer load_shared(const std::string& path, Direction direction, std::uint32_t frames,
                             SampleReader& reader);
    SharedBuffer load_shared_version(const std::string& version, Direction direction,
                                     std::uint32_t frames, SampleReader& reader,
                                     Warmth warmth = Warmth::Cold);

    // [control, loader] The header a load of this file version read, while some buffer of
    // the version is held; nullopt otherwise.
    std::optional<SampleInfo> held_info(const std::string& version) const;
    // [control, loader] The held buffer for a load, without loading; null when none is held.
    SharedBuffer find_held(const std::string& version, Direction direction, std::uint32_t frames,
                           Warmth warmth = Warmth::Cold);

    // [control, loader] Lets go of warm buffers past their time, then erases every entry
    // whose buffer has expired.
    void prune_expired();

    // [any] Entries held, live or expired.
    std::size_t entry_count() const;

private:
    static std::string key_of(const std::string& version, Direction direction,
                              std::uint32_t frames);
    SharedBuffer get_or_load_key(const std::string& key, const Loader& loader);
    void keep_warm_locked(const std::string& key, const SharedBuffer& buffer);
    void cool_locked(std::uint64_t now);

    struct WarmBuffer {
        std::string key;
        SharedBuffer buffer;
        std::uint64_t until = 0; // clock ticks
        std::size_t bytes = 0;
    };

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<const AudioBuffer>> entries_;
    // Headers by file version; an entry goes with the version's last held buffer (pruning).
    std::unordered_map<std::string, SampleInfo> infos_;
    std::vector<WarmBuffer> warm_; // oldest request first
    std::size_t warm_bytes_ = 0;
};

} // namespace sorvel::sfz
