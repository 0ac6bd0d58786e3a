#include "engine/sfz/shared_sample_cache.h"

#include <chrono>
#include <filesystem>
#include <system_error>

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
    fs::path p = fs::canonical(fs::path(path), ec);
    if (ec) {
        ec.clear();
        p = fs::absolute(fs::path(path), ec);
        if (ec)
            p = fs::path(path);
    }
    return p.lexically_normal().generic_string();
}

std::string SharedSampleCache::make_key(const std::string& path, Direction direction,
                                        std::uint32_t frames) {
    const std::string normal = normalize_path(path);
    std::error_code ec;
    std::uintmax_t size = fs::file_size(fs::path(normal), ec);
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

    std::string key = normal;
    key += '\0';
    key += std::to_string(static_cast<unsigned long long>(size));
    key += '\0';
    key += std::to_string(time_100ns);
    key += '\0';
    key += direction == Direction::Reverse ? "reverse" : "forward";
    key += '\0';
    key += std::to_string(frames);
    return key;
}

SharedSampleCache::SharedBuffer SharedSampleCache::get_or_load(const std::string& path,
                                                               Direction direction,
                                                               std::uint32_t frames,
                                                               const Loader& loader) {
    const std::string key = make_key(path, direction, frames);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            if (SharedBuffer live = it->second.lock())
                return live;
            entries_.erase(it);
        }
    }

    SharedBuffer fresh = std::make_shared<const AudioBuffer>(loader());

    std::lock_guard<std::mutex> lock(mutex_);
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
    return get_or_load(path, direction, frames, [&reader, direction, frames] {
        return read_sample_frames(reader, direction, frames);
    });
}

void SharedSampleCache::prune_expired() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.expired())
            it = entries_.erase(it);
        else
            ++it;
    }
}

std::size_t SharedSampleCache::entry_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

} // namespace sorvel::sfz
