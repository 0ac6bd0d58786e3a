#include "engine/platform/window_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <unistd.h>

namespace sorvel {

namespace {

Display* as_display(void* d) {
    return static_cast<Display*>(d);
}

// Catches the X errors of this layer's own requests. Installed only while the layer's mutex
// is held and the requests are synced, then the previous handler goes back.
int g_trapped_error = 0;

int trap_error(Display*, XErrorEvent* event) {
    g_trapped_error = event->error_code;
    return 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : display_(display) {
        XSync(display_, False);
        g_trapped_error = 0;
        previous_ = XSetErrorHandler(&trap_error);
    }
    ~ErrorTrap() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    // Syncs, then answers whether any request since the trap failed.
    bool failed() {
        XSync(display_, False);
        return g_trapped_error != 0;
    }

private:
    Display* display_;
    int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

} // namespace

std::unique_ptr<X11WindowSystem> X11WindowSystem::open(const std::string& display_name) {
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

} // namespace sorvel
