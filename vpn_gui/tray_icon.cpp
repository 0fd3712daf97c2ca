#include "tray_icon.h"

#include <algorithm>
#include <cmath>

namespace {

struct Pixel {
    // Premultiplied while averaging, so transparent pixels bring no colour.
    double r = 0, g = 0, b = 0, a = 0;
};

// Each destination pixel is the average of the source area it covers, so
// small sizes stay smooth rather than aliased.
std::vector<Pixel> Shrink(const TrayArt& art, int size) {
    std::vector<Pixel> out(static_cast<size_t>(size) * size);
    const double sx = static_cast<double>(art.width) / size;
    const double sy = static_cast<double>(art.height) / size;
    for (int y = 0; y < size; ++y) {
        const int y0 = static_cast<int>(std::floor(y * sy));
        const int y1 = std::max(y0 + 1, static_cast<int>(std::ceil((y + 1) * sy)));
        for (int x = 0; x < size; ++x) {
            const int x0 = static_cast<int>(std::floor(x * sx));
            const int x1 = std::max(x0 + 1, static_cast<int>(std::ceil((x + 1) * sx)));
            Pixel sum;
            int count = 0;
            for (int v = y0; v < std::min(y1, art.height); ++v) {
                for (int u = x0; u < std::min(x1, art.width); ++u) {
                    const uint8_t* p = &art.rgba[(static_cast<size_t>(v) * art.width + u) * 4];
                    const double a = p[3] / 255.0;
                    sum.r += p[0] / 255.0 * a;
                    sum.g += p[1] / 255.0 * a;
                    sum.b += p[2] / 255.0 * a;
                    sum.a += a;
                    ++count;
                }
            }
            if (count > 0) {
                sum.r /= count;
                sum.g /= count;
                sum.b /= count;
                sum.a /= count;
            }
            out[static_cast<size_t>(y) * size + x] = sum;
        }
    }
    return out;
}

// Disconnected: the logo in grey, a little faded, so the eye finds the
// coloured states.
void Grey(Pixel& p) {
    const double luma = 0.299 * p.r + 0.587 * p.g + 0.114 * p.b;
    p.r = p.g = p.b = luma;
    p.r *= 0.8;
    p.g *= 0.8;
    p.b *= 0.8;
    p.a *= 0.8;
    p.r = std::min(p.r, p.a);
    p.g = std::min(p.g, p.a);
    p.b = std::min(p.b, p.a);
}

// `colour` over `p` with `coverage`.
void Over(Pixel& p, uint32_t colour, double coverage) {
    const double a = ((colour >> 24) & 0xFF) / 255.0 * coverage;
    p.r = ((colour >> 16) & 0xFF) / 255.0 * a + p.r * (1 - a);
    p.g = ((colour >> 8) & 0xFF) / 255.0 * a + p.g * (1 - a);
    p.b = (colour & 0xFF) / 255.0 * a + p.b * (1 - a);
    p.a = a + p.a * (1 - a);
}

// How much of a pixel a shape covers, from the distance of its centre to
// the shape's edge (negative inside), in pixels.
double Coverage(double distance) {
    return std::clamp(0.5 - distance, 0.0, 1.0);
}

constexpr uint32_t kBadgeEdge = 0xFFFFFFFF;

// A dot in the lower right corner, with a white edge that keeps it apart
// from the logo and from a dark or light taskbar. Changing is a ring: the
// same colour as no answer would be hard to tell apart at 16 pixels.
void Badge(std::vector<Pixel>& pixels, int size, TrayIconState state) {
    const uint32_t colour = TrayBadgeColour(state);
    if (colour == 0) {
        return;
    }
    const double radius = size * 0.24;
    const double edge = std::max(1.0, size * 0.05);
    // Its white edge just inside the picture.
    const double centre = size - radius - edge;
    const double hole = state == TrayIconState::kChanging ? radius * 0.45 : 0.0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double d = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
            Pixel& p = pixels[static_cast<size_t>(y) * size + x];
            double white = Coverage(d - radius - edge);
            double fill = Coverage(d - radius);
            if (hole > 0.0) {
                // Outside the hole's own white edge only.
                white = std::min(white, Coverage(hole - edge - d));
                fill = std::min(fill, Coverage(hole - d));
            }
            Over(p, kBadgeEdge, white);
            Over(p, colour, fill);
        }
    }
}

uint32_t Pack(const Pixel& p) {
    if (p.a <= 0.0) {
        return 0;
    }
    auto byte = [](double v) {
        return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
    };
    return byte(p.a) << 24 | byte(p.r / p.a) << 16 | byte(p.g / p.a) << 8 | byte(p.b / p.a);
}

}  // namespace

uint32_t TrayBadgeColour(TrayIconState state) {
    switch (state) {
        case TrayIconState::kDisconnected:
            return 0;
        case TrayIconState::kChanging:
            return 0xFFE0A000;  // amber ring
        case TrayIconState::kConnected:
            return 0xFF2EB82E;  // green
        case TrayIconState::kNoAnswer:
            return 0xFFE0A000;  // amber dot
        case TrayIconState::kFailed:
            return 0xFFD42020;  // red
    }
    return 0;
}

std::vector<uint32_t> DrawTrayIcon(const TrayArt& art, TrayIconState state, int size) {
    if (size < 1 || size > 256 || art.width <= 0 || art.height <= 0 ||
        art.rgba.size() != static_cast<size_t>(art.width) * art.height * 4) {
        return {};
    }
    std::vector<Pixel> pixels = Shrink(art, size);
    if (state == TrayIconState::kDisconnected) {
        for (Pixel& p : pixels) {
            Grey(p);
        }
    }
    Badge(pixels, size, state);
    std::vector<uint32_t> out(pixels.size());
    std::transform(pixels.begin(), pixels.end(), out.begin(), Pack);
    return out;
}
