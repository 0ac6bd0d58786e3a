#include "engine/sandbox/worker_spawner.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sorvel {

namespace {

struct SpawnJob {
    char* const* argv = nullptr;
    int fds[3] = {-1, -1, -1}; // stdout, request, response
    WorkerSpawnResult result;
    bool done = false;
};

// Runs in the forked child: async-signal-safe calls only, no allocation.
[[noreturn]] void child_main(const SpawnJob& job, pid_t parent, int error_pipe_low) {
    // Above the five fixed descriptors, so no dup2 below can overwrite it.
    const int error_pipe = ::fcntl(error_pipe_low, F_DUPFD_CLOEXEC, 16);
    if (error_pipe < 0)
        ::_exit(127);
    const auto fail = [error_pipe](int code) {
        // A short write to a fresh pipe either lands whole or the parent sees EOF.
        [[maybe_unused]] const ssize_t n = ::write(error_pipe, &code, sizeof code);
        ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail(errno);
    if (::getppid() != parent)
        fail(ESRCH); // the engine died before the signal was armed
    if (::setpgid(0, 0) != 0)
        fail(errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP)
            ::signal(s, SIG_DFL);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
        fail(errno);
    // Move every source above the targets first, so no dup2 overwrites a later source.
    int high[4];
    const int sources[4] = {null_fd, job.fds[0], job.fds[1], job.fds[2]};
    for (int i = 0; i < 4; ++i) {
        high[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 16);
        if (high[i] < 0)
            fail(errno);
    }
    const int targets[5] = {high[0], high[1], high[0], high[2], high[3]};
    for (int fd = 0; fd < 5; ++fd)
        if (::dup2(targets[fd], fd) < 0) // dup2 leaves the target inheritable
            fail(errno);
    // The error pipe stays open (close-on-exec) so an exec failure can still be reported.
    ::close_range(5, static_cast<unsigned>(error_pipe - 1), 0);
    ::close_range(static_cast<unsigned>(error_pipe + 1), ~0u, 0);
    ::execv(job.argv[0], job.argv);
    fail(errno);
    ::_exit(127);
}

void run_job(SpawnJob& job) {
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
        job.result = {-1, -1, errno, "CreateProcessW sandbox worker"};
        return;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        child_main(job, parent, error_pipe[1]);
    const int fork_error = errno;
    ::close(error_pipe[1]);
    if (pid < 0) {
        ::close(error_pipe[0]);
        job.result = {-1, -1, fork_error, "CreateProcessW sandbox worker"};
        return;
    }
    // Joining the group from this side too closes the window before the child's setpgid;
    // EACCES after its exec and ESRCH after its death are harmless.
    ::setpgid(pid, pid);
    int child_error = 0;
    ssize_t n;
    do
        n = ::read(error_pipe[0], &child_error, sizeof child_error);
    while (n < 0 && errno == EINTR);
    ::close(error_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        job.result = {-1, -1, child_error, "CreateProcessW sandbox worker"};
        return;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        const int e = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        job.result = {-1, -1, e, "AssignProcessToJobObject sandbox worker"};
        return;
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    job.result = {pid, pidfd, 0, ""};
}

// The spawner thread and the one job it works on; callers queue one at a time.
class Spawner {
public:
    static Spawner& instance() {
        // Never destroyed: the thread must outlive every worker it started.
        static Spawner* spawner = new Spawner();
        return *spawner;
    }

    WorkerSpawnResult run(SpawnJob& job) {
        std::unique_lock<std::mutex> callers(call_mutex_);
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = &job;
        wake_.notify_all();
        wake_.wait(lock, [&] { return job.done; });
        job_ = nullptr;
        return job.result;
    }

private:
    Spawner() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return job_ != nullptr && !job_->done; });
            run_job(*job_);
            job_->done = true;
            wake_.notify_all();
        }
    }

    std::mutex call_mutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    SpawnJob* job_ = nullptr;
};

} // namespace

WorkerSpawnResult spawn_worker_process(const std::vector<std::string>& argv, int stdout_fd,
                                       int request_fd, int response_fd) {
    if (argv.empty())
        return {-1, -1, EINVAL, "CreateProcessW sandbox worker"};
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        pointers.push_back(const_cast<char*>(a.c_str()));
    pointers.push_back(nullptr);
    SpawnJob job;
    job.argv = pointers.data();
    job.fds[0] = stdout_fd;
    job.fds[1] = request_fd;
    job.fds[2] = response_fd;
    return Spawner::instance().run(job);
}

} // namespace sorvel
