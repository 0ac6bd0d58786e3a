#pragma once
// Lowers this process's file-size limit for a scope, so a write into a regular file beyond the
// given size fails (EFBIG) instead of ending the process (SIGXFSZ is ignored meanwhile). Stands
// in for a full disk now that the writers refuse devices such as /dev/full at the open. The
// limit is process-wide: tests that use it must not run alongside other writers.
#include <csignal>
#include <sys/resource.h>

namespace sorvel::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit lowered = previous_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = SIG_DFL;
};

} // namespace sorvel::test
