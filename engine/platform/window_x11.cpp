#include "engine/platform/window_x11.h"

#include "engine/platform/process_lifetime.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>

namespace sorvel {

namespace {

Display* as_display(void* d) {
    return static_cast<Display*>(d);
}

// Xlib calls its error handler on the thread that reads the failed request's reply. The
// layer uses its connection only under its mutex, on the thread of an ErrorTrap, so that
// thread's trap names the connection whose errors it catches; every other error is foreign.
thread_local Display* t_trap_display = nullptr;
thread_local int t_trapped_error = 0;

// The record of foreign errors. The count is raised (release) after the text is stored, and
// read with acquire, so a reader that sees a new count finds that error's text or a later one.
std::atomic<std::uint64_t> g_foreign_errors{0};
std::mutex g_foreign_text_mutex;
ProcessLifetime<std::string> g_foreign_text;

// "BadAtom (invalid Atom parameter) in X_ChangeProperty": the error's text and the request's
// name from Xlib's own tables, which need no round trip to the display.
std::string describe_error(Display* display, const XErrorEvent& event) {
    char error[160] = {};
    XGetErrorText(display, event.error_code, error, sizeof error);
    char code[16];
    std::snprintf(code, sizeof code, "%u", static_cast<unsigned>(event.request_code));
    char request[96] = {};
    XGetErrorDatabaseText(display, "XRequest", code, "", request, sizeof request);
    std::string text = "X protocol error ";
    text += error;
    text += request[0] != '\0' ? std::string(" in ") + request : std::string(" in request ") + code;
    return text;
}

// The process's handler: records and returns, so the process lives on.
int record_error(Display* display, XErrorEvent* event) {
    if (display == t_trap_display) {
        t_trapped_error = event->error_code;
        return 0;
    }
    std::string text = describe_error(display, *event);
    {
        std::lock_guard<std::mutex> lock(g_foreign_text_mutex);
        *g_foreign_text = std::move(text);
    }
    // Release pairs with the acquire load in foreign_error_count.
    g_foreign_errors.fetch_add(1, std::memory_order_release);
    return 0;
}

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(&record_error); });
}

// Catches the X errors of this layer's own requests while the layer's mutex is held. The
// process's handler is put in place for the trap (a plug-in may have installed its own since)
// and the one found is put back afterwards.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : display_(display) {
        XSync(display_, False);
        outer_display_ = std::exchange(t_trap_display, display_);
        outer_error_ = std::exchange(t_trapped_error, 0);
        previous_ = XSetErrorHandler(&record_error);
    }
    ~ErrorTrap() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
        t_trap_display = outer_display_;
        t_trapped_error = outer_error_;
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    // Syncs, then answers whether any request since the trap failed.
    bool failed() {
        XSync(display_, False);
        return t_trapped_error != 0;
    }

private:
    Display* display_;
    Display* outer_display_ = nullptr;
    int outer_error_ = 0;
    int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

} // namespace

std::unique_ptr<X11WindowSystem> X11WindowSystem::open(const std::string& display_name) {
    install_error_handler();
    Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (display == nullptr)
        return nullptr;
    return std::unique_ptr<X11WindowSystem>(new X11WindowSystem(display));
}

X11WindowSystem::~X11WindowSystem() {
    std::lock_guard<std::mutex> lock(mutex_);
    Display* display = as_display(display_);
    {
        ErrorTrap trap(display);
        for (const NativeWindow window : made_)
            XDestroyWindow(display, static_cast<Window>(window));
    }
    XCloseDisplay(display);
}

bool X11WindowSystem::exists_locked(NativeWindow window) {
    if (window == 0)
        return false;
    Display* display = as_display(display_);
    ErrorTrap trap(display);
    XWindowAttributes attributes{};
    const Status ok = XGetWindowAttributes(display, static_cast<Window>(window), &attributes);
    return ok != 0 && !trap.failed();
}

bool X11WindowSystem::made_by_this_process_locked(NativeWindow window) {
    // The server knows which client made a window, and for a local client its process from
    // the connection's peer credentials: nothing another client can claim by a property.
    Display* display = as_display(display_);
    int event_base = 0, error_base = 0;
    if (!XResQueryExtension(display, &event_base, &error_base))
        return false;
    XResClientIdSpec spec{};
    spec.client = static_cast<XID>(window);
    spec.mask = XRES_CLIENT_ID_PID_MASK;
    long count = 0;
    XResClientIdValue* values = nullptr;
    ErrorTrap trap(display);
    const Status status = XResQueryClientIds(display, 1, &spec, &count, &values);
    bool mine = false;
    if (status == Success && !trap.failed()) {
        for (long i = 0; i < count; ++i)
            if (values[i].spec.mask == XRES_CLIENT_ID_PID_MASK &&
                XResGetClientPid(&values[i]) == ::getpid())
                mine = true;
    }
    if (values != nullptr)
        XResClientIdsDestroy(count, values);
    return mine;
}

bool X11WindowSystem::is_own_window(NativeWindow window) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!exists_locked(window))
        return false;
    return made_.count(window) != 0 || made_by_this_process_locked(window);
}

NativeWindow X11WindowSystem::create_window(NativeWindow parent, int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (width < 1 || height < 1)
        return 0;
    Display* display = as_display(display_);
    const int screen = DefaultScreen(display);
    if (parent != 0 && !exists_locked(parent))
        return 0;
    const Window under = parent != 0 ? static_cast<Window>(parent) : RootWindow(display, screen);
    ErrorTrap trap(display);
    const Window window = XCreateSimpleWindow(
        display, under, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
        BlackPixel(display, screen), BlackPixel(display, screen));
    if (window == 0 || trap.failed())
        return 0;
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    XChangeProperty(display, window, pid_atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(display, window);
    if (trap.failed())
        return 0;
    made_.insert(window);
    return window;
}

void X11WindowSystem::destroy_window(NativeWindow window) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (made_.erase(window) == 0)
        return;
    Display* display = as_display(display_);
    ErrorTrap trap(display);
    XDestroyWindow(display, static_cast<Window>(window));
}

bool X11WindowSystem::resize_window(NativeWindow window, int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (width < 1 || height < 1 || !exists_locked(window))
        return false;
    Display* display = as_display(display_);
    ErrorTrap trap(display);
    XResizeWindow(display, static_cast<Window>(window), static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
    return !trap.failed();
}

void X11WindowSystem::sync() {
    std::lock_guard<std::mutex> lock(mutex_);
    XSync(as_display(display_), False);
}

std::uint64_t X11WindowSystem::foreign_error_count() {
    // Acquire pairs with the release increment in record_error.
    return g_foreign_errors.load(std::memory_order_acquire);
}

std::string X11WindowSystem::last_foreign_error() {
    std::lock_guard<std::mutex> lock(g_foreign_text_mutex);
    return *g_foreign_text;
}

} // namespace sorvel
