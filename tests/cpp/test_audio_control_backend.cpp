// The audio control backend over the simulated Windows audio system: construction and its
// failures, the owner check, endpoint lists, endpoint notifications delivered through the ring,
// test injection and shutdown; and the notification ring on its own.
#include "engine/devices/audio_control_backend.h"
#include "engine/devices/audio_library.h"
#include "engine/devices/endpoint_notification_ring.h"
#include "engine/platform/sim/audio_system.h"
#include "engine/platform/thread.h"
#include "tests/cpp/support/jack_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

// A render spec keeps the simulator's defaults, which the endpoint test below sees as 2 channels,
// 32 bits and 48000 Hz. A capture spec becomes a mono 44100 Hz microphone, so the two flows differ
// in their formats too.
sim::EndpointSpec endpoint_spec(const std::string& id, const std::string& name,
                                sim::DataFlow flow = sim::DataFlow::Render) {
    sim::EndpointSpec spec;
    spec.id = id;
    spec.name = name;
    spec.flow = flow;
    if (flow == sim::DataFlow::Capture) {
        spec.form_factor = sim::FormFactor::Microphone;
        spec.mix_channels = 1;
        spec.mix_sample_rate = 44100;
    }
    return spec;
}

// Runs `fn` on a second thread and returns the text of the runtime error it threw ("" for none).
std::string error_on_other_thread(const std::function<void()>& fn) {
    std::string text;
    // The thread is joined before the text is read, so writing it through the reference needs no
    // lock. Only runtime errors are caught here; an exception of another kind would leave the
    // thread function and end the process.
    std::thread([&] {
        try {
            fn();
        } catch (const std::runtime_error& e) {
            text = e.what();
        }
    }).join();
    return text;
}

// Each test starts with two render endpoints and one capture endpoint, and builds its own backend
// after that. Changes made during set-up therefore come before the backend registers and do not
// show up among its notifications.
class SimControlBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::install_alsa_null_config(::testing::TempDir());
        ::setenv("JACK_NO_START_SERVER", "1", 1);
        ::setenv("JACK_DEFAULT_SERVER", "sorvel-test-no-such-server", 1);
        // The simulated system is one instance for the whole process, so what an earlier test left
        // in it has to go first.
        world().reset();
        ASSERT_EQ(world().add_endpoint(endpoint_spec("{render-a}", "Speakers (Sim)")), sim::kSOk);
        ASSERT_EQ(world().add_endpoint(endpoint_spec("{render-b}", "Headphones (Sim)")), sim::kSOk);
        ASSERT_EQ(world().add_endpoint(
                      endpoint_spec("{capture-a}", "Microphone (Sim)", sim::DataFlow::Capture)),
                  sim::kSOk);
        // Console and communications point at different render endpoints so that a mix-up of roles
        // shows. The multimedia role for render is left unset, which the endpoint test relies on.
        ASSERT_TRUE(
            world().set_default_endpoint(sim::DataFlow::Render, sim::Role::Console, "{render-b}"));
        ASSERT_TRUE(world().set_default_endpoint(sim::DataFlow::Render, sim::Role::Communications,
                                                 "{render-a}"));
        ASSERT_TRUE(world().set_default_endpoint(sim::DataFlow::Capture, sim::Role::Console,
                                                 "{capture-a}"));
    }
    void TearDown() override {
        // A failure injected without a count can still be pending here, as the one for {render-b}
        // in the endpoint test is.
        world().clear_failures();
        world().reset();
        // A backend local to the test body is already destroyed at this point, so a library that
        // is still initialised means a backend did not give up its hold on it.
        EXPECT_FALSE(AudioLibrary::instance().initialised());
    }
    static sim::AudioSystem& world() { return sim::AudioSystem::instance(); }
};

// Five changes of different kinds are made in the simulated world, and the backend must report
// them in the same order, with the texts for each kind, all from a single thread that is not the
// owner.
TEST_F(SimControlBackendTest, EndpointChangesArriveInOrderFromTheNotificationThread) {
    WindowsAudioControlBackend backend;
    ASSERT_TRUE(world().add_endpoint(endpoint_spec("{usb}", "USB Speakers")) == sim::kSOk);
    ASSERT_TRUE(world().set_endpoint_state("{usb}", sim::kDeviceStateDisabled));
    ASSERT_TRUE(
        world().set_default_endpoint(sim::DataFlow::Capture, sim::Role::Multimedia, "{capture-a}"));
    ASSERT_TRUE(world().set_mix_format("{render-a}", 2, 32, 44100));
    ASSERT_TRUE(world().remove_endpoint("{usb}"));
    // Delivery happens on another thread. Without this wait the drain could run before the last
    // change had reached the ring.
    world().wait_notifications_delivered();

    struct Expected {
        const char* kind;
        const char* id;
        const char* flow;
        const char* role;
        std::uint32_t state;
    };
    // Only the default change carries a flow and a role; the other kinds read "unknown" and
    // "console". Likewise only the state change carries a state, so the rest expect 0.
    const Expected expected[] = {
        {"added", "{usb}", "unknown", "console", 0},
        {"state", "{usb}", "unknown", "console", sim::kDeviceStateDisabled},
        {"default", "{capture-a}", "capture", "multimedia", 0},
        {"property", "{render-a}", "unknown", "console", 0},
        {"removed", "{usb}", "unknown", "console", 0},
    };
    const auto drained = backend.drain_notifications(128);
    ASSERT_EQ(drained.size(), std::size(expected));
    for (std::size_t i = 0; i < drained.size(); ++i) {
        SCOPED_TRACE(i);
        // Sequences start at 1, so the record at index 0 has sequence 1 and the fifth has 5. The
        // changes made in set-up have used up no numbers.
        EXPECT_EQ(drained[i].sequence, i + 1);
        EXPECT_EQ(drained[i].kind, expected[i].kind);
        EXPECT_EQ(drained[i].stable_id, expected[i].id);
        EXPECT_EQ(drained[i].flow, expected[i].flow);
        EXPECT_EQ(drained[i].role, expected[i].role);
        EXPECT_EQ(drained[i].state, expected[i].state);
        EXPECT_EQ(drained[i].property_id, 0u);
        EXPECT_NE(drained[i].callback_thread_id, 0u);
        // Being off the owner thread shows that the record really came through the callback; the
        // next check shows that one thread delivered them all.
        EXPECT_NE(drained[i].callback_thread_id, backend.owner_thread_id());
        EXPECT_EQ(drained[i].callback_thread_id, drained[0].callback_thread_id);
    }
    const auto stats = backend.notification_stats();
    // Draining empties the queue but leaves the callback count alone: five callbacks, none queued.
    EXPECT_EQ(stats.callback_count, 5u);
    EXPECT_EQ(stats.queued_count, 0u);
    EXPECT_EQ(stats.last_callback_thread_id, drained[0].callback_thread_id);
    EXPECT_TRUE(stats.registered);
}

// Injects more records than the ring holds without draining in between. The oldest must survive,
// and the refused ones must be counted and leave no hole in the sequences.
TEST_F(SimControlBackendTest, AFullRingDropsTheNewestAndKeepsSequencesWithoutGaps) {
    WindowsAudioControlBackend backend;
    for (int i = 0; i < 300; ++i)
        backend.inject_notification_for_test("added", "{x}", "render", "console", 0, 0);
    auto stats = backend.notification_stats();
    EXPECT_EQ(stats.queued_count, 256u);
    // 300 injected less the 256 that fit leaves 44 dropped. The callback count includes the
    // dropped ones, so it is 300.
    EXPECT_EQ(stats.dropped_count, 44u);
    EXPECT_EQ(stats.callback_count, 300u);
    // Injection runs on the calling thread, which here is the owner, unlike a change in the
    // simulated world.
    EXPECT_EQ(stats.last_callback_thread_id, backend.owner_thread_id());
    // A limit of zero takes nothing out, and the next line confirms that all 256 are still queued.
    EXPECT_TRUE(backend.drain_notifications(0).empty());
    EXPECT_EQ(backend.notification_stats().queued_count, 256u);
    // The limit is far above the ring's size, so it is the number of queued records that ends this
    // drain.
    const auto drained = backend.drain_notifications(5000);
    ASSERT_EQ(drained.size(), 256u);
    for (std::size_t i = 0; i < drained.size(); ++i)
        ASSERT_EQ(drained[i].sequence, i + 1);
    // A second overfill after a complete drain shows that the cells are usable again and that a
    // larger surplus, 1100 records, still yields only 256.
    for (int i = 0; i < 1100; ++i)
        backend.inject_notification_for_test("state", "", "render", "console", 1, 0);
    EXPECT_EQ(backend.drain_notifications(5000).size(), 256u); // never above the ring
}

// Pairs the texts given to an injection with the texts expected when the record is drained; they
// differ in letter case or where an unknown word falls back to a default.
struct InjectionCase {
    const char* name;
    const char* kind;
    const char* flow;
    const char* role;
    const char* drained_kind;
    const char* drained_flow;
    const char* drained_role;
};

class SimControlBackendInjectionTest : public SimControlBackendTest,
                                       public ::testing::WithParamInterface<InjectionCase> {};

// The texts go into the ring and come out again as texts, so each row checks both directions of
// the conversion.
TEST_P(SimControlBackendInjectionTest, DrainsWithTheTextsOfTheCodeTables) {
    const InjectionCase& c = GetParam();
    WindowsAudioControlBackend backend;
    // State 8 and property 14 are distinct and not zero, so a swapped or lost field would show in
    // the checks below.
    backend.inject_notification_for_test(c.kind, "{render-a}", c.flow, c.role, 8, 14);
    const auto drained = backend.drain_notifications(128);
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].kind, c.drained_kind);
    EXPECT_EQ(drained[0].flow, c.drained_flow);
    EXPECT_EQ(drained[0].role, c.drained_role);
    EXPECT_EQ(drained[0].stable_id, "{render-a}");
    EXPECT_EQ(drained[0].state, 8u);
    EXPECT_EQ(drained[0].property_id, 14u);
    EXPECT_EQ(drained[0].callback_thread_id, backend.owner_thread_id());
}

// Matching ignores letter case and the drained texts are lower case. An unknown flow becomes
// "render" and an unknown role "console": "sideways" with "nobody" drains as "render" and
// "console". An unknown kind has no such fallback and is tested separately.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimControlBackendInjectionTest,
    ::testing::Values(InjectionCase{"DefaultInCapitals", "default", "CAPTURE", "COMMUNICATIONS",
                                    "default", "capture", "communications"},
                      InjectionCase{"KindInCapitals", "STATE", "render", "console", "state",
                                    "render", "console"},
                      InjectionCase{"MultimediaRole", "Default", "render", "multimedia", "default",
                                    "render", "multimedia"},
                      InjectionCase{"UnknownFlowIsRender", "added", "sideways", "nobody", "added",
                                    "render", "console"},
                      InjectionCase{"Property", "property", "capture", "console", "property",
                                    "capture", "console"}),
    [](const auto& p) { return std::string(p.param.name); });

// The kind is checked before anything is recorded, so a refused injection throws an invalid
// argument and leaves the callback count at 0.
TEST_F(SimControlBackendTest, AnUnknownKindIsRefusedAndNotCounted) {
    WindowsAudioControlBackend backend;
    try {
        backend.inject_notification_for_test("plugged", "", "render", "console", 0, 0);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown Windows notification kind");
    }
    EXPECT_EQ(backend.notification_stats().callback_count, 0u);
}

// The 600-unit id goes in twice, once through a change in the simulated world and once through
// injection. Both ways must cut it to 511 units and still queue the record rather than refuse it.
TEST_F(SimControlBackendTest, ALongEndpointIdKeepsItsFirst511Units) {
    WindowsAudioControlBackend backend;
    const std::string long_id(600, 'e');
    ASSERT_EQ(world().add_endpoint(endpoint_spec(long_id, "Long")), sim::kSOk);
    world().wait_notifications_delivered();
    backend.inject_notification_for_test("removed", long_id, "render", "console", 0, 0);
    const auto drained = backend.drain_notifications(128);
    ASSERT_EQ(drained.size(), 2u);
    EXPECT_EQ(drained[0].stable_id, std::string(511, 'e'));
    EXPECT_EQ(drained[1].stable_id, std::string(511, 'e'));
}

// Mixes a healthy endpoint, one that cannot be activated and one that is not present. All must be
// listed, since a problem with a single endpoint is reported in its own entry and does not fail
// the whole call.
TEST_F(SimControlBackendTest, EndpointsCarryTheirDetailsAndDefaultRoles) {
    // No count is given, unlike in the enumeration and construction tests, where a last argument
    // of 1 limits the failure to one call.
    world().inject_failure("{render-b}", sim::EndpointCall::Activate, sim::kAudclntEDeviceInUse);
    ASSERT_EQ(world().add_endpoint(endpoint_spec("{gone}", "Old Headset")), sim::kSOk);
    ASSERT_TRUE(world().set_endpoint_state("{gone}", sim::kDeviceStateNotPresent));
    WindowsAudioControlBackend backend;
    const auto endpoints = backend.endpoints();
    // Three endpoints from set-up plus {gone}: one that is not present still counts. The indices
    // below follow the order in which they were added.
    ASSERT_EQ(endpoints.size(), 4u);
    const WindowsEndpointInfo& a = endpoints[0];
    EXPECT_EQ(a.stable_id, "{render-a}");
    EXPECT_EQ(a.friendly_name, "Speakers (Sim)");
    EXPECT_EQ(a.flow, "render");
    EXPECT_EQ(a.state, sim::kDeviceStateActive);
    EXPECT_FALSE(a.default_console);
    EXPECT_FALSE(a.default_multimedia);
    EXPECT_TRUE(a.default_communications);
    EXPECT_EQ(a.mix_channels, 2);
    EXPECT_EQ(a.mix_bits_per_sample, 32);
    EXPECT_EQ(a.mix_sample_rate, 48000);
    // Periods are in units of 100 ns, so 100000 is 10 ms and 30000 is 3 ms.
    EXPECT_EQ(a.default_period_100ns, 100000);
    EXPECT_EQ(a.minimum_period_100ns, 30000);
    EXPECT_EQ(a.native_error, "");
    const WindowsEndpointInfo& b = endpoints[1];
    EXPECT_TRUE(b.default_console);
    EXPECT_FALSE(b.default_communications);
    // Without an activated client there is no mix format to read, so the channels stay 0 and the
    // error text names the failed call and its result code. The default roles are still filled in.
    EXPECT_EQ(b.mix_channels, 0);
    EXPECT_EQ(b.native_error, "IMMDevice::Activate(IAudioClient) failed (HRESULT 0x8889000a)");
    EXPECT_EQ(endpoints[2].flow, "capture");
    EXPECT_TRUE(endpoints[2].default_console);
    EXPECT_EQ(endpoints[3].state, sim::kDeviceStateNotPresent);

    const auto devices = backend.devices();
    // The host type is part of the match because other host interfaces may list a device of the
    // same name, and the details checked below are expected on the WASAPI entry.
    const auto wasapi = std::find_if(devices.begin(), devices.end(), [](const auto& d) {
        return d.host_api_type == "wasapi" && d.name == "Speakers (Sim)";
    });
    ASSERT_NE(wasapi, devices.end());
    // The device entry carries the id and mix rate of its endpoint, the same values as
    // endpoints[0], which ties the library's device table to the endpoint list.
    EXPECT_EQ(wasapi->stable_id, "{render-a}");
    EXPECT_EQ(wasapi->mix_sample_rate, 48000);
    EXPECT_FALSE(backend.host_apis().empty());
    EXPECT_EQ(backend.apartment(), "MTA");
}

// Names a call that fails for the enumeration as a whole and the text that must appear before the
// result code.
struct EnumerationFailure {
    const char* name;
    sim::EndpointCall call;
    const char* text;
};

class SimControlBackendEnumerationTest : public SimControlBackendTest,
                                         public ::testing::WithParamInterface<EnumerationFailure> {
};

TEST_P(SimControlBackendEnumerationTest, AFailedEnumerationThrowsItsCall) {
    WindowsAudioControlBackend backend;
    // Injected after construction, so that the constructor cannot use up the single failure. The
    // empty id stands for no particular endpoint, as these calls concern the whole list.
    world().inject_failure("", GetParam().call, sim::kEOutOfMemory, 1);
    try {
        backend.endpoints();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string(GetParam().text) + " failed (HRESULT 0x8007000e)");
    }
    // The failure was good for one call only, so the same backend must now list the three
    // endpoints again: an enumeration error does not leave it unusable.
    EXPECT_EQ(backend.endpoints().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SimControlBackendEnumerationTest,
    ::testing::Values(EnumerationFailure{"Enumerate", sim::EndpointCall::EnumEndpoints,
                                         "IMMDeviceEnumerator::EnumAudioEndpoints"},
                      EnumerationFailure{"Count", sim::EndpointCall::GetCount,
                                         "IMMDeviceCollection::GetCount"}),
    [](const auto& p) { return std::string(p.param.name); });

// One row for each step at which the constructor can fail: the apartment check, the creation of
// the enumerator and the registration of the callback.
struct ConstructionFailure {
    const char* name;
    sim::Apartment apartment;
    sim::EndpointCall call; // injected when the apartment is the MTA
    const char* text;
};

class SimControlBackendConstructionTest
    : public SimControlBackendTest,
      public ::testing::WithParamInterface<ConstructionFailure> {};

TEST_P(SimControlBackendConstructionTest, FailsUndoingWhatItDid) {
    const ConstructionFailure& c = GetParam();
    std::string text;
    // The apartment is set by thread id, so a thread of its own keeps the test runner's thread
    // unaffected. The backend is constructed there as well, because the thread that constructs it
    // is the owner whose apartment is checked.
    std::thread([&] {
        world().set_thread_apartment_for_test(current_thread_id(), c.apartment);
        // With another apartment the constructor already stops at the apartment check, so an
        // injected failure would have no part in the result.
        if (c.apartment == sim::Apartment::Mta)
            world().inject_failure("", c.call, sim::kEAccessDenied, 1);
        try {
            WindowsAudioControlBackend backend;
        } catch (const std::runtime_error& e) {
            text = e.what();
        }
    }).join();
    EXPECT_EQ(text, c.text);
    // A constructor that throws gets no destructor call, so it must itself give back the library
    // if it had initialised it. The check holds for failures at early and late steps alike.
    EXPECT_FALSE(AudioLibrary::instance().initialised());
}

// The empty braces give the call field a value that is not read for those two rows. Both apartment
// rows expect the same message, since only an MTA is accepted.
INSTANTIATE_TEST_SUITE_P(
    Steps, SimControlBackendConstructionTest,
    ::testing::Values(
        ConstructionFailure{"SingleThreadedApartment",
                            sim::Apartment::Sta,
                            {},
                            "WindowsAudioControlBackend requires a COM MTA owner thread"},
        ConstructionFailure{"NoApartment",
                            sim::Apartment::None,
                            {},
                            "WindowsAudioControlBackend requires a COM MTA owner thread"},
        ConstructionFailure{"Enumerator", sim::Apartment::Mta, sim::EndpointCall::CreateEnumerator,
                            "CoCreateInstance(MMDeviceEnumerator) failed (HRESULT 0x80070005)"},
        ConstructionFailure{"Registration", sim::Apartment::Mta,
                            sim::EndpointCall::RegisterNotification,
                            "IMMDeviceEnumerator::RegisterEndpointNotificationCallback failed "
                            "(HRESULT 0x80070005)"}),
    [](const auto& p) { return std::string(p.param.name); });

// Each call in the list must throw on a foreign thread, both while the backend is live and once it
// is shut down. The owner check thus takes precedence over the empty results that the owner gets
// after shutdown.
TEST_F(SimControlBackendTest, OtherThreadsAreRefusedBeforeAndAfterShutdown) {
    WindowsAudioControlBackend backend;
    const std::string crossed = "Windows audio control call crossed its owning thread";
    const std::vector<std::function<void()>> calls = {
        [&] { backend.apartment(); },
        [&] { backend.host_apis(); },
        [&] { backend.devices(); },
        [&] { backend.endpoints(); },
        [&] { backend.drain_notifications(1); },
        [&] { backend.notification_stats(); },
        [&] { backend.inject_notification_for_test("added", "", "render", "console", 0, 0); },
        [&] { backend.shutdown(); },
    };
    // Round 0 runs on a live backend and ends with a shutdown by the owner, so round 1 repeats the
    // same calls on one that is shut down. The second shutdown also has to be harmless.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(error_on_other_thread(calls[i]), crossed) << "call " << i;
        std::uint32_t seen = 0;
        // The owner's id is left out of the refused calls because another thread may ask for it,
        // and it stays the same after shutdown.
        std::thread([&] { seen = backend.owner_thread_id(); }).join();
        EXPECT_EQ(seen, current_thread_id());
        backend.shutdown();
    }
}

// After shutdown the owner's queries return empty results instead of throwing, while an injection
// is an error because there is no client to take it.
TEST_F(SimControlBackendTest, ShutdownReleasesEverythingOnce) {
    WindowsAudioControlBackend backend;
    EXPECT_TRUE(AudioLibrary::instance().initialised());
    // Leaves a record undrained so that the checks below show shutdown discarding it: both the
    // queue and the callback count read 0 afterwards.
    backend.inject_notification_for_test("added", "", "render", "console", 0, 0);
    backend.shutdown();
    EXPECT_FALSE(AudioLibrary::instance().initialised());
    EXPECT_TRUE(backend.endpoints().empty());
    EXPECT_TRUE(backend.drain_notifications(128).empty());
    const auto stats = backend.notification_stats();
    EXPECT_EQ(stats.callback_count, 0u);
    EXPECT_EQ(stats.queued_count, 0u);
    EXPECT_FALSE(stats.registered);
    EXPECT_EQ(stats.owner_thread_id, current_thread_id());
    try {
        backend.inject_notification_for_test("added", "", "render", "console", 0, 0);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Windows notification client is not active");
    }
    // Changes after shutdown reach no client.
    ASSERT_EQ(world().add_endpoint(endpoint_spec("{late}", "Late")), sim::kSOk);
    // Gives a delivery to a client that was wrongly left registered the time to happen within this
    // test, before the backend goes out of scope.
    world().wait_notifications_delivered();
    EXPECT_NO_THROW(backend.shutdown());
}

// Backends share the library but not their notifications. Destroying one must neither shut the
// library down under the other nor stop the other's callback.
TEST_F(SimControlBackendTest, TwoBackendsEachKeepTheLibraryInitialised) {
    auto first = std::make_unique<WindowsAudioControlBackend>();
    WindowsAudioControlBackend second;
    first.reset();
    EXPECT_TRUE(AudioLibrary::instance().initialised());
    ASSERT_EQ(world().add_endpoint(endpoint_spec("{one-more}", "One More")), sim::kSOk);
    world().wait_notifications_delivered();
    // Exactly one record: the endpoint added after the first backend had gone, delivered once to
    // the remaining one.
    EXPECT_EQ(second.drain_notifications(128).size(), 1u);
}

// Two producers and one consumer: every record arrives exactly once, complete, and each
// producer's records in the order it pushed them. Catches a publication that lets the consumer
// read a half-written record or a lap that overwrites an unread cell.
TEST(EndpointNotificationRingConcurrency, TwoProducersOneConsumerLoseNothing) {
    constexpr std::uint32_t kPerProducer = 20000;
    EndpointNotificationRing ring;
    // The producer's number travels as the kind and a running count as the state, so the consumer
    // can check the order for each producer. The whole id is filled with one value, which makes a
    // torn record visible. The counts stay below 20000, so the mask 0x7fff (32767) does not alter
    // them.
    auto producer = [&](std::int32_t who) {
        EndpointNotificationRecord r;
        for (std::uint32_t i = 0; i < kPerProducer; ++i) {
            r.kind = who;
            r.state = i;
            for (char16_t& unit : r.id)
                unit = static_cast<char16_t>(i & 0x7fff);
            // A full ring refuses the record without storing it, so the same one is offered again
            // until the consumer has made room.
            while (!ring.push(r))
                std::this_thread::yield();
        }
    };
    std::thread a(producer, 1);
    std::thread b(producer, 2);
    // Indexed directly by kind, 1 or 2; slot 0 is unused.
    std::uint32_t next[3] = {0, 0, 0};
    EndpointNotificationRecord r;
    // The counter moves only on a successful pop, so the loop ends after exactly 40000 records,
    // however often it finds the ring empty.
    for (std::uint32_t got = 0; got < 2 * kPerProducer;) {
        if (!ring.pop(&r)) {
            std::this_thread::yield();
            continue;
        }
        ++got;
        ASSERT_TRUE(r.kind == 1 || r.kind == 2);
        // Each producer must show 0, 1, 2 and so on without a gap, whatever the interleaving. A
        // lost record makes the state too high, a repeated one too low.
        ASSERT_EQ(r.state, next[r.kind]++);
        ASSERT_EQ(r.id[0], static_cast<char16_t>(r.state & 0x7fff));
        // The first and last units are written at different moments, so a record read too early
        // would probably show two different values here.
        ASSERT_EQ(r.id[511], r.id[0]);
    }
    a.join();
    b.join();
    // Nothing may be left over: an extra record at this point would be a duplicate.
    EXPECT_FALSE(ring.pop(&r));
    EXPECT_EQ(ring.queued(), 0u);
}

// Fills and empties the ring completely three times, so the later laps reuse cells that have
// already been written and read.
TEST(EndpointNotificationRing, EmptyFullAndWrap) {
    EndpointNotificationRing ring;
    EndpointNotificationRecord r;
    EXPECT_FALSE(ring.pop(&r));
    for (int lap = 0; lap < 3; ++lap) {
        for (std::uint32_t i = 0; i < EndpointNotificationRing::kCells; ++i) {
            r.state = i;
            ASSERT_TRUE(ring.push(r));
        }
        // The refused push must leave the content alone; the pops below would find a wrong state
        // if it had overwritten the oldest cell.
        EXPECT_FALSE(ring.push(r));
        EXPECT_EQ(ring.queued(), EndpointNotificationRing::kCells);
        for (std::uint32_t i = 0; i < EndpointNotificationRing::kCells; ++i) {
            ASSERT_TRUE(ring.pop(&r));
            ASSERT_EQ(r.state, i);
        }
        EXPECT_FALSE(ring.pop(&r));
    }
}

} // namespace
} // namespace sorvel
