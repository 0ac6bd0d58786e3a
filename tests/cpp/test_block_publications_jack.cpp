// Block-boundary publications on a real stream (a private JACK server, 48000 Hz, 256-frame
// periods): a tempo change reaches the first block after it, a held graph lock applies at
// once, a paused server times out, and publications race running callbacks.
#include "engine/core/audio_engine.h"
#include "engine/devices/audio_library.h"
#include "tests/cpp/fixtures/publication_kinds.h"
#include "tests/cpp/support/jack_engine_stream.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/stream_probe.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace sorvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::PublicationKind;

// Records, for each block it runs, the timeline generation and the transport's cached tempo
// it sees. Fixed capacity: nothing allocates on the audio thread.
class TempoProbeNode final : public AudioNode {
public:
    static constexpr std::size_t kCapacity = 8192;
    struct Seen {
        std::uint64_t generation;
        double tempo;
    };

    explicit TempoProbeNode(AudioEngine& engine) : engine_(engine) { id = 3850; }
    void process(AudioBlock&, std::uint64_t) override {
        // The block's only writer; the release store of count pairs with count()'s acquire.
        const std::size_t n = count_.load(std::memory_order_relaxed);
        if (n < kCapacity) {
            seen_[n] = {engine_.timeline_generation(), engine_.transport().tempo()};
            count_.store(n + 1, std::memory_order_release);
        }
    }
    std::size_t count() const { return count_.load(std::memory_order_acquire); }
    const Seen& at(std::size_t i) const { return seen_[i]; }

private:
    AudioEngine& engine_;
    std::array<Seen, kCapacity> seen_{};
    std::atomic<std::size_t> count_{0};
};

class BlockPublicationJack : public test::JackEngineStreamTest {
protected:
    void before_initialize() override {
        rig_ = std::make_unique<test::PublicationKindRig>(*engine_);
    }
    void before_engine_reset() override { rig_.reset(); }

    std::unique_ptr<test::PublicationKindRig> rig_;
};

TEST_F(BlockPublicationJack, TempoChangeIsSeenByTheFirstBlockAfterIt) {
    auto probe_owned = std::make_unique<TempoProbeNode>(*engine_);
    TempoProbeNode* probe = probe_owned.get();
    engine_->_adopt_node_for_test(std::move(probe_owned));
    engine_->graph().connect(probe->id, AudioEngine::kMasterStripId);
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_callbacks());

    const std::size_t before = probe->count();
    ASSERT_GT(before, 0u);
    engine_->cmd_set_tempo(140.0);
    EXPECT_EQ(engine_->timeline_generation(), 1u);
    EXPECT_FALSE(engine_->stream_died());
    EXPECT_EQ(engine_->graph_lock_acquire_count(), 0u); // the callback applied it
    ASSERT_TRUE(test::StreamProbe::wait_until([&] { return probe->count() >= before + 4; }, 5000));

    // Every block saw the tempo that belongs to its generation: the block that applied the
    // publication already ran its nodes at 140 bpm.
    std::size_t first_new = probe->count();
    for (std::size_t i = 0; i < probe->count(); ++i) {
        const auto& s = probe->at(i);
        ASSERT_LE(s.generation, 1u);
        EXPECT_EQ(s.tempo, s.generation == 0 ? 120.0 : 140.0) << "block " << i;
        if (s.generation == 1 && first_new == probe->count())
            first_new = i;
    }
    EXPECT_LE(first_new, before + 1) << "a block after the publication still played the old tempo";
}

TEST_F(BlockPublicationJack, UnderAHeldGraphLockEachKindAppliesWithoutWaiting) {
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_callbacks());
    for (const auto& c : test::publication_kind_cases()) {
        SCOPED_TRACE(c.name);
        engine_->lock_audio_graph(GraphLockReason::ControlExplicit, "held_by_test");
        ASSERT_NO_FATAL_FAILURE(rig_->stage(c.kind));
        const auto start = Clock::now();
        rig_->publish(c.kind);
        EXPECT_LT(Clock::now() - start, milliseconds(250)); // generous: no 500 ms wait
        EXPECT_EQ(rig_->generation(c.kind), 1u);
        EXPECT_TRUE(rig_->applied(c.kind));
        engine_->unlock_audio_graph();
    }
    EXPECT_FALSE(engine_->stream_died());
}

TEST_F(BlockPublicationJack, PausedServerTimesOutMarksTheStreamDiedAndStillApplies) {
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_callbacks());
    ASSERT_TRUE(server_.pause());
    // A callback already under way when the server stopped would apply the publication; the
    // wait starts only once callbacks have really stopped.
    bool quiet = false;
    for (int attempt = 0; attempt < 50 && !quiet; ++attempt) {
        const std::uint64_t before = engine_->callback_epoch();
        std::this_thread::sleep_for(milliseconds(100));
        quiet = engine_->callback_epoch() == before;
    }
    ASSERT_TRUE(quiet) << "callbacks went on under the paused server";
    const auto start = Clock::now();
    engine_->cmd_set_tempo(150.0);
    const auto waited = Clock::now() - start;
    ASSERT_TRUE(server_.resume());
    // At least the publication's 500 ms; the graph lock it then takes waits up to another
    // 500 ms for callbacks that do not come.
    EXPECT_GE(waited, milliseconds(500));
    EXPECT_LT(waited, milliseconds(5000)); // generous: a loaded machine may be slow to return
    EXPECT_TRUE(engine_->stream_died());
    EXPECT_EQ(engine_->timeline_generation(), 1u);
    EXPECT_EQ(engine_->tempo_map().default_bpm(), 150.0);
    EXPECT_EQ(engine_->transport().tempo(), 150.0);
}

// Catches a publication applied twice, lost, or read half-staged while callbacks run: two
// control threads publish different kinds as fast as blocks apply them; every publication
// raises its generation exactly once. SORVEL_PUBLICATION_STRESS_ROUNDS sets the rounds.
TEST_F(BlockPublicationJack, ConcurrencyPublishAgainstRunningCallbacks) {
    int rounds = 150;
    if (const char* env = std::getenv("SORVEL_PUBLICATION_STRESS_ROUNDS"))
        rounds = std::max(1, std::atoi(env));
    std::printf("publication stress: %d rounds per kind\n", rounds);
    ASSERT_NO_FATAL_FAILURE(start_and_wait_for_callbacks());
    auto publisher = [&](PublicationKind kind) {
        for (int i = 0; i < rounds; ++i) {
            rig_->stage(kind);
            rig_->publish(kind);
        }
    };
    std::thread tempo([&] { publisher(PublicationKind::Timeline); });
    std::thread warp([&] { publisher(PublicationKind::ClipWarp); });
    tempo.join();
    warp.join();
    EXPECT_EQ(engine_->timeline_generation(), static_cast<std::uint64_t>(rounds));
    EXPECT_EQ(engine_->clip_warp_generation(), static_cast<std::uint64_t>(rounds));
    EXPECT_EQ(engine_->tempo_map().default_bpm(), test::published_bpm(rounds));
    EXPECT_FALSE(engine_->stream_died());
}

} // namespace
} // namespace sorvel
