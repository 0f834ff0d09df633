// A second window drawn through the same frame pipeline keeps a frame of
// its own. The pipeline works on frame_snapshot, so while a FrameInUse
// lives that window's frame is in its place and the other waits in the
// window's; the two are swapped back when it ends. Main thread only, like
// every redraw.
#pragma once

#include <utility>

#include "render/render_mode.h"

struct FrameInUse {
    FrameSnapshot& own;
    explicit FrameInUse(FrameSnapshot& frame) : own(frame) { std::swap(frame_snapshot, own); }
    ~FrameInUse() { std::swap(frame_snapshot, own); }
    FrameInUse(const FrameInUse&) = delete;
    FrameInUse& operator=(const FrameInUse&) = delete;
};
