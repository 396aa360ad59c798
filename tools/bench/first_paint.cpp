// Measures how long the program takes from exec to the first presence status painted in its
// window, observed from outside through the X server: it starts the program in its own process
// group, finds the program's window by _NET_WM_PID, and reads the bottom of the sidebar until the
// connection dot shows a status colour (yellow while connecting, green when live or ready; the
// page draws it grey until its first status arrives). Prints the seconds, then stops the program
// and waits for all of its processes to end, so that the next start is a fresh one.
//
//   orvalo-bench-first-paint [--timeout SECONDS] -- PROGRAM [ARGS...]

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

// Colours of the connection dot once a status is drawn.
constexpr unsigned long connecting_rgb = 0xffd60a;
constexpr unsigned long live_rgb = 0x32d74b;
// The sidebar is 176 px wide; its foot with the dot sits in the bottom rows of the window.
constexpr int sidebar_width = 176;
constexpr int foot_height = 64;
// Pixels of a status colour needed: the 7 x 7 px dot has at least this many solid ones.
constexpr int dot_pixels = 9;

int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

std::optional<pid_t> window_pid(Display* display, Window window) {
    static const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::optional<pid_t> pid;
    if (format == 32 && count == 1) {
        pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    }
    XFree(data);
    return pid;
}

bool is_program_window(Display* display, Window window, pid_t pid) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) != 0 &&
           attributes.map_state == IsViewable && attributes.width > sidebar_width &&
           window_pid(display, window) == pid;
}

// The program's mapped top-level window at least as wide as the sidebar, if there is one yet:
// a child of the root window, or, where a window manager has framed it, inside its frame.
std::optional<Window> find_window(Display* display, pid_t pid, Window parent_window, int depth) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent_window, &root, &parent, &children, &count) == 0) {
        return std::nullopt;
    }
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        if (is_program_window(display, children[i], pid)) {
            found = children[i];
        } else if (depth > 0) {
            found = find_window(display, pid, children[i], depth - 1);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

bool status_painted(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0 ||
        attributes.height < foot_height) {
        return false;
    }
    XImage* image = XGetImage(display, window, 0, attributes.height - foot_height, sidebar_width,
                              foot_height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return false;
    }
    int hits = 0;
    for (int y = 0; y < foot_height; ++y) {
        for (int x = 0; x < sidebar_width; ++x) {
            unsigned long rgb = XGetPixel(image, x, y) & 0xffffff;
            hits += rgb == connecting_rgb || rgb == live_rgb;
        }
    }
    XDestroyImage(image);
    return hits >= dot_pixels;
}

std::vector<pid_t> descendants(pid_t ancestor) {
    std::vector<std::pair<pid_t, pid_t>> links; // (pid, parent)
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            if (*end != '\0' || pid <= 0) {
                continue;
            }
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            auto close = text.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            char state = 0;
            long parent = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2) {
                links.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(parent));
            }
        }
        closedir(proc);
    }
    std::set<pid_t> family{ancestor};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, parent] : links) {
            if (family.contains(parent) && family.insert(pid).second) {
                grew = true;
            }
        }
    }
    family.erase(ancestor);
    return {family.begin(), family.end()};
}

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Ends the program and every process it started, the gentle way first.
void stop_all(pid_t pid) {
    std::vector<pid_t> family = descendants(pid);
    ::kill(-pid, SIGTERM);
    for (pid_t child : family) {
        ::kill(child, SIGTERM);
    }
    bool reaped = false;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        if (!reaped && ::waitpid(pid, nullptr, WNOHANG) == pid) {
            reaped = true;
        }
        bool any = !reaped;
        for (pid_t child : family) {
            any = any || alive(child);
        }
        if (!any) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL);
    for (pid_t child : family) {
        ::kill(child, SIGKILL);
    }
    if (!reaped) {
        ::waitpid(pid, nullptr, 0);
    }
}

} // namespace

int main(int argc, char** argv) {
    double timeout_s = 20;
    int first = 1;
    if (first + 1 < argc && std::strcmp(argv[first], "--timeout") == 0) {
        timeout_s = std::atof(argv[first + 1]);
        first += 2;
    }
    if (first < argc && std::strcmp(argv[first], "--") == 0) {
        ++first;
    }
    if (first >= argc || timeout_s <= 0) {
        std::fprintf(stderr,
                     "usage: orvalo-bench-first-paint [--timeout SECONDS] -- PROGRAM [ARGS...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open the X display\n");
        return 1;
    }
    XSetErrorHandler(ignore_x_errors);

    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        ::setsid();
        ::execvp(argv[first], argv + first);
        std::perror("exec");
        _exit(127);
    }

    auto deadline = start + std::chrono::duration<double>(timeout_s);
    std::optional<Window> window;
    std::optional<double> seconds;
    while (Clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            std::fprintf(stderr, "the program exited before painting a status\n");
            return 1;
        }
        if (!window) {
            window = find_window(display, pid, DefaultRootWindow(display), 2);
            if (window) {
                std::fprintf(stderr, "window mapped after %.3f s\n",
                             std::chrono::duration<double>(Clock::now() - start).count());
            }
        }
        if (window && status_painted(display, *window)) {
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XCloseDisplay(display);
    stop_all(pid);
    if (!seconds) {
        std::fprintf(stderr, "no status was painted within %.0f s\n", timeout_s);
        return 1;
    }
    std::printf("%.3f\n", *seconds);
    return 0;
}
