// The notification area's pictures as icons: the drawn pixels in a 32-bit
// top-down DIB section (its alpha is what the shell draws with) and a mask
// for anything that draws without alpha. One icon per state and size.
#include "tray_windows.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace {

std::map<std::pair<int, int>, HICON> pictures;  // (size, state) -> icon

// The AND mask, one bit a pixel, rows padded to 16 bits as CreateBitmap
// wants them: set where the picture is fully transparent.
std::vector<uint8_t> MaskBits(const std::vector<uint32_t>& pixels, int size) {
    const int stride = ((size + 15) / 16) * 2;
    std::vector<uint8_t> bits(static_cast<size_t>(stride) * static_cast<size_t>(size), 0);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if ((pixels[static_cast<size_t>(y * size + x)] >> 24) == 0) {
                bits[static_cast<size_t>(y * stride + x / 8)] |=
                    static_cast<uint8_t>(0x80u >> (x % 8));
            }
        }
    }
    return bits;
}

HICON MakeIcon(const std::vector<uint32_t>& pixels, int size) {
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = size;
    info.bmiHeader.biHeight = -size;  // top down, as drawn
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP colour = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!colour || !bits) {
        if (colour) {
            DeleteObject(colour);
        }
        return nullptr;
    }
    // 0xAARRGGBB in memory is B, G, R, A: the DIB's own order. Icons take
    // straight alpha.
    std::memcpy(bits, pixels.data(), pixels.size() * sizeof(uint32_t));
    GdiFlush();
    const std::vector<uint8_t> maskBits = MaskBits(pixels, size);
    HBITMAP mask = CreateBitmap(size, size, 1, 1, maskBits.data());
    HICON icon = nullptr;
    if (mask) {
        ICONINFO parts = {};
        parts.fIcon = TRUE;
        parts.hbmMask = mask;
        parts.hbmColor = colour;
        // The icon gets copies of both bitmaps.
        icon = CreateIconIndirect(&parts);
        DeleteObject(mask);
    }
    DeleteObject(colour);
    return icon;
}

// Without the logo (the program's folder lacks it): the exe's own icon.
HICON ProgramIcon(int size) {
    return static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
}

}  // namespace

HICON TrayPicture(const TrayArt& art, TrayIconState state, int size) {
    const auto key = std::make_pair(size, static_cast<int>(state));
    const auto found = pictures.find(key);
    if (found != pictures.end()) {
        return found->second;
    }
    const std::vector<uint32_t> pixels = DrawTrayIcon(art, state, size);
    HICON icon = pixels.empty() ? ProgramIcon(size) : MakeIcon(pixels, size);
    if (icon) {
        pictures[key] = icon;
    }
    return icon;
}

void DropTrayPictures(int keptSize) {
    for (auto it = pictures.begin(); it != pictures.end();) {
        if (it->first.first == keptSize) {
            ++it;
            continue;
        }
        DestroyIcon(it->second);
        it = pictures.erase(it);
    }
}
