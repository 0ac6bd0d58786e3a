#pragma once
// The main of a benchmark that runs streams on a private JACK server (dummy driver): the
// server starts before the benchmarks and stops after them. Benchmarks read g_server; it is
// null when no server could start, and they skip.
#include "tests/cpp/support/jack_server.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <thread>

namespace sorvel::bench {

inline sorvel::test::JackServer* g_server = nullptr;

// Runs the registered benchmarks with the server up; name prefixes the line that says why no
// server started.
inline int run_with_jack_server(int argc, char** argv, const char* name) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Lists only null ALSA devices, so the device scan touches no sound hardware.
    sorvel::test::install_alsa_null_config(std::filesystem::temp_directory_path().string());
    sorvel::test::JackServer server;
    if (server.start())
        g_server = &server;
    else
        std::fprintf(stderr, "%s: no JACK server: %s\n", name, server.error().c_str());
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_server = nullptr;
    server.stop();
    return 0;
}

} // namespace sorvel::bench
