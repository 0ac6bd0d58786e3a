// The CLAP instance's editor against the instrument recorder's counting editor: creation for
// the X11 window API, attaching to a window id, visibility, resizing through the host's
// callback, the plug-in's callbacks, the editor-thread rule and teardown with a live editor.
#include "engine/plugins/clap/clap_instance.h"

#include "fixtures/clap_recorder_rig.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <thread>

namespace sorvel {
namespace {

using test::RecorderModule;

constexpr std::uint64_t kWindow = 0x3a00007;

class ClapEditor : public ::testing::Test {
protected:
    ClapEditor() : module_(test::kClapRecorderInstrumentFile) {
        instance_ = test::make_clap_instance(module_, test::kRecorderInstrumentId, 64, false);
        instance_->set_visibility_callback([this](bool visible) { shown_.push_back(visible); });
    }
    sorvel_rec_gui& gui() { return module_.gui(); }
    const clap_host_gui_t* host_gui() {
        const clap_host_t* host = instance_->host();
        return static_cast<const clap_host_gui_t*>(host->get_extension(host, CLAP_EXT_GUI));
    }
    // Runs fn on a thread other than the editor's.
    template <class Fn>
    static void elsewhere(Fn fn) {
        std::thread other(fn);
        other.join();
    }

    RecorderModule module_;
    std::vector<bool> shown_; // outlives the instance, whose teardown may still report
    std::unique_ptr<ClapPluginInstance> instance_;
};

TEST_F(ClapEditor, AttachCreatesForX11AndShows) {
    ASSERT_TRUE(instance_->attach_editor(kWindow));
    EXPECT_STREQ(gui().api, CLAP_WINDOW_API_X11);
    EXPECT_EQ(gui().create_count, 1);
    EXPECT_EQ(gui().parent, kWindow);
    EXPECT_EQ(gui().show_count, 1);
    EXPECT_EQ(gui().hints_reads, 1);
    EXPECT_EQ(shown_, std::vector<bool>{true});
    // Already parented: nothing more.
    EXPECT_TRUE(instance_->attach_editor(kWindow));
    EXPECT_EQ(gui().set_parent_count, 1);

    EXPECT_TRUE(instance_->set_editor_visible(false));
    EXPECT_EQ(gui().hide_count, 1);
    EXPECT_TRUE(instance_->set_editor_visible(false));
    EXPECT_EQ(gui().hide_count, 1);
    EXPECT_EQ(shown_, std::vector<bool>{true}); // no callback for a host-side switch
    EXPECT_TRUE(instance_->set_editor_visible(true));

    EXPECT_TRUE(instance_->set_content_scale(2.0));
    EXPECT_FALSE(instance_->set_content_scale(0.0));
    EXPECT_FALSE(instance_->set_content_scale(8.0));

    instance_->close_editor();
    EXPECT_EQ(gui().hide_count, 2);
    EXPECT_EQ(gui().destroy_count, 1);
    EXPECT_EQ(shown_, (std::vector<bool>{true, false}));
    EXPECT_EQ(instance_->editor_size(), std::make_pair(0u, 0u));
}

TEST_F(ClapEditor, FailuresPrintTheirLineAndLeaveNoEditor) {
    {
        gui().accept_api = 0;
        test::StderrCapture err;
        EXPECT_FALSE(instance_->create_editor());
        EXPECT_NE(err.text().find("CLAP: embedded GUI API 'x11' is not supported\n"),
                  std::string::npos);
        gui().accept_api = 1;
    }
    {
        gui().refuse_set_parent = 1;
        test::StderrCapture err;
        EXPECT_FALSE(instance_->attach_editor(kWindow));
        EXPECT_NE(err.text().find("CLAP: gui_set_parent() failed\n"), std::string::npos);
        EXPECT_EQ(gui().destroy_count, 1);
        gui().refuse_set_parent = 0;
    }
    // The failed attach recorded no editor thread: another thread may create one now.
    bool created = false;
    elsewhere([&] {
        created = instance_->create_editor();
        instance_->close_editor();
    });
    EXPECT_TRUE(created);
    EXPECT_EQ(gui().destroy_count, 2);
}

TEST_F(ClapEditor, CallsFromAnotherThreadChangeNothing) {
    ASSERT_TRUE(instance_->attach_editor(kWindow));
    bool visible = true, can_resize = true, scaled = true;
    std::pair<std::uint32_t, std::uint32_t> size{1, 1}, resized{1, 1};
    elsewhere([&] {
        visible = instance_->set_editor_visible(false);
        can_resize = instance_->editor_can_resize();
        scaled = instance_->set_content_scale(1.5);
        size = instance_->editor_size();
        resized = instance_->resize_editor(800, 600);
        instance_->close_editor();
        instance_->acknowledge_editor_closed();
    });
    EXPECT_FALSE(visible);
    EXPECT_FALSE(can_resize);
    EXPECT_FALSE(scaled);
    EXPECT_EQ(size, std::make_pair(0u, 0u));
    EXPECT_EQ(resized, std::make_pair(0u, 0u));
    EXPECT_EQ(gui().hide_count, 0);
    EXPECT_EQ(gui().destroy_count, 0);
    EXPECT_EQ(gui().scale_sets, 0);
    EXPECT_EQ(instance_->editor_size(), std::make_pair(400u, 300u));
}

TEST_F(ClapEditor, ResizeGoesThroughAdjustAndTheHostCallback) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
    bool accept = true;
    instance_->set_resize_callback([&](std::uint32_t w, std::uint32_t h) {
        asked.emplace_back(w, h);
        return accept;
    });
    ASSERT_TRUE(instance_->attach_editor(kWindow));
    EXPECT_EQ(instance_->resize_editor(333, 257), std::make_pair(330u, 250u));
    EXPECT_EQ(gui().set_size_count, 1);
    // The plug-in's echo of our own set-size is accepted without asking the host again.
    EXPECT_EQ(gui().echo_accepted, 1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::make_pair(330u, 250u));
    // A resize the plug-in asks for itself goes to the callback.
    EXPECT_TRUE(host_gui()->request_resize(instance_->host(), 640, 480));
    ASSERT_EQ(asked.size(), 2u);

    accept = false;
    EXPECT_EQ(instance_->resize_editor(900, 900), std::make_pair(330u, 250u));
    EXPECT_EQ(gui().set_size_count, 1);
    EXPECT_EQ(instance_->resize_editor(0, 900), std::make_pair(330u, 250u));
    gui().resizable = 0;
    EXPECT_FALSE(instance_->editor_can_resize());
    EXPECT_EQ(instance_->resize_editor(500, 500), std::make_pair(330u, 250u));

    // Dirty hints are read again on the editor thread only.
    const int reads = gui().hints_reads;
    host_gui()->resize_hints_changed(instance_->host());
    instance_->editor_can_resize();
    EXPECT_EQ(gui().hints_reads, reads + 1);
    instance_->editor_can_resize();
    EXPECT_EQ(gui().hints_reads, reads + 1);
}

TEST_F(ClapEditor, PluginCallbacksReachTheHostCallables) {
    const clap_host_t* host = instance_->host();
    // Nothing stored yet for resize and close: refused or ignored.
    EXPECT_FALSE(host_gui()->request_resize(host, 10, 10));
    EXPECT_FALSE(host_gui()->request_resize(host, 0, 10));
    EXPECT_TRUE(host_gui()->request_show(host));
    EXPECT_TRUE(host_gui()->request_hide(host));
    EXPECT_EQ(shown_, (std::vector<bool>{true, false}));
    instance_->set_visibility_callback(nullptr);
    EXPECT_FALSE(host_gui()->request_show(host));

    int closed = 0;
    instance_->set_closed_callback([&] { ++closed; });
    ASSERT_TRUE(instance_->attach_editor(kWindow));
    host_gui()->closed(host, false);
    host_gui()->closed(host, true);
    host_gui()->closed(host, false); // never falls back
    EXPECT_EQ(closed, 3);
    // Acknowledged elsewhere: nothing happens and the state stays.
    elsewhere([&] { instance_->acknowledge_editor_closed(); });
    EXPECT_EQ(gui().destroy_count, 0);
    instance_->acknowledge_editor_closed();
    EXPECT_EQ(gui().destroy_count, 1);
    instance_->acknowledge_editor_closed();
    EXPECT_EQ(gui().destroy_count, 1);
    // The editor is gone: a new one can be made.
    EXPECT_TRUE(instance_->create_editor());
    EXPECT_EQ(gui().create_count, 2);
}

TEST_F(ClapEditor, TeardownOnTheEditorThreadHidesAndDestroysIt) {
    ASSERT_TRUE(instance_->attach_editor(kWindow));
    instance_->destroy();
    EXPECT_EQ(gui().hide_count, 1);
    EXPECT_EQ(gui().destroy_count, 1);
    EXPECT_EQ(shown_, (std::vector<bool>{true, false}));
    EXPECT_FALSE(instance_->create_editor());
}

TEST_F(ClapEditor, TeardownFromAnotherThreadLeavesTheEditorToThePlugin) {
    ASSERT_TRUE(instance_->attach_editor(kWindow));
    ASSERT_TRUE(instance_->activate(48000.0, 1, 64));
    elsewhere([&] { instance_.reset(); });
    EXPECT_EQ(gui().destroy_count, 0);
    EXPECT_EQ(gui().hide_count, 0);
    EXPECT_EQ(module_.log().deactivate_count, 1u);
    // The callbacks were cleared before the plug-in went away.
    EXPECT_EQ(shown_, std::vector<bool>{true});
}

} // namespace
} // namespace sorvel
