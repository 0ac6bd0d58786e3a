/*
 * Runs WindowsMidiBackend against a simulated MIDI system and checks its start, shutdown and port
 * selection. Tests that need ports or a special system set them up before the first instance()
 * call, so that the owner thread's first inventory already reflects them. From then on a selection
 * call goes to the backend, and its effect is read back both from the backend's own records and
 * from the simulator's view of which ports are open. The startup cases are steered by environment
 * variables, which must also be in place before instance().
 */
#include "engine/midi/windows_midi_backend.h"
#include "engine/midi/windows_midi_backend_impl.h"
#include "engine/platform/thread.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/midi_sim_world.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sorvel {
namespace {

using namespace std::chrono_literals;
using sim::MidiPortDirection;
using test::eventually;
using test::midi_port;

// The teardown steps of a fully started backend, in the order they must happen. Tests compare the
// whole vector, so a missing, repeated or swapped step fails just as a wrong name does.
const std::vector<std::string> kFullTrace = {"connections-stopped", "watchers-stopped",
                                             "session-closed", "sdk-redirection-shut-down",
                                             "mta-uninitialized"};

// Matches on name and direction together, since an input and an output may share a name, and takes
// the first match. The record is returned as a copy, so it stays usable after the searched list is
// gone. Dereference the result only for a port known to be listed.
std::optional<WindowsMidiEndpointInfo> find(const std::vector<WindowsMidiEndpointInfo>& list,
                                            const std::string& name, bool input) {
    for (const auto& r : list)
        if (r.name == name && r.input == input)
            return r;
    return std::nullopt;
}

// ---- test overrides ------------------------------------------------------------------------

struct EnvCase : test::NamedCase {
    const char* gate;
    const char* value;
    // Either the parsed value or 3000, the fallback the test passes in. No row supplies 3000 as
    // its value, so a fallback cannot be mistaken for a successful parse.
    std::uint32_t expected;
};

class MidiTestOverride : public ::testing::TestWithParam<EnvCase> {};

TEST_P(MidiTestOverride, ReadsOnlyWellFormedValuesBehindTheGate) {
    const auto& c = GetParam();
    // Both variables are scoped to this test body, so one row's settings do not reach the next.
    test::ScopedEnv gate("SORVEL_DEVICE_FREE_TEST", c.gate);
    test::ScopedEnv value("SORVEL_TEST_MIDI_OVERRIDE_PROBE", c.value);
    EXPECT_EQ(read_test_env_ms("SORVEL_TEST_MIDI_OVERRIDE_PROBE", 3000), c.expected);
}

// The limit is inclusive: 10000 is taken, while 10001 falls back to 3000 instead of being clamped.
// The whole text must be a number, so "12ms" gives 3000 and not 12. The gate has to be exactly
// "1"; "1 " and "true" leave it shut, and then even the valid value 5 is ignored.
INSTANTIATE_TEST_SUITE_P(Cases, MidiTestOverride,
                         ::testing::Values(EnvCase{{"Zero"}, "1", "0", 0},
                                           EnvCase{{"Limit"}, "1", "10000", 10000},
                                           EnvCase{{"AboveLimit"}, "1", "10001", 3000},
                                           EnvCase{{"Unit"}, "1", "12ms", 3000},
                                           EnvCase{{"Empty"}, "1", "", 3000},
                                           EnvCase{{"Unset"}, "1", nullptr, 3000},
                                           EnvCase{{"Negative"}, "1", "-5", 3000},
                                           EnvCase{{"GateWithSpace"}, "1 ", "5", 3000},
                                           EnvCase{{"GateTrue"}, "true", "5", 3000},
                                           EnvCase{{"NoGate"}, nullptr, "5", 3000}),
                         test::CaseName{});

// ---- lifecycle -----------------------------------------------------------------------------

class MidiBackendConcurrency : public test::MidiSimWorld {};

TEST_F(MidiBackendConcurrency, StartsOnItsOwnThreadAndShutsDownInOrder) {
    sim::sim_midi_add_port(midi_port(u"Keys", MidiPortDirection::Input));
    auto backend = WindowsMidiBackend::instance();
    const auto info = backend->runtime_info();
    EXPECT_EQ(info.apartment, "MTA");
    EXPECT_TRUE(info.owner_is_mta);
    EXPECT_NE(info.owner_thread_id, 0u);
    // The backend's work must happen on a thread of its own, so the owner's id has to differ from
    // this one, while caller_thread_id follows whoever asks.
    EXPECT_NE(info.owner_thread_id, current_thread_id());
    EXPECT_EQ(info.caller_thread_id, current_thread_id());
    EXPECT_EQ(info.mode, "LegacyMode");
    EXPECT_EQ(info.reason, "Windows MIDI Services and its App SDK runtime are absent; WinMM "
                           "selected");
    // The port was added before the backend existed, so a single published inventory already holds
    // it: revision 1 with one endpoint.
    EXPECT_EQ(info.inventory_revision, 1u);
    EXPECT_EQ(info.legacy_endpoint_count, 1u);
    EXPECT_TRUE(find(backend->endpoints(), "Keys", true));
    EXPECT_FALSE(backend->ump_available());

    backend->shutdown();
    EXPECT_EQ(backend->shutdown_trace(), kFullTrace);
    const auto stopped = backend->runtime_info();
    EXPECT_EQ(stopped.apartment, "stopped");
    EXPECT_TRUE(stopped.shutdown_complete);
    backend->shutdown(); // finds nothing to join
    // The second shutdown must leave the trace as it was; steps run again would show up as extra
    // entries.
    EXPECT_EQ(backend->shutdown_trace(), kFullTrace);

    const auto before = std::chrono::steady_clock::now();
    backend->set_input(0); // the owner has stopped: no 2 s wait
    // The bound of 1 s sits well under the 2 s wait, so a call that waited for the stopped owner
    // would fail here even on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(backend->selected_input(), 0u);
    EXPECT_TRUE(find(backend->endpoints(), "Keys", true)); // stays readable
}

TEST_F(MidiBackendConcurrency, WithoutMidiServicesSupportNoInitializerIsShutDown) {
    // Starts from the simulator's current system and changes one property, so everything else
    // keeps its usual value. It must be set before instance(), as the reason text is decided
    // during startup.
    auto system = sim::sim_midi_system();
    system.windows_build = 19045;
    sim::sim_midi_set_system(system);
    auto backend = WindowsMidiBackend::instance();
    EXPECT_EQ(backend->runtime_info().reason,
              "Windows MIDI Services requires Windows 11; WinMM selected");
    backend->shutdown();
    // Same order as the full trace but without "sdk-redirection-shut-down": the initializer was
    // never brought up on this build, so there is nothing of it to undo.
    EXPECT_EQ(backend->shutdown_trace(),
              (std::vector<std::string>{"connections-stopped", "watchers-stopped", "session-closed",
                                        "mta-uninitialized"}));
}

TEST_F(MidiBackendConcurrency, OneInstanceWhileHeldAFreshOneAfterRelease) {
    auto first = WindowsMidiBackend::instance();
    auto second = WindowsMidiBackend::instance();
    EXPECT_EQ(first.get(), second.get());
    first->shutdown(); // a stopped backend stays stopped for its holders
    EXPECT_EQ(second->runtime_info().apartment, "stopped");
    // A weak pointer watches the old backend without keeping it alive. Both strong pointers must
    // go before the next instance() call, which would otherwise hand back the stopped backend.
    std::weak_ptr<WindowsMidiBackend> old = first;
    first.reset();
    second.reset();
    // Expiry also shows that nothing else, such as the owner thread, still holds a strong
    // reference.
    EXPECT_TRUE(old.expired());
    auto fresh = WindowsMidiBackend::instance();
    EXPECT_EQ(fresh->runtime_info().apartment, "MTA");
    EXPECT_TRUE(fresh->shutdown_trace().empty());
}

TEST_F(MidiBackendConcurrency, ConcurrentFirstCallersShareOneBackend) {
    // The vector gets its full size first, so the references captured by the threads stay valid.
    // Each thread writes only its own slot, and the slots are read after every join, so no lock is
    // needed.
    std::vector<std::shared_ptr<WindowsMidiBackend>> got(4);
    std::vector<std::thread> threads;
    for (auto& slot : got)
        threads.emplace_back([&slot] { slot = WindowsMidiBackend::instance(); });
    for (auto& t : threads)
        t.join();
    for (const auto& b : got)
        EXPECT_EQ(b.get(), got[0].get());
}

struct BudgetCase : test::NamedCase {
    const char* gate;
    const char* budget_ms;
    const char* owner_delay_ms;
    // True when the budget ends before the owner can start, so instance() must return with a
    // provisional status instead of waiting on.
    bool pending;
};

class MidiStartupBudgetConcurrency : public test::MidiSimWorld,
                                     public ::testing::WithParamInterface<BudgetCase> {};

// The owner's delay is far longer than the short budgets, so a loaded machine cannot let the
// owner start before the budget ends; the default budget (3000 ms) is checked by what it allows:
// an owner that has started, or a wait of the whole budget.
TEST_P(MidiStartupBudgetConcurrency, ConstructionWaitIsBounded) {
    const auto& c = GetParam();
    // These are declared before the backend and so destroyed after it: the overrides remain set
    // for as long as this test's backend pointer lives.
    test::ScopedEnv gate("SORVEL_DEVICE_FREE_TEST", c.gate);
    test::ScopedEnv budget("SORVEL_TEST_WINDOWS_MIDI_STARTUP_TIMEOUT_MS", c.budget_ms);
    test::ScopedEnv delay("SORVEL_TEST_WINDOWS_MIDI_OWNER_DELAY_MS", c.owner_delay_ms);
    const auto before = std::chrono::steady_clock::now();
    auto backend = WindowsMidiBackend::instance();
    const auto waited = std::chrono::steady_clock::now() - before;
    const auto info = backend->runtime_info();
    if (c.pending) {
        // The overridden budgets are 0 and 100 ms. The bound leaves a loaded machine plenty of
        // slack yet stays below 3000 ms, so an ignored override is caught.
        EXPECT_LT(waited, 2500ms); // not the default budget
        EXPECT_EQ(info.apartment, "startup-pending");
        EXPECT_EQ(info.mode, "Unavailable");
        EXPECT_EQ(info.reason,
                  "Windows MIDI initialization exceeded the startup budget; audio, editing, "
                  "and rendering remain available while MIDI continues starting in the "
                  "background");
        // The owner's first publication replaces the budget status.
        EXPECT_TRUE(eventually([&] { return backend->runtime_info().apartment == "MTA"; }, 30s));
    } else if (info.apartment != "MTA") {
        EXPECT_EQ(info.apartment, "startup-pending");
        // A machine too busy to start the owner in time is tolerated, but only if the full default
        // budget was spent. With an override of 0 wrongly honoured, the wait would be far shorter
        // and fail here.
        EXPECT_GE(waited, 3000ms);
    }
}

// The rejected budgets, 10001 and "12ms", must act like 3000 ms, which leaves ample time for an
// owner delayed by 300 ms. In the last row the gate is not "1", so its budget of 0 must have no
// effect.
INSTANTIATE_TEST_SUITE_P(
    Cases, MidiStartupBudgetConcurrency,
    ::testing::Values(BudgetCase{{"ZeroBudget"}, "1", "0", "5000", true},
                      BudgetCase{{"BudgetBelowOwnerDelay"}, "1", "100", "5000", true},
                      BudgetCase{{"BudgetAboveLimitIsDefault"}, "1", "10001", "300", false},
                      BudgetCase{{"MalformedBudgetIsDefault"}, "1", "12ms", "300", false},
                      BudgetCase{{"NoGateNoOverride"}, "true", "0", "300", false}),
    test::CaseName{});

// The MIDI world's own budget is one the override takes: a larger one silently gives 3000 ms.
TEST_F(MidiBackendConcurrency, TheWorldsStartupBudgetIsTheLongestTheOverrideTakes) {
    // This body sets no variable itself; the value comes from the fixture. Should the fixture ask
    // for more than 10000, the result would drop to the 3000 fallback and fail.
    EXPECT_EQ(read_test_env_ms("SORVEL_TEST_WINDOWS_MIDI_STARTUP_TIMEOUT_MS", 3000), 10000u);
}

TEST_F(MidiBackendConcurrency, OwnerFailureReleasesEveryWaiter) {
    auto system = sim::sim_midi_system();
    // Makes COM initialization fail on the owner thread, before it has published any endpoint.
    // instance() must still return, with the failure as its status.
    system.co_initialize_result = sim::kEFail;
    sim::sim_midi_set_system(system);
    sim::sim_midi_add_port(midi_port(u"Keys", MidiPortDirection::Input));
    auto backend = WindowsMidiBackend::instance();
    const auto info = backend->runtime_info();
    EXPECT_EQ(info.apartment, "initialization-failed");
    EXPECT_EQ(info.mode, "Unavailable");
    EXPECT_EQ(info.reason, "MIDI owner initialization failed");
    EXPECT_NE(info.owner_thread_id, 0u);
    // The port exists in the simulator, but the owner failed before listing it.
    EXPECT_TRUE(backend->endpoints().empty());
    const auto before = std::chrono::steady_clock::now();
    backend->set_input(0);
    // No owner is left to apply the selection, so the call has to notice that and return instead
    // of waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    backend->shutdown();
    // Nothing was started, so shutdown records no steps.
    EXPECT_TRUE(backend->shutdown_trace().empty());
}

// ---- selection -----------------------------------------------------------------------------

TEST_F(MidiBackendConcurrency, InputsOpenOnlyForTheSelection) {
    const auto keys = sim::sim_midi_add_port(
        midi_port(u"Keys", MidiPortDirection::Input, u"\\\\?\\usb#keys#{6994ad04}"));
    const auto pads = sim::sim_midi_add_port(
        midi_port(u"Pads", MidiPortDirection::Input, u"\\\\?\\usb#pads#{6994ad04}"));
    // The output port makes the counts below meaningful: selecting all inputs must open two ports,
    // not three.
    sim::sim_midi_add_port(midi_port(u"Synth", MidiPortDirection::Output));
    auto backend = WindowsMidiBackend::instance();
    EXPECT_EQ(sim::sim_midi_open_input_count(), 0u); // nothing opens before a selection

    backend->set_input(0); // returns once the owner has applied it
    EXPECT_EQ(sim::sim_midi_open_input_count(), 2u);
    EXPECT_EQ(backend->selected_input_identity(), "");

    const auto pads_record = find(backend->endpoints(), "Pads", true);
    ASSERT_TRUE(pads_record);
    // Narrowing from all inputs to one must close the other port and keep or reopen the chosen
    // one, so the count falls from 2 to 1.
    backend->set_input(pads_record->unique_id);
    EXPECT_EQ(sim::sim_midi_open_input_count(), 1u);
    EXPECT_TRUE(sim::sim_midi_port_open(pads));
    EXPECT_FALSE(sim::sim_midi_port_open(keys));
    EXPECT_EQ(backend->selected_input_identity(), pads_record->stable_key);
    // Polled, so the test does not demand that the selected flags are republished by the moment
    // set_input returns.
    EXPECT_TRUE(eventually([&] {
        const auto list = backend->endpoints();
        return find(list, "Pads", true)->selected && !find(list, "Keys", true)->selected;
    }));

    // No endpoint has id 77. The choice is still remembered, under an identity built from the
    // number, but no port opens, and it does not fall back to all inputs.
    backend->set_input(77);
    EXPECT_EQ(backend->selected_input_identity(), "legacy-unique-id:77");
    EXPECT_EQ(sim::sim_midi_open_input_count(), 0u);

    // The way back from identity to id: the stable key saved from the record must lead to the same
    // unique_id and reopen the port.
    backend->set_input_identity(pads_record->stable_key);
    EXPECT_EQ(backend->selected_input(), pads_record->unique_id);
    EXPECT_TRUE(sim::sim_midi_port_open(pads));

    backend->set_input_identity("");
    EXPECT_EQ(backend->selected_input(), 0u);
    EXPECT_EQ(sim::sim_midi_open_input_count(), 2u);
    backend.reset();
    EXPECT_EQ(sim::sim_midi_open_input_count(), 0u); // shutdown closes every port
}

TEST_F(MidiBackendConcurrency, AFailedOpenLeavesThePortClosed) {
    const auto keys = sim::sim_midi_add_port(midi_port(u"Keys", MidiPortDirection::Input));
    auto backend = WindowsMidiBackend::instance();
    // Fails one step of opening the port, once. The port must then be closed again, not left half
    // open; the second round does the same for the later start step.
    sim::sim_midi_fail(sim::MidiFailPoint::InAddBuffer, 1);
    backend->set_input(0);
    EXPECT_FALSE(sim::sim_midi_port_open(keys));
    sim::sim_midi_fail(sim::MidiFailPoint::InStart, 1);
    backend->set_input(0);
    EXPECT_FALSE(sim::sim_midi_port_open(keys));
    // The same selection as before, now with no failure armed. It must try the open again and not
    // be skipped as unchanged.
    backend->set_input(0);
    EXPECT_TRUE(sim::sim_midi_port_open(keys));
}

TEST_F(MidiBackendConcurrency, OutputSelectionMarksOutputRecords) {
    sim::sim_midi_add_port(midi_port(u"Synth", MidiPortDirection::Output));
    sim::sim_midi_add_port(midi_port(u"Keys", MidiPortDirection::Input));
    auto backend = WindowsMidiBackend::instance();
    const auto synth = find(backend->endpoints(), "Synth", false);
    ASSERT_TRUE(synth);
    EXPECT_FALSE(synth->selected);
    backend->set_output(synth->unique_id);
    EXPECT_EQ(backend->selected_output(), synth->unique_id);
    EXPECT_TRUE(find(backend->endpoints(), "Synth", false)->selected);
    EXPECT_TRUE(find(backend->endpoints(), "Keys", true)->selected); // all inputs by default
    // For outputs 0 means none, whereas for inputs it means all.
    backend->set_output(0);
    EXPECT_FALSE(find(backend->endpoints(), "Synth", false)->selected);
}

// Selection calls from several threads must each return after their own generation is
// applied, never hang, and leave one of the requested states.
TEST_F(MidiBackendConcurrency, ConcurrentSelectionsAllReturn) {
    sim::sim_midi_add_port(midi_port(u"Keys", MidiPortDirection::Input));
    auto backend = WindowsMidiBackend::instance();
    const auto keys = find(backend->endpoints(), "Keys", true)->unique_id;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                backend->set_input((i + t) % 2 ? keys : 0);
        });
    for (auto& t : threads)
        t.join();
    const auto selected = backend->selected_input();
    EXPECT_TRUE(selected == 0 || selected == keys);
    // With a single input, both "all" and "this one" leave exactly one port open, so the count
    // holds whichever call came last.
    EXPECT_EQ(sim::sim_midi_open_input_count(), 1u);
}

} // namespace
} // namespace sorvel
