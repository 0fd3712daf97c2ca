// org.kde.StatusNotifierItem at /StatusNotifierItem: the icon as pixmaps of
// the client's own drawing (no icon theme holds it), the tooltip in words,
// and a left click that shows the window. The menu is the dbusmenu at
// /MenuBar, which the hosts open themselves.
#include "tray_linux_parts.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kInterface = "org.kde.StatusNotifierItem";
// The sizes panels draw at; a host scales the nearest one.
constexpr std::array<int, 4> kSizes = {22, 24, 32, 48};
constexpr size_t kStates = 5;

// The tray thread's.
TrayArt art;
TrayView shown;
// Each state's pictures, drawn the first time it shows: ARGB32 in network
// byte order, one per size.
std::array<std::vector<std::vector<uint8_t>>, kStates> pictures;

const std::vector<std::vector<uint8_t>>& PicturesOf(TrayIconState state) {
    auto& drawn = pictures[static_cast<size_t>(state)];
    if (drawn.empty()) {
        for (const int size : kSizes) {
            std::vector<uint8_t> bytes;
            for (const uint32_t pixel : DrawTrayIcon(art, state, size)) {
                for (const int shift : {24, 16, 8, 0}) {
                    bytes.push_back(static_cast<uint8_t>(pixel >> shift));
                }
            }
            drawn.push_back(std::move(bytes));
        }
    }
    return drawn;
}

int AppendPixmaps(sd_bus_message* reply, TrayIconState state) {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    const auto& drawn = PicturesOf(state);
    for (size_t i = 0; r >= 0 && i < drawn.size(); ++i) {
        // An empty drawing (no artwork) is left out rather than sent wrong.
        if (drawn[i].size() != static_cast<size_t>(kSizes[i] * kSizes[i] * 4)) {
            continue;
        }
        r = sd_bus_message_open_container(reply, 'r', "iiay");
        if (r >= 0) {
            r = sd_bus_message_append(reply, "ii", kSizes[i], kSizes[i]);
        }
        if (r >= 0) {
            r = sd_bus_message_append_array(reply, 'y', drawn[i].data(), drawn[i].size());
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(reply);
        }
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

int AppendToolTip(sd_bus_message* reply) {
    // Icon name and pixmaps left empty: the host shows the item's own icon.
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) {
        r = sd_bus_message_append(reply, "sa(iiay)ss", "", 0, kTrayTitle, shown.stateLine.c_str());
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

int GetProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                void*, sd_bus_error*) {
    struct Text {
        const char* name;
        const char* value;
    };
    static constexpr Text kTexts[] = {
        {"Category", "ApplicationStatus"},
        {"Id", "thistlecove"},
        {"Title", kTrayTitle},
        {"Status", "Active"},
        {"IconName", ""},
        {"OverlayIconName", ""},
        {"AttentionIconName", ""},
        {"AttentionMovieName", ""},
    };
    for (const Text& text : kTexts) {
        if (std::strcmp(property, text.name) == 0) {
            return sd_bus_message_append(reply, "s", text.value);
        }
    }
    if (std::strcmp(property, "IconPixmap") == 0) {
        return AppendPixmaps(reply, shown.icon);
    }
    if (std::strcmp(property, "OverlayIconPixmap") == 0 ||
        std::strcmp(property, "AttentionIconPixmap") == 0) {
        return sd_bus_message_append(reply, "a(iiay)", 0);
    }
    if (std::strcmp(property, "ToolTip") == 0) {
        return AppendToolTip(reply);
    }
    if (std::strcmp(property, "ItemIsMenu") == 0) {
        return sd_bus_message_append(reply, "b", 0);
    }
    if (std::strcmp(property, "WindowId") == 0) {
        return sd_bus_message_append(reply, "i", 0);
    }
    if (std::strcmp(property, "Menu") == 0) {
        return sd_bus_message_append(reply, "o", kTrayMenuPath);
    }
    return -ENOENT;
}

// A left click, and a middle one: the window, restored and focused. The
// middle click gets the same because the item has no other action that
// needs no menu, and showing the window is harmless.
int OnActivate(sd_bus_message* call, void*, sd_bus_error*) {
    ChooseOnTray(TrayChoice{TrayChoiceKind::kShowWindow, 0});
    return sd_bus_reply_method_return(call, "");
}

// Hosts open the dbusmenu themselves; the wheel means nothing here.
int OnNothing(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "");
}

// What changes is told by the item's own signals (NewIcon, NewToolTip), not
// PropertiesChanged.
constexpr uint64_t kShownFlags = 0;
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", GetProperty, 0, kShownFlags),
    SD_BUS_PROPERTY("OverlayIconName", "s", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", GetProperty, 0, kShownFlags),
    SD_BUS_PROPERTY("ItemIsMenu", "b", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", OnNothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Activate", "ii", "", OnActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", OnActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", OnNothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int AddTrayItem(sd_bus* bus, const TrayArt& from, const TrayView& first) {
    art = from;
    shown = first;
    return sd_bus_add_object_vtable(bus, nullptr, kTrayItemPath, kInterface, kItemVtable, nullptr);
}

void ShowOnItem(sd_bus* bus, const TrayView& view) {
    const TrayView before = shown;
    shown = view;
    // The title and status never change: only these two are news.
    if (view.icon != before.icon) {
        sd_bus_emit_signal(bus, kTrayItemPath, kInterface, "NewIcon", nullptr);
    }
    if (view.stateLine != before.stateLine) {
        sd_bus_emit_signal(bus, kTrayItemPath, kInterface, "NewToolTip", nullptr);
    }
}
