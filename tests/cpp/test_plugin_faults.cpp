// The misbehaving variants of the test plug-ins, chosen by SORVEL_TEST_PLUGIN_FAULT or by a
// file name containing "fault-<name>", each run in a child process so that a crash, exit or
// hang takes only the child. Later fault tests rely on these variants doing what they say.
#include "engine/plugins/abi/clap_ext.h"
#include "engine/plugins/module_loader.h"
#include "engine/plugins/vst3/vst3_module.h"

#include "fixtures/sfz_bank.h"
#include "fixtures/test_plugins.h"
#include "support/case_name.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// Exit codes of the child; a crash shows as a signal (or, under the address sanitizer, as
// its own failure exit), a hang as a child still running when the parent gives up.
constexpr int kClean = 0;
constexpr int kNanOutput = 10;
constexpr int kGarbageLatency = 11;
constexpr int kSetupFailed = 12;
constexpr int kPluginExit = 3; // what the "exit" variant exits with

enum class Outcome : std::uint8_t { Clean, NanOutput, GarbageLatency, PluginExit, Crash, Hang };

// Loads the CLAP effect at path, runs one block and reports what it saw by exit code.
[[noreturn]] void run_clap_child(const std::string& path) {
    ModuleHandle module = load_module_secure(path);
    const auto* entry =
        module
            ? static_cast<const clap_plugin_entry_t*>(find_module_symbol(module, CLAP_ENTRY_SYMBOL))
            : nullptr;
    if (!entry || !entry->init(path.c_str()))
        _exit(kSetupFailed);
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    const clap_plugin_t* plugin =
        factory->create_plugin(factory, test::bare_clap_host(), test::kClapGainId);
    if (!plugin || !plugin->init(plugin) || !plugin->activate(plugin, 48000.0, 1, 64))
        _exit(kSetupFailed);
    const auto* latency =
        static_cast<const clap_plugin_latency_t*>(plugin->get_extension(plugin, CLAP_EXT_LATENCY));
    if (latency->get(plugin) != test::kTestGainLatency)
        _exit(kGarbageLatency);
    float buffer[2][64] = {};
    float* channels[2] = {buffer[0], buffer[1]};
    clap_audio_buffer_t output = {channels, nullptr, 2, 0, 0};
    const clap_process_t process = {-1, 64, nullptr, nullptr, &output, 0, 1, nullptr, nullptr};
    plugin->process(plugin, &process);
    _exit(std::isnan(buffer[0][0]) ? kNanOutput : kClean);
}

[[noreturn]] void run_vst3_child(const std::string& bundle) {
    VST3Module module;
    _exit(module.load(resolve_vst3_binary(bundle)) ? kClean : kSetupFailed);
}

// Waits for the child; one still running after patience counts as hung and is killed. A
// clean, exiting or crashing child ends at once; the hang variant never does.
Outcome wait_for(pid_t pid, std::chrono::seconds patience) {
    const std::optional<int> waited = test::wait_for_child(pid, patience);
    if (!waited)
        return Outcome::Hang;
    const int status = *waited;
    if (WIFSIGNALED(status))
        return Outcome::Crash;
    switch (WEXITSTATUS(status)) {
    case kClean:
        return Outcome::Clean;
    case kNanOutput:
        return Outcome::NanOutput;
    case kGarbageLatency:
        return Outcome::GarbageLatency;
    case kPluginExit:
        return Outcome::PluginExit;
    default:
        return Outcome::Crash; // the address sanitizer reports a crash and exits non-zero
    }
}

struct FaultCase : test::NamedCase {
    const char* fault;
    bool by_file_name; // else by environment variable
    bool vst3;
    Outcome expected;
};

class TestPluginFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TestPluginFault, VariantMisbehavesAsNamed) {
    const FaultCase& c = GetParam();
    // A private copy is a module of its own, so no fault decision made earlier in this
    // process carries over.
    test::TempDir dir;
    const std::string source =
        test::test_plugin_path(c.vst3 ? test::kVst3GainBundle : test::kClapGainFile);
    std::string name = "gain";
    if (c.by_file_name)
        name.append(".fault-").append(c.fault);
    const std::string copy = dir.file(name + (c.vst3 ? ".vst3" : ".clap"));
    fs::copy(source, copy, fs::copy_options::recursive);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (c.by_file_name)
            ::unsetenv("SORVEL_TEST_PLUGIN_FAULT");
        else
            ::setenv("SORVEL_TEST_PLUGIN_FAULT", c.fault, 1);
        if (c.vst3)
            run_vst3_child(copy);
        run_clap_child(copy);
    }
    // Every variant but the hang ends at once; the hang is given a few seconds to show it,
    // the others a generous bound for a loaded machine.
    const auto patience = std::chrono::seconds(c.expected == Outcome::Hang ? 3 : 60);
    EXPECT_EQ(static_cast<int>(wait_for(pid, patience)), static_cast<int>(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TestPluginFault,
    ::testing::Values(
        FaultCase{{"NoFault"}, "none", false, false, Outcome::Clean},
        FaultCase{{"CrashProcess"}, "crash-process", false, false, Outcome::Crash},
        FaultCase{{"CrashLoad"}, "crash-load", false, false, Outcome::Crash},
        FaultCase{{"HangProcess"}, "hang-process", false, false, Outcome::Hang},
        FaultCase{{"Exit"}, "exit", false, false, Outcome::PluginExit},
        FaultCase{{"GarbageLatency"}, "garbage-latency", false, false, Outcome::GarbageLatency},
        FaultCase{{"NanOutput"}, "nan-output", false, false, Outcome::NanOutput},
        FaultCase{{"NanOutputByName"}, "nan-output", true, false, Outcome::NanOutput},
        FaultCase{{"CrashLoadByName"}, "crash-load", true, false, Outcome::Crash},
        FaultCase{{"AbortLoad"}, "abort-load", false, false, Outcome::Crash},
        FaultCase{{"IllegalLoad"}, "illegal-load", false, false, Outcome::Crash},
        FaultCase{{"FpeLoad"}, "fpe-load", false, false, Outcome::Crash},
        FaultCase{{"HangLoad"}, "hang-load", false, false, Outcome::Hang},
        FaultCase{{"Vst3Clean"}, "none", false, true, Outcome::Clean},
        FaultCase{{"Vst3CrashLoad"}, "crash-load", false, true, Outcome::Crash},
        FaultCase{{"Vst3CrashLoadByName"}, "crash-load", true, true, Outcome::Crash}),
    test::CaseName());

} // namespace
} // namespace sorvel
