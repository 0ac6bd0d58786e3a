// Teardown that waits for the plug-in calls on the stack: marks and scopes nest, queued work
// runs in order when the outermost of them ends (also what it queues itself), an owner that goes
// first runs its own work early, and a throwing item does not stop the rest. Work handed to an
// editor's UI thread runs there, at its next engine entry, behind its plug-in calls and the
// ends queued there, or at its exit.
#include "engine/plugins/plugin_call.h"

#include "engine/common/render_gate.h"
#include "engine/platform/thread.h"
#include "tests/cpp/support/stderr_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

TEST(PluginCall, WorkRunsAtOnceOutsideAndAfterTheOutermostCallInside) {
    std::vector<std::string> done;
    after_plugin_calls(nullptr, [&] { done.push_back("outside"); });
    EXPECT_EQ(done, std::vector<std::string>{"outside"});
    EXPECT_FALSE(PluginCallMark::held());
    {
        const PluginTeardownScope host_operation;
        {
            const PluginCallMark plugin_call;
            EXPECT_TRUE(PluginCallMark::held());
            {
                const PluginCallMark nested;
                after_plugin_calls(nullptr, [&] { done.push_back("first"); });
            }
            after_plugin_calls(nullptr, [&] {
                done.push_back("second");
                // Work that calls into a plug-in and asks for more teardown there.
                const PluginCallMark inside_work;
                after_plugin_calls(nullptr, [&] { done.push_back("queued by work"); });
            });
        }
        // The plug-in has returned; the host operation still runs.
        EXPECT_FALSE(PluginCallMark::held());
        EXPECT_TRUE(plugin_teardown_waits());
        EXPECT_EQ(done.size(), 1u);
    }
    EXPECT_EQ(done, (std::vector<std::string>{"outside", "first", "second", "queued by work"}));
    EXPECT_FALSE(plugin_teardown_waits());
}

TEST(PluginCall, AnOwnerThatGoesFirstRunsItsOwnWorkNow) {
    std::vector<int> done;
    int a = 0, b = 0;
    {
        const PluginCallMark plugin_call;
        after_plugin_calls(&a, [&] { done.push_back(1); });
        after_plugin_calls(&b, [&] { done.push_back(2); });
        after_plugin_calls(&a, [&] { done.push_back(3); });
        finish_plugin_work_of(&a);
        EXPECT_EQ(done, (std::vector<int>{1, 3}));
        finish_plugin_work_of(&a); // nothing left
    }
    EXPECT_EQ(done, (std::vector<int>{1, 3, 2}));
}

TEST(PluginCall, DisposedObjectsLiveUntilTheCallReturns) {
    auto alive = std::make_shared<int>(1);
    std::weak_ptr<int> watch = alive;
    {
        const PluginCallMark plugin_call;
        dispose_after_plugin_calls(std::make_unique<std::shared_ptr<int>>(std::move(alive)));
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

TEST(PluginCall, ThrowingWorkIsReportedAndTheRestRuns) {
    test::StderrCapture capture;
    int after = 0;
    {
        const PluginCallMark plugin_call;
        after_plugin_calls(nullptr, [] { throw std::runtime_error("plug-in teardown"); });
        after_plugin_calls(nullptr, [&] { ++after; });
    }
    EXPECT_EQ(after, 1);
    EXPECT_NE(capture.text().find("plug-in teardown failed with an exception"), std::string::npos);
}

TEST(PluginCall, EachThreadHasItsOwnMarksAndQueue) {
    int ran = 0;
    const PluginCallMark here;
    after_plugin_calls(nullptr, [&] { ++ran; });
    std::thread([&] {
        EXPECT_FALSE(PluginCallMark::held());
        int other = 0;
        after_plugin_calls(nullptr, [&] { ++other; });
        EXPECT_EQ(other, 1);
    }).join();
    EXPECT_EQ(ran, 0);
    finish_plugin_work_of(nullptr);
    EXPECT_EQ(ran, 1);
}

// The UI thread's side of a hand-off test: it accepts work, says so, and then does what the test
// gives it once the other thread has handed its work.
class UiThread {
public:
    explicit UiThread(std::function<void()> after_hand)
        : thread_([this, body = std::move(after_hand)] {
              accept_ui_thread_work();
              id_.set_value(current_thread_token());
              if (handed_.get_future().wait_for(std::chrono::seconds(30)) ==
                  std::future_status::ready)
                  body();
          }) {}
    ~UiThread() { join(); }
    UiThread(const UiThread&) = delete;
    UiThread& operator=(const UiThread&) = delete;

    ThreadToken id() { return id_future_.get(); }
    // [the test's thread] The work is handed: the UI thread goes on.
    void release() {
        released_ = true;
        handed_.set_value();
    }
    void join() {
        if (!released_)
            release();
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::promise<ThreadToken> id_;
    std::future<ThreadToken> id_future_ = id_.get_future();
    std::promise<void> handed_;
    bool released_ = false;
    std::thread thread_;
};

TEST(UiThreadWorkConcurrency, RunsOnTheUiThreadAtItsNextEngineLockInTheOrderHanded) {
    std::vector<std::pair<int, ThreadToken>> ran; // (item, thread) in the order run
    ControlMutex engine_lock;
    std::uint32_t ran_before_lock = 0;
    UiThread ui([&] {
        engine_lock.lock(); // the thread's next entry into the engine
        ran_before_lock = static_cast<std::uint32_t>(ran.size());
        engine_lock.unlock();
    });
    const ThreadToken ui_id = ui.id();
    for (int item : {1, 2})
        ASSERT_TRUE(hand_to_ui_thread(
            ui_id, nullptr, [&ran, item] { ran.emplace_back(item, current_thread_token()); }));
    EXPECT_TRUE(ran.empty()); // nothing runs on the handing thread
    ui.release();
    ui.join();
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran_before_lock, 2u);
    EXPECT_EQ(ran[0], std::make_pair(1, ui_id));
    EXPECT_EQ(ran[1], std::make_pair(2, ui_id));
}

TEST(UiThreadWorkConcurrency, WaitsForThePluginCallsAndTheEndsQueuedOnTheUiThread) {
    std::vector<std::string> done;
    UiThread ui([&] {
        const PluginTeardownScope editor_operation;
        const PluginCallMark plugin_call;
        after_plugin_calls(nullptr, [&] { done.push_back("editor end queued there"); });
        run_ui_thread_work(); // an engine entry from inside the plug-in's call
        done.push_back("plug-in call returns");
    });
    ASSERT_TRUE(hand_to_ui_thread(ui.id(), nullptr, [&] { done.push_back("handed release"); }));
    ui.join();
    EXPECT_EQ(done, (std::vector<std::string>{"plug-in call returns", "editor end queued there",
                                              "handed release"}));
}

TEST(UiThreadWorkConcurrency, AThreadWithoutInboxTakesNothingAndOneThatEndsRunsWhatIsLeft) {
    ThreadToken ran_on = 0;
    ThreadToken ui_id = 0;
    {
        UiThread ui([] {}); // makes no engine entry before it ends
        ui_id = ui.id();
        ASSERT_TRUE(hand_to_ui_thread(ui_id, nullptr, [&] { ran_on = current_thread_token(); }));
        EXPECT_EQ(ran_on, 0u);
    }
    EXPECT_EQ(ran_on, ui_id);
    // Gone now; and this thread never accepted work.
    int ran = 0;
    EXPECT_FALSE(hand_to_ui_thread(ui_id, nullptr, [&] { ++ran; }));
    ThreadToken plain_id = 0;
    std::thread([&] { plain_id = current_thread_token(); }).join();
    EXPECT_FALSE(hand_to_ui_thread(plain_id, nullptr, [&] { ++ran; }));
    EXPECT_FALSE(hand_to_ui_thread(0, nullptr, [&] { ++ran; }));
    EXPECT_EQ(ran, 0);
}

// Catches the UI thread taking its inbox's items while other threads hand more without the two
// sharing the inbox's lock: work lost, run twice, or a list broken under the hands.
TEST(UiThreadWorkConcurrency, HandsFromManyThreadsEachRunOnceOnTheUiThread) {
    constexpr int kHanders = 4;
    constexpr int kItems = 200;
    std::atomic<int> ran{0};
    std::atomic<int> off_thread{0};
    std::atomic<bool> handing_done{false};
    ThreadToken ui_id = 0;
    std::promise<ThreadToken> id;
    std::thread ui([&] {
        accept_ui_thread_work();
        id.set_value(current_thread_token());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((!handing_done.load() || ran.load() < kHanders * kItems) &&
               std::chrono::steady_clock::now() < deadline)
            run_ui_thread_work();
    });
    ui_id = id.get_future().get();
    std::vector<std::thread> handers;
    for (int h = 0; h < kHanders; ++h)
        handers.emplace_back([&] {
            for (int i = 0; i < kItems; ++i)
                EXPECT_TRUE(hand_to_ui_thread(ui_id, nullptr, [&] {
                    if (current_thread_token() != ui_id)
                        off_thread.fetch_add(1);
                    ran.fetch_add(1);
                }));
        });
    for (std::thread& t : handers)
        t.join();
    handing_done.store(true);
    ui.join();
    EXPECT_EQ(ran.load(), kHanders * kItems);
    EXPECT_EQ(off_thread.load(), 0);
}

} // namespace
} // namespace sorvel
