/*
 * Asks the X server for a window's children over a display connection that each call opens and
 * closes, and returns the first child; a failed connection or query yields 0.
 */
#include "XWindowTree.h"

#include <X11/Xlib.h>

namespace gorveltest
{
    unsigned long firstChildWindow (unsigned long window)
    {
        auto* display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return 0;

        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        unsigned long first = 0;

        if (XQueryTree (display, (Window) window, &root, &parent, &children, &count) != 0 && count > 0)
            first = children[0];

        if (children != nullptr)
            XFree (children);

        XCloseDisplay (display);
        return first;
    }
}
