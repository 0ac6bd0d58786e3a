// Parameter changes reaching a published plug-in through the engine land at their sample
// offsets in the plug-in's next process call: scheduled parameter events at their position in
// the block, an audio-thread change at the offset it names, and the parameter command at 0.
// The recorder test plug-ins (VST 3 and CLAP) log what each process call received.
#include "engine/core/audio_engine.h"
#include "engine/plugins/plugin_node.h"
#include "tests/cpp/fixtures/clap_recorder_rig.h"
#include "tests/cpp/fixtures/vst3_instance_rig.h"
#include "tests/cpp/support/case_name.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {
namespace {

constexpr std::uint64_t kBlock = 256;

// One parameter change as a plug-in's process call saw it.
struct Landed {
    std::uint32_t param_id;
    std::int32_t offset;
    double value; // as the plug-in received it (VST 3 normalized, CLAP plain)
    bool operator==(const Landed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Landed& l) {
    return os << "{id " << l.param_id << ", offset " << l.offset << ", value " << l.value << "}";
}

// A recorder plug-in format: how to load it and how to read what its calls received.
struct RecorderFormat : test::NamedCase {
    std::function<std::string()> path;
    std::function<std::string()> uid;
    std::uint32_t param_id = 0;
    // Forgets every call logged so far.
    std::function<void()> reset;
    // The parameter changes of each process call since the reset, call by call.
    std::function<std::vector<std::vector<Landed>>()> calls;
};

RecorderFormat vst3_recorder() {
    RecorderFormat f;
    f.name = "Vst3";
    f.path = [] { return test::test_plugin_path(test::kVst3RecorderBundle); };
    f.uid = [] {
        return test::vst3_class_uid_text(test::kVst3RecorderBundle, test::kRecorderSidechain);
    };
    f.param_id = test::kRecorderCutoff;
    f.reset = [] { test::recorder_access().reset(); };
    f.calls = [] {
        const auto* log = test::recorder_access().log;
        std::vector<std::vector<Landed>> calls;
        for (int b = 0; b < log->block_count; ++b) {
            const auto& block = log->blocks[b];
            auto& landed = calls.emplace_back();
            for (int p = block.first_point; p < block.first_point + block.point_count; ++p)
                landed.push_back({log->points[p].id, log->points[p].offset, log->points[p].value});
        }
        return calls;
    };
    return f;
}

RecorderFormat clap_recorder() {
    // The module stays loaded for the process, as the engine keeps it.
    static std::unique_ptr<test::RecorderModule> module;
    RecorderFormat f;
    f.name = "Clap";
    f.path = [] { return test::test_plugin_path(test::kClapRecorderFile); };
    f.uid = [] { return std::string(test::kRecorderId); };
    f.param_id = 1;
    f.reset = [] {
        if (!module)
            module = std::make_unique<test::RecorderModule>(test::kClapRecorderFile);
        module->log() = sorvel_rec_log{};
    };
    f.calls = [] {
        const sorvel_rec_log& log = module->log();
        std::vector<std::vector<Landed>> calls;
        for (std::uint32_t c = 0; c < log.call_count && c < SORVEL_REC_CALLS; ++c) {
            const sorvel_rec_call& call = log.calls[c];
            auto& landed = calls.emplace_back();
            for (std::uint32_t e = 0; e < call.event_count && e < SORVEL_REC_EVENTS; ++e)
                if (call.events[e].type == CLAP_EVENT_PARAM_VALUE)
                    landed.push_back({call.events[e].param_id,
                                      static_cast<std::int32_t>(call.events[e].time),
                                      call.events[e].value});
        }
        return calls;
    };
    return f;
}

class EnginePluginParameters : public ::testing::TestWithParam<RecorderFormat> {
protected:
    void SetUp() override {
        const RecorderFormat& f = GetParam();
        engine_._install_track_nodes_for_test(1);
        auto prepared = engine_.prepare_plugin_node(f.path(), f.uid());
        ASSERT_TRUE(prepared);
        id_ = engine_.publish_prepared_plugin_node(*prepared);
        ASSERT_NE(id_, 0);
        engine_.cmd_insert_plugin(PluginTarget::Channel, 0, 0, id_);
        ASSERT_TRUE(engine_.flush_command_queue());
        node_ = engine_.plugin_node(id_);
        ASSERT_NE(node_, nullptr);
    }
    // What the plug-in receives for a normalized value.
    double received(double normalized) const {
        return GetParam().name == "Clap"
                   ? node_->param_normalized_to_plain(GetParam().param_id, normalized)
                   : normalized;
    }
    ScheduledEvent parameter_event(std::int64_t position, float value) const {
        ScheduledEvent e;
        e.type = EventType::PluginParameter;
        e.sample_position = position;
        e.plugin_node_id = static_cast<std::uint32_t>(id_);
        e.plugin_param_id = GetParam().param_id;
        e.plugin_param_value = value;
        return e;
    }
    // Renders n blocks and returns the parameter changes of each call they made.
    std::vector<std::vector<Landed>> render(int n) {
        GetParam().reset();
        for (int i = 0; i < n; ++i)
            engine_.render_test_block(kBlock);
        return GetParam().calls();
    }

    AudioEngine engine_;
    std::int32_t id_ = 0;
    PluginNode* node_ = nullptr;
};

TEST_P(EnginePluginParameters, ScheduledEventsLandAtTheirPositionInTheBlock) {
    const std::uint32_t p = GetParam().param_id;
    engine_.cmd_set_scheduled_events(std::vector<ScheduledEvent>{
        parameter_event(100, 0.25f), parameter_event(300, 0.5f), parameter_event(511, 0.75f)});
    engine_.cmd_play();
    ASSERT_TRUE(engine_.flush_command_queue());
    const auto calls = render(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], (std::vector<Landed>{{p, 100, received(0.25)}}));
    EXPECT_EQ(calls[1], (std::vector<Landed>{{p, 44, received(0.5)}, {p, 255, received(0.75)}}));
    EXPECT_TRUE(calls[2].empty());
}

TEST_P(EnginePluginParameters, AudioThreadChangesKeepTheirOffsetAndCommandsLandAtZero) {
    const std::uint32_t p = GetParam().param_id;
    // What the Python audio-thread entry passes: from a render, at the offset given.
    ASSERT_TRUE(node_->set_parameter(p, 0.25, true, 17));
    ASSERT_TRUE(node_->set_parameter(p, 0.5, true, 200));
    auto calls = render(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<Landed>{{p, 17, received(0.25)}, {p, 200, received(0.5)}}));

    engine_.cmd_set_plugin_parameter(id_, p, 0.75f);
    calls = render(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<Landed>{{p, 0, received(0.75)}}));
    EXPECT_TRUE(calls[1].empty());
}

INSTANTIATE_TEST_SUITE_P(Recorders, EnginePluginParameters,
                         ::testing::Values(vst3_recorder(), clap_recorder()), test::CaseName{});

} // namespace
} // namespace sorvel
