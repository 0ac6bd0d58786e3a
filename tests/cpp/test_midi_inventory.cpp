/*
 * Checks the endpoint records built from WinMM ports and MIDI Services endpoints, and how a
 * running backend keeps them current. The first tests call the WinMM scan directly on simulated
 * ports; the others start a backend and then add, remove, rename or break devices under it. The
 * backend picks up such changes on its own time, so the tests poll with eventually before they
 * read the settled records. Whatever must exist at start-up, such as the system configuration or
 * an armed failure, has to be set before the backend instance is created. The last test uses a
 * real JACK server in place of invented ports.
 */
#include "engine/midi/midi_winmm_inventory.h"
#include "engine/midi/windows_midi_backend.h"
#include "tests/cpp/support/case_name.h"
#include "tests/cpp/support/jack_server.h"
#include "tests/cpp/support/midi_sim_world.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace sorvel {
namespace {

using sim::MidiPortDirection;
using test::eventually;
using test::midi_port;
using Records = std::vector<WindowsMidiEndpointInfo>;

// Returns a copy, so the result outlives the temporary list that endpoints() hands in. A record
// that is both input and output is found only with input set to true, since just that flag is
// compared.
std::optional<WindowsMidiEndpointInfo> find(const Records& list, const std::string& name,
                                            bool input) {
    for (const auto& r : list)
        if (r.name == name && r.input == input)
            return r;
    return std::nullopt;
}

// The match is exact, so callers must write device paths in lower case, as the keys hold them.
std::optional<WindowsMidiEndpointInfo> by_key(const Records& list, const std::string& key) {
    for (const auto& r : list)
        if (r.stable_key == key)
            return r;
    return std::nullopt;
}

// ---- WinMM records and their keys ----------------------------------------------------------

class MidiWinmmInventory : public test::MidiSimWorld {};

// Four ports with ever weaker identity show which key each gets: a unique interface path, a path
// bound to its location, a path without a device record, and no path at all.
TEST_F(MidiWinmmInventory, KeysFollowTheMostDurableIdentity) {
    auto unique = midi_port(u"Keys", MidiPortDirection::Input, u"\\\\?\\USB#Keys#{6994AD04}");
    auto bound = midi_port(u"Hub Port", MidiPortDirection::Input, u"\\\\?\\USB#Hub#1", false);
    auto no_record = midi_port(u"Ghost", MidiPortDirection::Input, u"\\\\?\\ROOT#Ghost");
    // The port keeps its interface path, but looking up the device behind it fails.
    no_record.pnp = sim::SimMidiPortSpec::PnpRecord::Missing;
    auto caps = midi_port(u"Old Synth", MidiPortDirection::Output);
    caps.friendly_name.clear();
    caps.manufacturer.clear();
    // Device order follows this order, and the checks below index the list by it.
    for (const auto& spec : {unique, bound, no_record, caps})
        sim::sim_midi_add_port(spec);

    const Records list = enumerate_winmm_endpoints();
    ASSERT_EQ(list.size(), 4u);
    const auto& keys = list[0];
    // The key lowers the case of the path, while device_interface_id keeps the original spelling.
    // A difference in case alone therefore does not change a port's identity.
    EXPECT_EQ(keys.stable_key, "winmm:input:interface:\\\\?\\usb#keys#{6994ad04}");
    EXPECT_EQ(keys.identity_strength, "pnp-device-interface-unique");
    EXPECT_FALSE(keys.identity_ambiguous);
    EXPECT_EQ(keys.transport, "WinMM/PnP");
    EXPECT_EQ(keys.device_interface_id, "\\\\?\\USB#Keys#{6994AD04}");
    EXPECT_EQ(keys.device_instance_id, "USB\\VID_0582&PID_0007\\Keys");
    EXPECT_EQ(keys.hardware_id, "USB\\VID_0582&PID_0007&REV_0100"); // first of the multi-string
    EXPECT_EQ(keys.manufacturer, "Roland");
    // The numeric id is a hash of the key, so it stays the same across restarts for as long as the
    // key does.
    EXPECT_EQ(keys.unique_id, stable_key_hash(keys.stable_key));
    EXPECT_TRUE(keys.available && keys.input && !keys.output);

    EXPECT_EQ(list[1].identity_strength, "pnp-device-interface-location-bound");
    // Moving such a device to another socket may change its path, so the record is marked
    // ambiguous.
    EXPECT_TRUE(list[1].identity_ambiguous);

    // A path SetupAPI cannot open still gives the interface key; nothing else is known.
    EXPECT_EQ(list[2].stable_key, "winmm:input:interface:\\\\?\\root#ghost");
    EXPECT_TRUE(list[2].device_instance_id.empty());
    EXPECT_EQ(list[2].product_name, "Ghost");
    EXPECT_EQ(list[2].manufacturer, "65"); // the capability record's manufacturer id

    // Without a path, the key is made from the capability record: three numbers and the
    // lower-cased name. Two devices of the same model would share it, hence the ambiguous mark.
    EXPECT_EQ(list[3].stable_key, "winmm:output:caps:65:7:256:old synth");
    EXPECT_EQ(list[3].identity_strength, "winmm-caps-fallback");
    EXPECT_TRUE(list[3].identity_ambiguous);
    EXPECT_EQ(list[3].transport, "WinMM");
    EXPECT_EQ(list[3].winmm_device_index, 0u); // outputs count from 0 again
}

TEST_F(MidiWinmmInventory, IdenticalCapabilityKeysGetTheirSlot) {
    // Gives the order Other 0, Twin, Other 2, Twin, all without an interface path, so that only
    // the twins collide.
    for (int i = 0; i < 4; ++i)
        sim::sim_midi_add_port(midi_port(i % 2 ? u"Twin" : u"Other " + std::u16string(1, u'0' + i),
                                         MidiPortDirection::Input));
    const Records list = enumerate_winmm_endpoints();
    ASSERT_EQ(list.size(), 4u);
    // The slot is the device index, 1 and 3 here, and not a running count of the twins. Names that
    // occur once get no suffix.
    EXPECT_EQ(list[1].stable_key, "winmm:input:caps:65:7:256:twin:ambiguous-slot=1");
    EXPECT_EQ(list[3].stable_key, "winmm:input:caps:65:7:256:twin:ambiguous-slot=3");
    EXPECT_EQ(list[0].stable_key, "winmm:input:caps:65:7:256:other 0");
    // The suffix goes into the hash, so the twins can be selected separately.
    EXPECT_NE(list[1].unique_id, list[3].unique_id);
}

TEST_F(MidiWinmmInventory, FailedQueriesDegradeIdentityNotThePort) {
    sim::sim_midi_add_port(midi_port(u"A", MidiPortDirection::Input, u"\\\\?\\usb#a"));
    sim::sim_midi_add_port(midi_port(u"B", MidiPortDirection::Input, u"\\\\?\\usb#b"));
    // The failure is used up by one call, so it must be armed right before the scan it is meant
    // for, and the next scan sees both ports again.
    sim::sim_midi_fail(sim::MidiFailPoint::InCaps, 1); // the first port is left out
    EXPECT_EQ(enumerate_winmm_endpoints().size(), 1u);
    sim::sim_midi_fail(sim::MidiFailPoint::InterfaceQuery, 1); // the first port loses its path
    const Records list = enumerate_winmm_endpoints();
    ASSERT_EQ(list.size(), 2u);
    // With its path lost, the port stays in the list and falls back to the weaker key made from
    // its capabilities.
    EXPECT_EQ(list[0].identity_strength, "winmm-caps-fallback");
    EXPECT_EQ(list[1].identity_strength, "pnp-device-interface-unique");
}

TEST_F(MidiWinmmInventory, LongNamesAreCutAsWinmmCutsThem) {
    sim::sim_midi_add_port(
        midi_port(u"A Very Long MIDI Port Name Indeed 1234", MidiPortDirection::Input));
    const Records list = enumerate_winmm_endpoints();
    ASSERT_EQ(list.size(), 1u);
    // A WinMM name field holds 32 characters including the terminator, which leaves 31 for the
    // name.
    EXPECT_EQ(list[0].name, "A Very Long MIDI Port Name Inde");
}

// ---- a running backend ---------------------------------------------------------------------

class MidiInventoryConcurrency : public test::MidiSimWorld {};

TEST_F(MidiInventoryConcurrency, PortsAddedAndRemovedWhileRunning) {
    sim::sim_midi_add_port(midi_port(u"Keys", MidiPortDirection::Input, u"\\\\?\\usb#keys"));
    auto backend = WindowsMidiBackend::instance();
    const auto first_revision = backend->inventory_revision();
    // The scan at start-up publishes the first revision, already with the Keys port in it.
    EXPECT_EQ(first_revision, 1u);
    const auto pads =
        sim::sim_midi_add_port(midi_port(u"Pads", MidiPortDirection::Input, u"\\\\?\\usb#pads"));
    // The backend notices the new port by itself, so the revision may be read only after the
    // record has appeared.
    ASSERT_TRUE(eventually([&] { return find(backend->endpoints(), "Pads", true).has_value(); }));
    // One added port must cost exactly one revision, however many scans ran in the meantime.
    EXPECT_EQ(backend->inventory_revision(), first_revision + 1);
    EXPECT_EQ(backend->runtime_info().legacy_endpoint_count, 2u);
    // The list is sorted by name whatever the device order.
    const Records list = backend->endpoints();
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));

    // A rescan that finds nothing new leaves the revision alone.
    const auto steady = backend->inventory_revision();
    EXPECT_TRUE(eventually([&] { return backend->runtime_info().inventory_revision == steady; }));

    sim::sim_midi_remove_port(pads);
    ASSERT_TRUE(eventually([&] { return !find(backend->endpoints(), "Pads", true); }));
    // A removal counts as one change too.
    EXPECT_EQ(backend->inventory_revision(), steady + 1);
}

TEST_F(MidiInventoryConcurrency, IdentityAndSelectionSurviveReplugAndRename) {
    // Added first so that Keys starts at index 1 and moves to 0 once this port is gone.
    const auto other =
        sim::sim_midi_add_port(midi_port(u"Other", MidiPortDirection::Input, u"\\\\?\\usb#other"));
    const auto keys =
        sim::sim_midi_add_port(midi_port(u"Keys", MidiPortDirection::Input, u"\\\\?\\usb#keys"));
    auto backend = WindowsMidiBackend::instance();
    // Kept as a copy for comparison, because later scans replace the backend's list.
    const auto before = *find(backend->endpoints(), "Keys", true);
    EXPECT_EQ(before.winmm_device_index, 1u);
    backend->set_input(before.unique_id);
    ASSERT_TRUE(sim::sim_midi_port_open(keys));

    // Unplugged: the selection keeps its identity while no record matches.
    sim::sim_midi_remove_port(other);
    sim::sim_midi_replug_port(keys); // now the only port: device id 0
    // Waits for the new index and not for the name, because the old record is called Keys as well
    // and would match at once.
    ASSERT_TRUE(eventually([&] {
        const auto r = find(backend->endpoints(), "Keys", true);
        return r && r->winmm_device_index == 0;
    }));
    const auto after = *find(backend->endpoints(), "Keys", true);
    // The key comes from the interface path and not from the index, so both id and key survive the
    // move.
    EXPECT_EQ(after.unique_id, before.unique_id);
    EXPECT_EQ(after.stable_key, before.stable_key);
    EXPECT_TRUE(after.selected);
    EXPECT_EQ(backend->selected_input(), before.unique_id);
    // The owner reopens the selected port by itself once the inventory changed.
    EXPECT_TRUE(eventually([&] { return sim::sim_midi_port_open(keys); }));

    sim::sim_midi_rename_port(keys, u"Stage Keys");
    // Only the name changes; the path, and with it the key, stays as it was.
    ASSERT_TRUE(
        eventually([&] { return find(backend->endpoints(), "Stage Keys", true).has_value(); }));
    const auto renamed = *find(backend->endpoints(), "Stage Keys", true);
    EXPECT_EQ(renamed.unique_id, before.unique_id);
    EXPECT_TRUE(renamed.selected);
    // The selection is held by key, so it follows the port to its new name.
    EXPECT_EQ(backend->selected_input_identity(), before.stable_key);
}

TEST_F(MidiInventoryConcurrency, VanishedSelectionResumesWhenThePortReturns) {
    const auto spec = midi_port(u"Keys", MidiPortDirection::Input, u"\\\\?\\usb#keys");
    // Not const, because the port gets a new token when it is added again below.
    auto keys = sim::sim_midi_add_port(spec);
    auto backend = WindowsMidiBackend::instance();
    const auto record = *find(backend->endpoints(), "Keys", true);
    backend->set_input(record.unique_id);
    sim::sim_midi_remove_port(keys);
    ASSERT_TRUE(eventually([&] { return backend->endpoints().empty(); }));
    // The selection is kept although no record carries that id any more; this is what lets it
    // resume.
    EXPECT_EQ(backend->selected_input(), record.unique_id);
    // The handle of the vanished port must be closed, which may happen after the record has gone.
    EXPECT_TRUE(eventually([] { return sim::sim_midi_open_input_count() == 0; }));
    // The same spec has the same path, hence the same key and id, so the kept selection matches
    // again without another set_input.
    keys = sim::sim_midi_add_port(spec);
    EXPECT_TRUE(eventually([&] { return sim::sim_midi_port_open(keys); }));
}

// ---- MIDI Services -------------------------------------------------------------------------

sim::SimMidiSystemConfig services_machine() {
    // Has to be applied before the backend is created, because the backend picks its mode at
    // start-up.
    sim::SimMidiSystemConfig m;
    m.service_registered = true;
    m.sdk_registered = true;
    return m;
}

// Without any blocks, as returned here, an endpoint yields a single record; tests that need
// several groups add blocks themselves.
sim::midi2::SimEndpointSpec ump_endpoint(std::u16string id, std::u16string name) {
    sim::midi2::SimEndpointSpec e;
    e.endpoint_device_id = std::move(id);
    e.device_instance_id = u"SWD\\MIDISRV\\1";
    e.name = std::move(name);
    // The last two numbers come back in the record's hardware id as VID=1234;PID=42.
    e.transport = {u"Pro Keys", u"Acme", u"KS", 1234, 42};
    e.native_data_format = 2;
    return e;
}

class MidiServicesConcurrency : public test::MidiSimWorld {};

TEST_F(MidiServicesConcurrency, GroupsBecomeRecordsAndWinmmTwinsMerge) {
    sim::sim_midi_set_system(services_machine());
    const auto twin = sim::sim_midi_add_port(
        midi_port(u"Pro Keys", MidiPortDirection::Input, u"\\\\?\\usb#prokeys"));
    sim::sim_midi_add_port(midi_port(u"Legacy", MidiPortDirection::Input, u"\\\\?\\usb#legacy"));
    auto e = ump_endpoint(u"\\\\?\\SWD#MIDISRV#ProKeys", u"Pro Keys");
    // The active block covers groups 0 and 1 in both directions; the inactive one names group 5,
    // which must not appear.
    e.function_blocks = {{true, 0, 2, 3, u"Main"}, {false, 5, 1, 3, u"Off"}};
    // UMP groups run from 0 to 15, so a block starting at 14 can add only groups 14 and 15.
    e.group_terminal_blocks = {{14, 4, 2, 0x11, u"Aux"}};
    // Ties the WinMM port to group 0, which lets the backend see that both are the same device.
    e.winmm_ports = {{twin, 0}};
    sim::sim_midi_services_put_endpoint(e);

    auto backend = WindowsMidiBackend::instance();
    const auto info = backend->runtime_info();
    // The mode is hybrid because the Legacy port has no MIDI Services counterpart; with no such
    // port left it would be FullWindowsMidiServicesMode, as in the next test.
    EXPECT_EQ(info.mode, "HybridLegacyMode");
    EXPECT_TRUE(info.watcher_running);
    EXPECT_EQ(info.modern_endpoint_count, 4u); // groups 0, 1, 14, 15
    EXPECT_EQ(info.legacy_only_endpoint_count, 1u);
    EXPECT_TRUE(backend->ump_available());
    const Records list = backend->endpoints();
    const std::string base = "midi-services:\\\\?\\swd#midisrv#prokeys";
    const auto g0 = by_key(list, base + ":group=0");
    ASSERT_TRUE(g0);
    // The escaped bytes are a UTF-8 em dash, which joins the endpoint name and the block name.
    EXPECT_EQ(g0->name, "Pro Keys \xE2\x80\x94 Main");
    EXPECT_EQ(g0->protocol, "MIDI 2.0 UMP");
    EXPECT_EQ(g0->transport, "KS");
    EXPECT_EQ(g0->hardware_id, "VID=1234;PID=42");
    EXPECT_EQ(g0->identity_strength, "endpoint-device-id+group");
    EXPECT_TRUE(g0->input && g0->output && g0->available);
    EXPECT_FALSE(by_key(list, base + ":group=5")); // an inactive block marks nothing
    const auto g15 = by_key(list, base + ":group=15");
    ASSERT_TRUE(g15);
    EXPECT_TRUE(g15->input && !g15->output);
    // The WinMM twin of group 0 merged into the MIDI Services record; the other port stays.
    EXPECT_FALSE(find(list, "Pro Keys", true));
    EXPECT_TRUE(find(list, "Legacy", true));
    // Four group records share one connection to the endpoint.
    EXPECT_TRUE(eventually(
        [&] { return sim::sim_midi_services_connection_count(e.endpoint_device_id) == 1; }));
}

TEST_F(MidiServicesConcurrency, WatcherEventsReconcileWhileRunning) {
    sim::sim_midi_set_system(services_machine());
    auto backend = WindowsMidiBackend::instance();
    // Starts without endpoints, so each record below must come from a watcher event and not from
    // the first scan.
    EXPECT_EQ(backend->runtime_info().mode, "FullWindowsMidiServicesMode");
    const auto e = ump_endpoint(u"SWD#A", u"Alpha");
    sim::sim_midi_services_put_endpoint(e);
    ASSERT_TRUE(eventually([&] { return find(backend->endpoints(), "Alpha", true).has_value(); }));
    EXPECT_GT(backend->runtime_info().inventory_delta_count, 0u);
    EXPECT_EQ(backend->runtime_info().modern_endpoint_count, 1u);

    auto refused = ump_endpoint(u"SWD#B", u"Bravo");
    // The endpoint can be listed but not opened: its record must stay visible as unavailable and
    // be left out of modern_endpoint_count.
    refused.connection = sim::midi2::SimEndpointSpec::Connection::OpenFails;
    sim::sim_midi_services_put_endpoint(refused);
    ASSERT_TRUE(eventually([&] { return find(backend->endpoints(), "Bravo", true).has_value(); }));
    EXPECT_FALSE(find(backend->endpoints(), "Bravo", true)->available);
    EXPECT_EQ(backend->runtime_info().modern_endpoint_count, 1u);

    sim::sim_midi_services_remove_endpoint(e.endpoint_device_id);
    ASSERT_TRUE(eventually([&] { return !find(backend->endpoints(), "Alpha", true); }));
    // Checked without waiting, so the connection must be gone by the time the record disappears.
    EXPECT_EQ(sim::sim_midi_services_connection_count(e.endpoint_device_id), 0u);
}

TEST_F(MidiServicesConcurrency, AStoppedWatcherRestartsTheSession) {
    sim::sim_midi_set_system(services_machine());
    sim::sim_midi_services_put_endpoint(ump_endpoint(u"SWD#A", u"Alpha"));
    auto backend = WindowsMidiBackend::instance();
    // Sampled before the stop. A higher count later proves a new watcher, since mode and records
    // alone could still be those of the old session.
    const auto started = sim::sim_midi_services_watchers_started();
    sim::sim_midi_services_stop_watchers();
    // Connections are rebuilt after every watcher event, so only the settled state is checked.
    EXPECT_TRUE(eventually([&] {
        const auto info = backend->runtime_info();
        const auto alpha = find(backend->endpoints(), "Alpha", true);
        return sim::sim_midi_services_watchers_started() > started && info.watcher_running &&
               info.mode == "FullWindowsMidiServicesMode" && alpha && alpha->available &&
               sim::sim_midi_services_connection_count(u"SWD#A") == 1;
    }));
}

TEST_F(MidiServicesConcurrency, ReconciliationFailureFallsBackThenRetries) {
    sim::sim_midi_set_system(services_machine());
    auto backend = WindowsMidiBackend::instance();
    // Armed after start-up so that the first query succeeds and the one set off by the new
    // endpoint fails. The count of 1 leaves the retry free to work.
    sim::sim_midi_sdk_fail(sim::MidiSdkFailPoint::FindAll, 1, u"endpoint query refused");
    sim::sim_midi_services_put_endpoint(ump_endpoint(u"SWD#A", u"Alpha"));
    ASSERT_TRUE(eventually([&] {
        return backend->runtime_info().reason ==
               "MIDI endpoint reconciliation failed: endpoint query refused; WinMM selected";
    }));
    // Has to be read soon after the wait, as the retry replaces the fallback state.
    EXPECT_EQ(backend->runtime_info().mode, "LegacyMode");
    EXPECT_FALSE(backend->runtime_info().watcher_running);
    // The session is retried every 2 s while the restart flag is set.
    EXPECT_TRUE(eventually([&] {
        return backend->runtime_info().mode == "FullWindowsMidiServicesMode" &&
               find(backend->endpoints(), "Alpha", true).has_value();
    }));
}

TEST_F(MidiServicesConcurrency, SessionFailureAtStartUpIsNotRetried) {
    sim::sim_midi_set_system(services_machine());
    // Armed before the backend exists, so the failure hits the very first session.
    sim::sim_midi_sdk_fail(sim::MidiSdkFailPoint::WatcherStart, 1, u"watcher refused");
    auto backend = WindowsMidiBackend::instance();
    const auto info = backend->runtime_info();
    EXPECT_EQ(info.mode, "LegacyMode");
    EXPECT_EQ(info.reason, "MIDI Services session/watcher failed: watcher refused; WinMM selected");
    // Reported as unavailable although the simulated machine has the service registered: what
    // counts is a session that works.
    EXPECT_FALSE(info.service_available);
    EXPECT_FALSE(info.watcher_running);
}

// ---- real MIDI through JACK ------------------------------------------------------------------

class MidiJackConcurrency : public test::MidiSimWorld {};

TEST_F(MidiJackConcurrency, AJackMidiPortAppearsInTheInventory) {
    test::JackServer server;
    ASSERT_TRUE(server.start()) << server.error();
    jack_status_t status{};
    // JackNoStartServer makes the call fail when the test's own server is missing, where JACK
    // could otherwise launch one.
    jack_client_t* client = jack_client_open("sorvel-keys", JackNoStartServer, &status);
    ASSERT_NE(client, nullptr);
    // Directions swap between the two views: a JACK output port is a source of MIDI and appears as
    // an input record, and the JACK input port as an output.
    ASSERT_NE(jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0),
              nullptr);
    ASSERT_NE(jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0),
              nullptr);
    // JACK connects ports of active clients only, so this must come before the backend tries to
    // open the port.
    ASSERT_EQ(test::activate_jack_client(client), 0);
    {
        // The inner scope ends the backend's life while the client and the server are still
        // running.
        auto backend = WindowsMidiBackend::instance();
        ASSERT_TRUE(eventually([&] {
            const Records list = backend->endpoints();
            return find(list, "sorvel-keys:out", true) && find(list, "sorvel-keys:in", false);
        }));
        const auto source = *find(backend->endpoints(), "sorvel-keys:out", true);
        EXPECT_EQ(source.backend, "WinMM");
        EXPECT_EQ(source.transport, "WinMM/PnP");
        EXPECT_EQ(source.stable_key,
                  "winmm:input:interface:\\\\?\\jack#midi#source#sorvel-keys:out");
        backend->set_input(source.unique_id);
        // Opening happens within set_input, so the count is read at once; only the JACK connection
        // needs a wait.
        EXPECT_EQ(sim::sim_midi_open_input_count(), 1u);
        // The server applies the connection asynchronously for other clients.
        EXPECT_TRUE(eventually([&] {
            return jack_port_connected(jack_port_by_name(client, "sorvel-keys:out")) == 1;
        }));
    } // the backend's JACK client closes with the backend
    // The client closes before its server stops, the reverse of the order in which they were
    // started.
    jack_client_close(client);
    server.stop();
}

} // namespace
} // namespace sorvel
