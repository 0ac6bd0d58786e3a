#include "engine/sandbox/private_folder.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvel {

namespace {

constexpr std::string_view kPrefix = "sorvel-sandbox-";

// The host's process id in a private folder's name, or 0 when the name is not one.
pid_t host_of_folder(std::string_view name) {
    if (name.substr(0, kPrefix.size()) != kPrefix)
        return 0;
    name.remove_prefix(kPrefix.size());
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9 || name.size() == dash + 1)
        return 0;
    pid_t pid = 0;
    for (const char c : name.substr(0, dash)) {
        if (c < '0' || c > '9')
            return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Removes the sandbox files in the folder `name` of the open folder `parent`, then the
// folder; a folder that holds anything else stays.
void remove_private_folder_at(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    if (DIR* dir = ::fdopendir(fd)) {
        while (const dirent* e = ::readdir(dir))
            if (std::string_view(e->d_name).substr(0, kPrefix.size()) == kPrefix)
                ::unlinkat(fd, e->d_name, 0);
        ::closedir(dir); // closes fd
    } else {
        ::close(fd);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// The worker's copies of the paths its handler removes, written once before the handler is
// installed and only read after.
char g_region_path[PATH_MAX];
char g_work_path[PATH_MAX];
char g_folder[PATH_MAX];
pid_t g_host = 0;

bool copy_path(char (&to)[PATH_MAX], const std::string& from) {
    if (from.size() >= sizeof to)
        return false;
    std::memcpy(to, from.c_str(), from.size() + 1);
    return true;
}

// The parent-death signal, sent in the host's name as its thread that started the worker
// exits, which happens only when the host process ends (the worker may be handed to another
// of the host's threads first, so its parent id does not tell). A SIGTERM from anyone else
// ends the worker too, but leaves the host's files to the host.
void on_host_death(int, siginfo_t* info, void*) {
    if (info == nullptr || info->si_pid == g_host) {
        ::unlink(g_region_path);
        if (g_work_path[0] != '\0')
            ::unlink(g_work_path);
        ::rmdir(g_folder);
    }
    ::_exit(3);
}

} // namespace

std::string sandbox_temp_folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    if (dir.back() != '/')
        dir += '/';
    return dir;
}

std::string make_sandbox_private_folder() {
    std::string path = sandbox_temp_folder();
    path.append(kPrefix).append(std::to_string(::getpid())).append("-XXXXXX");
    if (::mkdtemp(path.data()) == nullptr)
        return {};
    return path;
}

void remove_sandbox_folders_of_dead_hosts() {
    const int parent = ::open(sandbox_temp_folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return;
    DIR* dir = ::fdopendir(parent);
    if (dir == nullptr) {
        ::close(parent);
        return;
    }
    while (const dirent* e = ::readdir(dir)) {
        const pid_t host = host_of_folder(e->d_name);
        struct stat st {};
        if (host <= 0 || host == ::getpid() || process_exists(host) ||
            ::fstatat(parent, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        remove_private_folder_at(parent, e->d_name);
    }
    ::closedir(dir);
}

bool arm_sandbox_folder_removal(const std::string& region_path, const std::string& work_file_path) {
    const std::size_t slash = region_path.rfind('/');
    if (slash == std::string::npos)
        return false;
    const std::string folder = region_path.substr(0, slash);
    const std::size_t name_at = folder.rfind('/') + 1; // npos + 1 is 0
    const pid_t host = ::getppid();
    if (host_of_folder(std::string_view(folder).substr(name_at)) != host ||
        !copy_path(g_region_path, region_path) || !copy_path(g_folder, folder))
        return false;
    const bool work_in_folder = work_file_path.rfind(folder + "/", 0) == 0;
    if (!work_in_folder || !copy_path(g_work_path, work_file_path))
        g_work_path[0] = '\0';
    g_host = host;
    struct sigaction action {};
    action.sa_sigaction = on_host_death;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
        return false;
    // The host may have gone before the signal was armed.
    if (::getppid() != host)
        on_host_death(SIGTERM, nullptr, nullptr);
    return true;
}

} // namespace sorvel
