#pragma once

// The X server's window tree, as another X client sees it. Xlib stays inside XWindowTree.cpp, whose
// names clash with JUCE's.

namespace gorveltest
{
    /** The first child of an X window as the X server has it now; 0 when it has none. */
    unsigned long firstChildWindow (unsigned long window);
}
