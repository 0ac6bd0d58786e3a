/*
 * Shares decoded sample buffers between synths by file version, direction and frame count. A load
 * builds its key from the file's path, size and write time, looks for a live buffer, and otherwise
 * decodes outside the mutex and publishes the result. The entries hold weak references, so buffers
 * belong to their users, except for those that the warm list holds for a limited time and size.
 * Headers are stored beside them by version, and prune_expired clears out what nobody holds any
 * more. One mutex guards the entries, the headers and the warm list with its byte total.
 */
#include "engine/sfz/shared_sample_cache.h"

#include "engine/platform/clock.h"

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_set>

namespace sorvel::sfz {

namespace fs = std::filesystem;

namespace {
// Made during load, so no synth creates it on first use.
[[maybe_unused]] SharedSampleCache& g_load_time_instance = SharedSampleCache::shared();
} // namespace

SharedSampleCache& SharedSampleCache::shared() noexcept {
    // Deliberately never destroyed: file pools destroyed at exit still prune it.
    static SharedSampleCache* const instance = new SharedSampleCache;
    return *instance;
}

std::string SharedSampleCache::normalize_path(const std::string& path) {
    std::error_code ec;
    // Resolves symbolic links, so different names of one file give one key. It needs an existing
    // file, hence the fallbacks below.
    fs::path p = fs::canonical(fs::path(path), ec);
    if (ec) {
        ec.clear();
        p = fs::absolute(fs::path(path), ec);
        if (ec)
            p = fs::path(path);
    }
    // Matters mostly for the fallbacks: a missing "/s/kit/../a.wav" becomes "/s/a.wav".
    return p.lexically_normal().generic_string();
}

std::string SharedSampleCache::file_version(const std::string& path) {
    const std::string normal = normalize_path(path);
    std::error_code ec;
    std::uintmax_t size = fs::file_size(fs::path(normal), ec);
    // An unreadable size or time still gives a usable version instead of an error; failing to read
    // the file is left to the loader.
    if (ec)
        size = static_cast<std::uintmax_t>(-1);
    ec.clear();
    const auto written = fs::last_write_time(fs::path(normal), ec);
    long long time_100ns = 0;
    if (!ec)
        time_100ns =
            std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10000000>>>(
                written.time_since_epoch())
                .count();

    // Size and time are part of the version, so a file rewritten with a different size or time
    // gets new keys, while holders of the old buffers keep them. NUL can't occur in a path, so the
    // fields can't run together.
    std::string version = normal;
    version += '\0';
    version += std::to_string(static_cast<unsigned long long>(size));
    version += '\0';
    version += std::to_string(time_100ns);
    return version;
}

std::string SharedSampleCache::key_of(const std::string& version, Direction direction,
                                      std::uint32_t frames) {
    // The result looks like path, size, time, "forward", 4096, with a NUL between fields.
    // prune_expired cuts off the last two fields to get the version back, so a change of layout
    // has to be made in both places.
    std::string key = version;
    key += '\0';
    key += direction == Direction::Reverse ? "reverse" : "forward";
    key += '\0';
    key += std::to_string(frames);
    return key;
}

std::string SharedSampleCache::make_key(const std::string& path, Direction direction,
                                        std::uint32_t frames) {
    return key_of(file_version(path), direction, frames);
}

SharedSampleCache::SharedBuffer SharedSampleCache::get_or_load(const std::string& path,
                                                               Direction direction,
                                                               std::uint32_t frames,
                                                               const Loader& loader) {
    return get_or_load_key(make_key(path, direction, frames), loader);
}

SharedSampleCache::SharedBuffer SharedSampleCache::get_or_load_key(const std::string& key,
                                                                   const Loader& loader) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            // Turning the weak reference into a strong one tests and claims the buffer in one
            // step, so it can't expire between the check and the return.
            if (SharedBuffer live = it->second.lock())
                return live;
            entries_.erase(it);
        }
    }

    // Runs unlocked so that a long decode doesn't hold up other threads. If the loader throws, no
    // entry has been added yet.
    SharedBuffer fresh = std::make_shared<const AudioBuffer>(loader());

    std::lock_guard<std::mutex> lock(mutex_);
    // The key has to be looked up again, as another thread may have added it during the load. An
    // entry found here may also have expired, in which case it is overwritten below.
    auto [it, inserted] = entries_.try_emplace(key);
    if (!inserted) {
        if (SharedBuffer live = it->second.lock())
            return live; // another thread published first; ours goes when we return
    }
    it->second = fresh;
    return fresh;
}

SharedSampleCache::SharedBuffer SharedSampleCache::load_shared(const std::string& path,
                                                               Direction direction,
                                                               std::uint32_t frames,
                                                               SampleReader& reader) {
    return load_shared_version(file_version(path), direction, frames, reader);
}

SharedSampleCache::SharedBuffer
SharedSampleCache::load_shared_version(const std::string& version, Direction direction,
                                       std::uint32_t frames, SampleReader& reader, Warmth warmth) {
    // The version is taken as given: the caller has to pass a reader opened on that same version
    // of the file.
    const std::string key = key_of(version, direction, frames);
    SharedBuffer buffer = get_or_load_key(key, [&reader, direction, frames] {
        return read_sample_frames(reader, direction, frames);
    });
    // Locked only now because get_or_load_key takes the same non-recursive mutex. The strong
    // reference in buffer keeps the data alive in between.
    std::lock_guard<std::mutex> lock(mutex_);
    // Done on a hit as well, when the reader was not used for decoding, so its header must have
    // been read before the call.
    infos_.insert_or_assign(version, reader.info());
    if (warmth == Warmth::KeepWarm)
        keep_warm_locked(key, buffer);
    return buffer;
}

std::optional<SampleInfo> SharedSampleCache::held_info(const std::string& version) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = infos_.find(version);
    if (it == infos_.end())
        return std::nullopt;
    // Returns a copy, since a reference into the map could dangle once the mutex is released.
    return it->second;
}

SharedSampleCache::SharedBuffer SharedSampleCache::find_held(const std::string& version,
                                                             Direction direction,
                                                             std::uint32_t frames, Warmth warmth) {
    const std::string key = key_of(version, direction, frames);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(key);
    // An expired entry yields null, just like a missing one, and is left for a later load or prune
    // to remove.
    SharedBuffer buffer = it == entries_.end() ? nullptr : it->second.lock();
    // A hit also counts as a request and restarts the buffer's warm time.
    if (buffer && warmth == Warmth::KeepWarm)
        keep_warm_locked(key, buffer);
    return buffer;
}

// The caller must hold mutex_. An earlier warm record of the same key is removed first, so its
// bytes are not counted twice and the renewed one moves to the back as the latest request.
void SharedSampleCache::keep_warm_locked(const std::string& key, const SharedBuffer& buffer) {
    const std::uint64_t now = qpc_now();
    const auto old =
        std::find_if(warm_.begin(), warm_.end(), [&](const WarmBuffer& w) { return w.key == key; });
    if (old != warm_.end()) {
        warm_bytes_ -= old->bytes;
        warm_.erase(old);
    }
    // Counts the capacity, not the frames in use, because that is what the buffer occupies: 2
    // channels of 1,000,000 frames make 8,000,000 bytes with 4-byte floats.
    const std::size_t bytes =
        static_cast<std::size_t>(buffer->channels()) * buffer->capacity() * sizeof(float);
    warm_.push_back(
        {key, buffer,
         now + static_cast<std::uint64_t>(kWarmSeconds * static_cast<double>(kQpcFrequency)),
         bytes});
    warm_bytes_ += bytes;
    // The oldest requests go first when the budget is exceeded.
    while (warm_bytes_ > kWarmBytes && !warm_.empty()) {
        // The new buffer is itself in the list, so one larger than kWarmBytes empties the list and
        // isn't kept warm; the caller's reference still holds it.
        warm_bytes_ -= warm_.front().bytes;
        warm_.erase(warm_.begin());
    }
    cool_locked(now);
}

void SharedSampleCache::cool_locked(std::uint64_t now) {
    // The predicate runs once for each element, so subtracting the bytes inside it keeps
    // warm_bytes_ equal to the sum over the remaining records.
    std::erase_if(warm_, [&](const WarmBuffer& w) {
        if (w.until > now)
            return false;
        warm_bytes_ -= w.bytes;
        return true;
    });
}

void SharedSampleCache::prune_expired() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Has to come before the sweep: letting go of a warm buffer may drop its last reference, and
    // its entry can then go in the same pass.
    cool_locked(qpc_now());
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.expired())
            it = entries_.erase(it);
        else
            ++it;
    }
    // A header stays while a buffer of its version is held. A key is the version followed by
    // two NUL-separated fields (direction, frames).
    std::unordered_set<std::string_view> held;
    // The views point into the keys of entries_, which stays unchanged from here to the end of the
    // function.
    for (const auto& entry : entries_) {
        const std::string_view key = entry.first;
        const std::size_t frames_at = key.rfind('\0');
        // Searching backwards finds the NUL before the frame count, then the one before the
        // direction; the rest is the version, whose own NULs are not touched. A first hit at 0 is
        // excluded because subtracting 1 would wrap round and search the whole key.
        const std::size_t direction_at = frames_at == std::string_view::npos || frames_at == 0
                                             ? std::string_view::npos
                                             : key.rfind('\0', frames_at - 1);
        if (direction_at != std::string_view::npos)
            held.insert(key.substr(0, direction_at));
    }
    for (auto it = infos_.begin(); it != infos_.end();)
        it = held.contains(it->first) ? std::next(it) : infos_.erase(it);
}

std::size_t SharedSampleCache::entry_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

} // namespace sorvel::sfz
