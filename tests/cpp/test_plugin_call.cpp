// Teardown that waits for the plug-in calls on the stack: marks and scopes nest, queued work
// runs in order when the outermost of them ends (also what it queues itself), an owner that goes
// first runs its own work early, and a throwing item does not stop the rest.
#include "engine/plugins/plugin_call.h"

#include "tests/cpp/support/stderr_capture.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace sorvel
