/*
 * Keeps windows as records in a map keyed by handle, so window code runs without a display. Both
 * ways of adding a window draw ids from one counter, and the own flag they set later decides
 * whether is_own_window accepts the handle and destroy_window acts on it. Each method holds the
 * non-recursive mutex throughout, so none may call another.
 */
#include "engine/platform/window_fake.h"

namespace sorvel {

bool FakeWindowSystem::is_own_window(NativeWindow window) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = windows_.find(window);
    return it != windows_.end() && it->second.own;
}

NativeWindow FakeWindowSystem::create_window(NativeWindow parent, int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The parent need only exist; a foreign window will do.
    if (width < 1 || height < 1 || (parent != 0 && windows_.count(parent) == 0))
        return 0;
    // Ids only count up (0x400001, then 0x400002), so a destroyed window's handle stays invalid.
    const NativeWindow id = next_++;
    windows_[id] = Record{parent, width, height, true};
    return id;
}

void FakeWindowSystem::destroy_window(NativeWindow window) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = windows_.find(window);
    if (it == windows_.end() || !it->second.own)
        return;
    // Children go with their parent, as on a display.
    std::map<NativeWindow, Record> keep;
    for (auto& [id, record] : windows_)
        if (id != window && record.parent != window)
            keep.emplace(id, record);
    windows_.swap(keep);
}

bool FakeWindowSystem::resize_window(NativeWindow window, int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = windows_.find(window);
    // Ownership is not checked: foreign windows resize too.
    if (it == windows_.end() || width < 1 || height < 1)
        return false;
    it->second.width = width;
    it->second.height = height;
    return true;
}

NativeWindow FakeWindowSystem::add_foreign_window(int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    const NativeWindow id = next_++;
    windows_[id] = Record{0, width, height, false};
    return id;
}

bool FakeWindowSystem::find(NativeWindow window, Record& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = windows_.find(window);
    if (it == windows_.end())
        return false;
    // Copied under the lock, so later changes don't reach the caller's record.
    out = it->second;
    return true;
}

} // namespace sorvel
