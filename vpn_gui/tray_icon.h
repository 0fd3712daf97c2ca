// The notification area's pictures, drawn at the size the platform asks for
// from the client's own artwork: the logo, grey while disconnected, with a
// badge in its lower right corner for the other states.
#pragma once

#include "tray_view.h"

#include <cstdint>
#include <vector>

// A picture as stb_image decodes it: rows top down, 4 bytes a pixel (RGBA).
struct TrayArt {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
};

// `size` x `size` pixels, rows top down, each 0xAARRGGBB with straight
// (not premultiplied) alpha; empty when `art` is empty or `size` is not
// between 1 and 256.
std::vector<uint32_t> DrawTrayIcon(const TrayArt& art, TrayIconState state, int size);

// The badge's colour for `state` (0xAARRGGBB); 0 for none (disconnected).
uint32_t TrayBadgeColour(TrayIconState state);
