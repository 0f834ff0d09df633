// segwatch's icon as pixels, for the window managers that read it off the window.
#pragma once

#include <cstdint>

// One square picture, row by row, as 0xAARRGGBB with straight (not
// premultiplied) alpha.
struct IconImage {
    int size = 0;
    const std::uint32_t* argb = nullptr;
};

// 16, 32 and 48 pixels, rendered from packaging/segwatch.svg.
extern const IconImage window_icon_images[3];
