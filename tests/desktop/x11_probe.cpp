// Looks at the X display for the window tests:
//
//   x11_probe stats            colours and dark pixels of the whole screen
//   x11_probe state <title>    "viewable", "hidden" or "missing" for the
//                              top-level window of that title
//   x11_probe geometry <title> "x y width height" of that window on the
//                              screen
//   x11_probe close <title>    asks that window to close (WM_DELETE_WINDOW),
//                              as a window manager's close button does
//   x11_probe key <title> <keysym>
//                              presses and releases one key in that window
//   x11_probe drop <title> <uri>
//                              drags a text/uri-list with that URI onto the
//                              middle of that window and drops it (XDND)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

// Runs one command per process against the X display and reports through standard output and the
// exit code. main picks the command, and all but the screen statistics first locate a window by
// walking the tree from the root and comparing each _NET_WM_NAME with the given title; a window
// without that property counts as having an empty title. The window is then measured, sent a
// message or key, or handed to the drop routine, which runs its own event loop as a drag source.
// Xlib buffers requests, so the sending paths flush or sync before they return.
std::string window_title(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

// Searches depth first, since a window manager may have put the window inside a frame of its own.
// The match is exact, and the first hit wins: a window before its children, lower siblings before
// higher ones. Returns 0 when nothing matches.
Window find(Display* d, Window w, const std::string& title) {
    if (window_title(d, w) == title) return w;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i) found = find(d, children[i], title);
    // The child list belongs to the caller and is freed on both outcomes; it is null for a window
    // without children.
    if (children) XFree(children);
    return found;
}

int stats(Display* d) {
    Window root = DefaultRootWindow(d);
    XWindowAttributes attrs;
    XGetWindowAttributes(d, root, &attrs);
    // An image of the root window includes the visible windows on top of it, so this is the screen
    // as shown.
    XImage* image = XGetImage(d, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!image) {
        std::fprintf(stderr, "x11_probe: cannot read the screen\n");
        return 1;
    }
    std::set<unsigned long> colours;
    unsigned long dark = 0, light = 0;
    for (int y = 0; y < attrs.height; ++y) {
        for (int x = 0; x < attrs.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            colours.insert(p);
            // Assumes pixels laid out as 0xRRGGBB: 0x336699 gives 51, 102 and 153.
            const unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            // The weights add up to 100, so the result stays within 0 to 255. For 51, 102, 153 it
            // is 9231 / 100 = 92, which counts as dark. Values from 110 to 200 count as neither,
            // so dark and light need not add up to the total.
            const unsigned lum = (r * 30 + g * 59 + b * 11) / 100;
            if (lum < 110) ++dark;
            if (lum > 200) ++light;
        }
    }
    std::printf("colours=%zu dark=%lu light=%lu total=%lu\n", colours.size(), dark, light,
                static_cast<unsigned long>(attrs.width) * attrs.height);
    XDestroyImage(image);
    return 0;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// In drop's calls l0 is the source window, which tells the target where to send its replies. With
// an empty event mask the server delivers the event to the client that created the target window.
void send_xdnd(Display* d, Window target, const char* type, long l0, long l1, long l2, long l3, long l4) {
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.display = d;
    e.xclient.window = target;
    e.xclient.message_type = atom(d, type);
    e.xclient.format = 32;
    e.xclient.data.l[0] = l0;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, &e);
    XFlush(d);
}

// The source side of XDND: enter, position until accepted, drop, answer
// every request for the data, until the target says it has finished.
int drop(Display* d, Window target, const std::string& uri) {
    // Never mapped: it exists to own the selection and to receive the target's messages.
    const Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = atom(d, "XdndSelection");
    const Atom uri_list = atom(d, "text/uri-list");
    // Ownership comes before the first message, because the target may ask for the data as soon as
    // it knows of the drag.
    XSetSelectionOwner(d, selection, source, CurrentTime);
    XWindowAttributes attrs;
    XGetWindowAttributes(d, target, &attrs);
    int rx = 0, ry = 0;
    Window child;
    // XDND positions are root coordinates. An 800 by 600 window at (100, 50) gives (500, 350).
    XTranslateCoordinates(d, target, DefaultRootWindow(d), attrs.width / 2, attrs.height / 2, &rx, &ry, &child);
    // Each line of a text/uri-list ends with CR LF, even a single one.
    const std::string data = uri + "\r\n";

    // The top byte carries protocol version 5. The lowest bit stays clear, meaning the offered
    // types are all in this message: one here, and two empty slots.
    send_xdnd(d, target, "XdndEnter", static_cast<long>(source), 5L << 24, static_cast<long>(uri_list), 0, 0);
    // x goes in the upper 16 bits and y in the lower: (500, 350) becomes 32768350.
    send_xdnd(d, target, "XdndPosition", static_cast<long>(source), 0, (static_cast<long>(rx) << 16) | ry, CurrentTime,
              static_cast<long>(atom(d, "XdndActionCopy")));
    bool dropped = false;
    for (int rounds = 0; rounds < 1000; ++rounds) {  // about 10 s
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == SelectionRequest) {
                const XSelectionRequestEvent& r = e.xselectionrequest;
                XEvent reply;
                std::memset(&reply, 0, sizeof reply);
                reply.xselection.type = SelectionNotify;
                reply.xselection.display = d;
                reply.xselection.requestor = r.requestor;
                reply.xselection.selection = r.selection;
                reply.xselection.target = r.target;
                reply.xselection.time = r.time;
                // None tells the requestor that the conversion was refused. It stays so for any
                // type other than text/uri-list.
                reply.xselection.property = None;
                if (r.target == uri_list) {
                    // Older clients may name no property; the convention is then to use the target
                    // atom as the property.
                    const Atom property = r.property != None ? r.property : r.target;
                    // The data has to be stored before the notify goes out, because the requestor
                    // reads the property on receiving it.
                    XChangeProperty(d, r.requestor, property, uri_list, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
                    reply.xselection.property = property;
                }
                XSendEvent(d, r.requestor, False, NoEventMask, &reply);
                XFlush(d);
            } else if (e.type == ClientMessage && e.xclient.message_type == atom(d, "XdndStatus")) {
                // The lowest bit says whether the target would accept a drop here. A refusal does
                // not end the loop, as a later status may accept; the flag keeps the drop from
                // being sent twice.
                if (!dropped && (e.xclient.data.l[1] & 1)) {
                    send_xdnd(d, target, "XdndDrop", static_cast<long>(source), 0, CurrentTime, 0, 0);
                    dropped = true;
                }
            } else if (e.type == ClientMessage && e.xclient.message_type == atom(d, "XdndFinished")) {
                return 0;
            }
        }
        usleep(10000);
    }
    std::fprintf(stderr, "x11_probe: the drop was %s\n", dropped ? "not finished" : "not accepted");
    return 1;
}

}  // namespace

// Exits with 1 when the display or a needed window is not there and with 2 for bad arguments. The
// display is opened first, so without one even a wrong command line gives 1. A known command with
// the wrong number of arguments falls through to the usage text, except stats, which ignores
// extras.
int main(int argc, char** argv) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "x11_probe: no display\n");
        return 1;
    }
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "stats") return stats(d);
    if (cmd == "drop" && argc == 4) {
        Window w = find(d, DefaultRootWindow(d), argv[2]);
        if (!w) return 1;
        return drop(d, w, argv[3]);
    }
    if (cmd == "key" && argc == 4) {
        Window w = find(d, DefaultRootWindow(d), argv[2]);
        if (!w) return 1;
        const KeySym sym = XStringToKeysym(argv[3]);
        if (sym == NoSymbol) return 2;
        // Through the XTEST extension, as a real keyboard: toolkits may
        // ignore key events that another client sends.
        int event_base, error_base, major, minor;
        if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) return 1;
        // A faked key names no window and goes to whichever has the focus, so the focus is set and
        // synced first.
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        XSync(d, False);
        // A keycode stands for a key, not a character, and no modifier is pressed: on a usual
        // layout "A" presses the same key as "a".
        const KeyCode code = XKeysymToKeycode(d, sym);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        // Without the release the server would treat the key as still held down.
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        XSync(d, False);
        return 0;
    }
    if (cmd == "geometry" && argc == 3) {
        Window w = find(d, DefaultRootWindow(d), argv[2]);
        if (!w) return 1;
        XWindowAttributes attrs;
        XGetWindowAttributes(d, w, &attrs);
        int x = 0, y = 0;
        Window child;
        // The attributes give a position relative to the parent, which may be a frame. Translating
        // the window's own origin gives the screen position: at (4, 24) in a borderless frame at
        // (100, 50) it prints 104 74.
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        std::printf("%d %d %d %d\n", x, y, attrs.width, attrs.height);
        return 0;
    }
    if ((cmd == "state" || cmd == "close") && argc == 3) {
        Window w = find(d, DefaultRootWindow(d), argv[2]);
        if (cmd == "state") {
            // For state a missing window is an answer and exits with 0; for close it is a failure.
            if (!w) {
                std::printf("missing\n");
                return 0;
            }
            XWindowAttributes attrs;
            XGetWindowAttributes(d, w, &attrs);
            // Viewable means that the window and all its ancestors are mapped. A window merely
            // covered by others still counts as viewable.
            std::printf("%s\n", attrs.map_state == IsViewable ? "viewable" : "hidden");
            return 0;
        }
        if (!w) return 1;
        XEvent e;
        std::memset(&e, 0, sizeof e);
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        // This only asks: the program may keep the window open, and the probe does not wait to
        // find out.
        XSendEvent(d, w, False, NoEventMask, &e);
        XFlush(d);
        return 0;
    }
    std::fprintf(stderr, "usage: x11_probe stats | state <title> | geometry <title> | close <title> | key <title> <keysym> | drop <title> <uri>\n");
    return 2;
}
