#pragma once
// The worker's side of the sandbox link: it reads the work file, maps the shared region,
// prints its start-up line and then answers every request until quit. What it hosts sits
// behind SandboxedPlugin, so the product worker (an in-process plug-in back end) and test
// workers share one protocol loop.
//
// Threads: everything runs on the worker process's main thread.
#include "engine/sandbox/sandbox_protocol.h"
#include "engine/timeline/host_transport_snapshot.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvel {

// One hosted plug-in as the worker loop drives it. A false answer is a refusal the host sees
// as such (status 1, ok 0); the link stays up.
class SandboxedPlugin {
public:
    virtual ~SandboxedPlugin() = default;
    // Interleaved stereo in place; what the host hears of the block. A block the plug-in did
    // not process (Failed, Inactive) need not be left as it came: the host keeps its own input.
    virtual sandbox::BlockStatus process(float* interleaved, std::int32_t frames) = 0;
    virtual bool set_parameter(std::uint32_t id, double value, std::int32_t offset) = 0;
    virtual bool get_parameter(std::uint32_t id, double& value) = 0;
    virtual bool flush_parameters() = 0;
    virtual bool component_state(std::vector<std::uint8_t>& out) = 0;
    virtual bool set_component_state(const std::vector<std::uint8_t>& bytes) = 0;
    virtual bool controller_state(std::vector<std::uint8_t>& out) = 0;
    virtual bool set_controller_state(const std::vector<std::uint8_t>& bytes) = 0;
    virtual bool latency_tail(std::int32_t& latency, std::int64_t& tail) = 0;
    virtual bool reconfigure(double sample_rate, std::int32_t block_frames) = 0;
    virtual bool set_offline(bool offline) = 0;
    virtual std::string arrangement() = 0;
    virtual void set_context(const HostTransportSnapshot& snapshot) = 0;
    // What the calls since the last take threw and the plug-in's back end caught (the worst
    // of them: a process exception over any other); cleared by the take.
    virtual sandbox::CallFault take_fault() { return sandbox::CallFault::None; }
    // Between requests, the worker's thread being the plug-in's control thread with no block
    // running: serves what the plug-in asked of its host meanwhile (a restart, main-thread
    // callbacks). The next latency query reports what a restart changed.
    virtual void serve_requests() {}
    // The payload length a state or text reply reports for `actual` bytes, and the whole
    // length a state reply reports; test workers override them to send lengths the host must
    // not trust.
    virtual std::int32_t reported_payload_length(std::int32_t actual) { return actual; }
    virtual std::int64_t reported_state_length(std::int64_t actual) { return actual; }
};

struct SandboxReadyInfo {
    std::string name;
    bool instrument = false;
};

// Makes the plug-in for the work file's fields; null with `error` set refuses to start (the
// worker prints a fatal line). The region is mapped and checked before it is called.
using SandboxedPluginFactory = std::function<std::unique_ptr<SandboxedPlugin>(
    const WorkFileFields& fields, const sandbox::RegionView& region, SandboxReadyInfo& ready,
    std::string& error)>;

// [control] On the worker process's main thread: runs the worker for a work file; the process's
// exit code (0 after quit, 2 on a fatal start-up error, 3 when the host's side disappeared).
int run_sandbox_worker(const std::string& work_file_path, const SandboxedPluginFactory& factory);

// [control] On the worker process's main thread: the start-up lines, written whole to standard
// output.
void print_ready_line(const SandboxReadyInfo& info);
void print_fatal_line(const std::string& error);

} // namespace sorvel
