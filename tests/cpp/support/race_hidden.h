#pragma once
// A scope whose memory accesses the race detector does not see, for the JACK clients that tests
// run in their own process. Their port buffers are JACK's shared memory, which the engine's JACK
// client of the same process reads or wrote in its own cycle. A real client is another process,
// whose accesses the detector never sees; a test client hides its accesses to the buffers, so
// that a cycle the server ran late (both clients then touch a buffer at once, which JACK allows
// and reports as an xrun) is not taken for a race of this process. The detector's handling of
// such a report, even a suppressed one, stalls the JACK process callback long enough to miss
// dozens of cycles. Does nothing outside ThreadSanitizer builds.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace sorvel::test {

// [any] Real-time safe.
class HiddenFromRaceDetector {
public:
#if defined(__SANITIZE_THREAD__)
    HiddenFromRaceDetector() {
        __tsan_ignore_thread_begin();
    }
    ~HiddenFromRaceDetector() {
        __tsan_ignore_thread_end();
    }
#else
    HiddenFromRaceDetector() {} // user-provided: a scope object is not an unused variable
#endif
    HiddenFromRaceDetector(const HiddenFromRaceDetector&) = delete;
    HiddenFromRaceDetector& operator=(const HiddenFromRaceDetector&) = delete;
};

} // namespace sorvel::test
