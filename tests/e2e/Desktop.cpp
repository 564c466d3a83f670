/*
 * Reads and drives an X server through Xlib. It finds top-level windows through the window
 * manager's _NET_CLIENT_LIST and each window's _NET_WM_PID and WM_NAME, reports client-area
 * geometry and frame extents, reads single screen pixels, and sends WM_DELETE_WINDOW client
 * messages. The constructor opens the display that DISPLAY names and the destructor closes it. The
 * other methods use display without checking it, so isOpen has to be true first. Two helpers read
 * window properties and return empty results when a property is missing or has the wrong format.
 */
#include "Desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

namespace gorvele2e
{
namespace
{
    /** Items of a 32-bit window property (longs in Xlib's client-side format). */
    std::vector<unsigned long> cardinalProperty (Display* display, Window window, const char* name, Atom type)
    {
        Atom actualType = 0;
        int actualFormat = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;

        // Asks for up to 4096 items of the given type; a missing property, another type or a
        // format other than 32 leaves values empty.
        if (XGetWindowProperty (display, window, XInternAtom (display, name, False), 0, 4096, False, type,
                                &actualType, &actualFormat, &count, &remaining, &data) == Success
            && data != nullptr && actualFormat == 32)
        {
            // Xlib returns format-32 data as an array of C longs rather than 32-bit integers, so
            // it is read as unsigned long.
            const auto* items = reinterpret_cast<const unsigned long*> (data);
            values.assign (items, items + count);
        }

        // Xlib may allocate data even when the format check above rejected it, so data is freed
        // whenever it is set.
        if (data != nullptr)
            XFree (data);

        return values;
    }

    /** A text property of any 8-bit type (STRING or UTF8_STRING). */
    std::string textProperty (Display* display, Window window, const char* name)
    {
        Atom actualType = 0;
        int actualFormat = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        std::string text;

        // AnyPropertyType takes STRING or UTF8_STRING alike; with format 8, count is the number of
        // bytes.
        if (XGetWindowProperty (display, window, XInternAtom (display, name, False), 0, 4096, False, AnyPropertyType,
                                &actualType, &actualFormat, &count, &remaining, &data) == Success
            && data != nullptr && actualFormat == 8)
            text.assign (reinterpret_cast<const char*> (data), count);

        if (data != nullptr)
            XFree (data);

        return text;
    }
}

Desktop::Desktop()
    : display (XOpenDisplay (nullptr))
{
}

Desktop::~Desktop()
{
    if (display != nullptr)
        XCloseDisplay (display);
}

std::optional<Desktop::WindowId> Desktop::findWindow (pid_t pid, const std::string& title)
{
    const auto root = DefaultRootWindow (display);

    // EWMH window managers keep _NET_CLIENT_LIST on the root window; without one the list is empty
    // and nothing is found.
    for (const auto window : cardinalProperty (display, root, "_NET_CLIENT_LIST", XA_WINDOW))
    {
        const auto pids = cardinalProperty (display, window, "_NET_WM_PID", XA_CARDINAL);
        XWindowAttributes attributes {};

        // A match needs exactly one pid equal to the one requested, the exact title, and a
        // viewable map state, which also requires every ancestor to be mapped.
        if (pids.size() == 1 && (pid_t) pids[0] == pid
            && textProperty (display, window, "WM_NAME") == title
            && XGetWindowAttributes (display, window, &attributes) != 0
            && attributes.map_state == IsViewable)
            return window;
    }

    return std::nullopt;
}

Desktop::Rect Desktop::screenBoundsOf (WindowId window)
{
    XWindowAttributes attributes {};
    // width and height exclude the border and the window manager's frame, so they give the client
    // area only.
    XGetWindowAttributes (display, window, &attributes);

    int x = 0, y = 0;
    Window child = 0;
    // Translating (0, 0) to the root gives the client area's top-left corner on the screen,
    // whatever frame the window manager has reparented it into.
    XTranslateCoordinates (display, window, DefaultRootWindow (display), 0, 0, &x, &y, &child);

    return { x, y, attributes.width, attributes.height };
}

std::array<long, 4> Desktop::frameExtentsOf (WindowId window)
{
    const auto values = cardinalProperty (display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    std::array<long, 4> extents {};

    // Gives left, right, top and bottom; items the property lacks stay 0, and all four stay 0 when
    // it is missing.
    for (size_t i = 0; i < extents.size() && i < values.size(); ++i)
        extents[i] = (long) values[i];

    return extents;
}

unsigned int Desktop::pixelAt (int x, int y)
{
    auto* image = XGetImage (display, DefaultRootWindow (display), x, y, 1, 1, AllPlanes, ZPixmap);

    // With no image the result is 0, which looks the same as black.
    if (image == nullptr)
        return 0;

    const auto pixel = XGetPixel (image, 0, 0);
    XDestroyImage (image);

    // The 24-bit TrueColor visual of Xvfb's default screen: 0xRRGGBB.
    return (unsigned int) (pixel & 0xffffff);
}

void Desktop::askToClose (WindowId window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
    // Follows the WM_PROTOCOLS message layout: l[0] is the protocol atom and l[1] a timestamp.
    event.xclient.data.l[1] = CurrentTime;

    // Sent to the window itself with no event mask, so it goes to the client that created the
    // window. XFlush sends the request because nothing here waits for a reply.
    XSendEvent (display, window, False, NoEventMask, &event);
    XFlush (display);
}
}
