#pragma once
// A window system without a display, for unit tests: windows are records with a parent, a
// size and an owner flag. Windows of "another process" can be added to test refusals.
//
// Threads: [any]; one mutex guards the records.
#include "engine/platform/window.h"

#include <map>
#include <mutex>

namespace sorvel {

class FakeWindowSystem final : public WindowSystem {
public:
    struct Record {
        NativeWindow parent = 0;
        int width = 0;
        int height = 0;
        bool own = true;
    };

    bool is_own_window(NativeWindow window) override;
    NativeWindow create_window(NativeWindow parent, int width, int height) override;
    void destroy_window(NativeWindow window) override;
    bool resize_window(NativeWindow window, int width, int height) override;

    // [any] A window that exists but belongs to another process.
    NativeWindow add_foreign_window(int width, int height);
    // [any] The record of a live window, or false.
    bool find(NativeWindow window, Record& out);

private:
    std::mutex mutex_;
    std::map<NativeWindow, Record> windows_;
    NativeWindow next_ = 0x400001; // X11-like ids, never 0
};

} // namespace sorvel
