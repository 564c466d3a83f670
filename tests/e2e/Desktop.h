#pragma once

#include <array>
#include <optional>
#include <string>
#include <sys/types.h>

struct _XDisplay;

namespace gorvele2e
{
    /** The X display as a user sees it: top-level windows listed by the window manager,
        their place on the screen and frame, pixels, and the close request that a window
        manager's close button sends. Xlib stays inside this class.
    */
    class Desktop
    {
    public:
        Desktop();
        ~Desktop();

        bool isOpen() const noexcept    { return display != nullptr; }

        using WindowId = unsigned long;

        struct Rect { int x = 0, y = 0, width = 0, height = 0; };

        /** A visible top-level window of the process with this exact title, if there is one. */
        std::optional<WindowId> findWindow (pid_t pid, const std::string& title);

        /** The window's client area in screen coordinates. */
        Rect screenBoundsOf (WindowId);

        /** Left, right, top and bottom of the frame the window manager draws (_NET_FRAME_EXTENTS). */
        std::array<long, 4> frameExtentsOf (WindowId);

        /** The colour on the screen at a point, as 0xRRGGBB. */
        unsigned int pixelAt (int x, int y);

        /** Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW). */
        void askToClose (WindowId);

        Desktop (const Desktop&) = delete;
        Desktop& operator= (const Desktop&) = delete;

    private:
        ::_XDisplay* display = nullptr;
    };
}
