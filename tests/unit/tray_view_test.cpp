// What the tray's icon, tooltip and menu say for each state of the window,
// and that its pictures show the state at every size a platform asks for.
#include "tray_icon.h"
#include "tray_view.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

#include "../case_names.h"

TunnelView Known(bool connected, const char* location = "") {
    TunnelView view;
    view.known = true;
    view.connected = connected;
    view.generation = connected ? 4 : 3;
    view.location = location;
    return view;
}

TunnelView Silent() {
    TunnelView view = Known(true, "Holland");
    view.health.text = "No answer from the server for 15 s";
    view.health.warning = true;
    return view;
}

TunnelView Failed(bool connected, FailureCause cause) {
    TunnelView view = Known(connected, connected ? "UK" : "");
    view.failure = cause;
    return view;
}

TrayInputs Idle(bool ready = true) {
    TrayInputs inputs;
    inputs.readyToConnect = ready;
    inputs.canForce = true;
    return inputs;
}

TrayInputs Pending(TunnelAction action) {
    TrayInputs inputs;
    inputs.pending = true;
    inputs.pendingAction = action;
    inputs.readyToConnect = true;
    inputs.canForce = action == TunnelAction::kConnect;
    return inputs;
}

struct TrayCase {
    const char* name;
    TunnelView view;
    TrayInputs inputs;
    TrayIconState icon;
    const char* tooltip;
    const char* stateLine;
    bool offersConnect;
    bool actionEnabled;
    bool forceEnabled;
};

const std::vector<TrayCase> kCases = {
    {"DisconnectedReady", Known(false), Idle(), TrayIconState::kDisconnected,
     "Thistlecove VPN: disconnected", "Disconnected", true, true, true},
    // The panel's control cannot connect without the whole login ID.
    {"DisconnectedWithoutLoginId", Known(false), Idle(false), TrayIconState::kDisconnected,
     "Thistlecove VPN: disconnected", "Disconnected", true, false, true},
    {"ConnectedWithLocation", Known(true, "Holland"), Idle(), TrayIconState::kConnected,
     "Thistlecove VPN: connected (Holland)", "Connected (Holland)", false, true, true},
    // Found running at start-up: where it goes is not known.
    {"ConnectedFoundRunning", Known(true), Idle(false), TrayIconState::kConnected,
     "Thistlecove VPN: connected", "Connected", false, true, true},
    {"Connecting", Known(false), Pending(TunnelAction::kConnect), TrayIconState::kChanging,
     "Thistlecove VPN: connecting...", "Connecting...", true, false, true},
    {"Disconnecting", Known(true, "UK"), Pending(TunnelAction::kDisconnect),
     TrayIconState::kChanging, "Thistlecove VPN: disconnecting...", "Disconnecting...", false,
     false, false},
    {"ForceEndingAConnection", Known(false), Pending(TunnelAction::kForceDisconnect),
     TrayIconState::kChanging, "Thistlecove VPN: disconnecting...", "Disconnecting...", true, false,
     false},
    {"NotYetKnown", TunnelView{}, Idle(), TrayIconState::kChanging,
     "Thistlecove VPN: checking the tunnel...", "Checking the tunnel...", true, false, true},
    {"ServerSilent", Silent(), Idle(), TrayIconState::kNoAnswer,
     "Thistlecove VPN: connected (Holland), no answer from the server",
     "Connected (Holland), no answer from the server", false, true, true},
    {"ConnectionFailed", Failed(false, FailureCause::kLoginRefused), Idle(), TrayIconState::kFailed,
     "Thistlecove VPN: disconnected. The service refused this login ID.",
     "Disconnected. The service refused this login ID.", true, true, true},
    {"DisconnectionFailed", Failed(true, FailureCause::kTunnelNotStopped), Idle(),
     TrayIconState::kFailed, "Thistlecove VPN: connected (UK). The tunnel service did not stop.",
     "Connected (UK). The tunnel service did not stop.", false, true, true},
};

class TrayViewTable : public ::testing::TestWithParam<TrayCase> {};

TEST_P(TrayViewTable, SaysTheStateAndOffersWhatThePanelWould) {
    const TrayCase& c = GetParam();
    const TrayView tray = MakeTrayView(c.view, c.inputs);
    EXPECT_EQ(TrayIconName(tray.icon), std::string(TrayIconName(c.icon)));
    EXPECT_EQ(tray.tooltip, c.tooltip);
    EXPECT_EQ(tray.stateLine, c.stateLine);
    EXPECT_EQ(tray.offersConnect, c.offersConnect);
    EXPECT_EQ(tray.actionEnabled, c.actionEnabled);
    EXPECT_EQ(tray.forceEnabled, c.forceEnabled);
    EXPECT_EQ(tray.drawnGeneration, c.view.generation);
}

INSTANTIATE_TEST_SUITE_P(States, TrayViewTable, ::testing::ValuesIn(kCases), CaseName<TrayCase>);

// The window updates the icon only when its view differs: the generation a
// menu carries is part of it, so a menu is never drawn from a stale one.
TEST(TrayView, DiffersWhenOnlyTheGenerationDoes) {
    TunnelView later = Known(false);
    later.generation += 2;
    EXPECT_NE(MakeTrayView(Known(false), Idle()), MakeTrayView(later, Idle()));
    EXPECT_EQ(MakeTrayView(Known(false), Idle()), MakeTrayView(Known(false), Idle()));
}

// ---- The pictures ----------------------------------------------------------

// A plain opaque square of one colour stands in for the logo: what the
// badge and the grey do to it is then plain to see.
TrayArt Square(int side, uint8_t r, uint8_t g, uint8_t b) {
    TrayArt art;
    art.width = art.height = side;
    for (int i = 0; i < side * side; ++i) {
        art.rgba.insert(art.rgba.end(), {r, g, b, 255});
    }
    return art;
}

uint32_t At(const std::vector<uint32_t>& pixels, int size, double fx, double fy) {
    return pixels[static_cast<size_t>(fy * size) * size + static_cast<size_t>(fx * size)];
}

int Red(uint32_t p) {
    return (p >> 16) & 0xFF;
}
int Green(uint32_t p) {
    return (p >> 8) & 0xFF;
}
int Blue(uint32_t p) {
    return p & 0xFF;
}
int Alpha(uint32_t p) {
    return p >> 24;
}

struct IconCase {
    const char* name;
    TrayIconState state;
    int size;
};

// Windows' small icon at 100 to 200 % and the sizes a StatusNotifierItem
// offers.
const std::vector<IconCase> kIconCases = {
    {"Connected16", TrayIconState::kConnected, 16}, {"Failed20", TrayIconState::kFailed, 20},
    {"NoAnswer22", TrayIconState::kNoAnswer, 22},   {"Changing24", TrayIconState::kChanging, 24},
    {"Connected32", TrayIconState::kConnected, 32}, {"Failed48", TrayIconState::kFailed, 48},
    {"Changing48", TrayIconState::kChanging, 48},
};

class TrayIconSizes : public ::testing::TestWithParam<IconCase> {};

// The badge's colour at its centre, the logo's own colour in the other
// corner, and a ring (changing) shows the logo through its hole.
TEST_P(TrayIconSizes, BadgeInTheCornerLogoElsewhere) {
    const IconCase& c = GetParam();
    const TrayArt blue = Square(192, 20, 40, 200);
    const std::vector<uint32_t> icon = DrawTrayIcon(blue, c.state, c.size);
    ASSERT_EQ(icon.size(), static_cast<size_t>(c.size) * c.size);
    const uint32_t logo = At(icon, c.size, 0.1, 0.1);
    EXPECT_EQ(logo, 0xFF1428C8u) << std::hex << logo;
    // The badge's centre: at 0.75 of the side less its small margin.
    const double centre = 0.74;
    const uint32_t badge = At(icon, c.size, centre, centre);
    const uint32_t want = TrayBadgeColour(c.state);
    if (c.state == TrayIconState::kChanging) {
        EXPECT_EQ(Blue(badge), 200) << "a ring: the logo shows in its hole " << std::hex << badge;
        const uint32_t ring = At(icon, c.size, centre + 0.17, centre);
        EXPECT_NEAR(Red(ring), Red(want), 40) << std::hex << ring;
        EXPECT_NEAR(Green(ring), Green(want), 40) << std::hex << ring;
    } else {
        EXPECT_NEAR(Red(badge), Red(want), 8) << std::hex << badge;
        EXPECT_NEAR(Green(badge), Green(want), 8) << std::hex << badge;
        EXPECT_NEAR(Blue(badge), Blue(want), 8) << std::hex << badge;
    }
    EXPECT_EQ(Alpha(badge), 255);
}

INSTANTIATE_TEST_SUITE_P(States, TrayIconSizes, ::testing::ValuesIn(kIconCases),
                         CaseName<IconCase>);

TEST(TrayIcon, DisconnectedIsTheLogoInGreyWithoutABadge) {
    const TrayArt blue = Square(192, 20, 40, 200);
    const std::vector<uint32_t> icon = DrawTrayIcon(blue, TrayIconState::kDisconnected, 24);
    ASSERT_EQ(icon.size(), 24u * 24u);
    for (const uint32_t p : {At(icon, 24, 0.1, 0.1), At(icon, 24, 0.74, 0.74)}) {
        EXPECT_EQ(Red(p), Green(p)) << std::hex << p;
        EXPECT_EQ(Green(p), Blue(p)) << std::hex << p;
        EXPECT_LT(Alpha(p), 255) << "faded";
        EXPECT_GT(Alpha(p), 128);
    }
}

// Transparent pixels bring no colour into the average: the edge of a round
// logo stays the logo's colour, not darkened towards black.
TEST(TrayIcon, ShrinkingKeepsTransparentEdgesClean) {
    // Opaque red and transparent black in a checkerboard: each pixel of the
    // half-size icon averages two of each.
    TrayArt art = Square(16, 255, 0, 0);
    for (int y = 0; y < 16; ++y) {
        for (int x = (y % 2); x < 16; x += 2) {
            uint8_t* p = &art.rgba[(static_cast<size_t>(y) * 16 + x) * 4];
            p[0] = 0;
            p[3] = 0;
        }
    }
    const std::vector<uint32_t> icon = DrawTrayIcon(art, TrayIconState::kConnected, 8);
    ASSERT_EQ(icon.size(), 64u);
    EXPECT_EQ(Red(icon[0]), 255) << std::hex << icon[0];
    EXPECT_NEAR(Alpha(icon[0]), 128, 1);
}

TEST(TrayIcon, RefusesWhatItCannotDraw) {
    const TrayArt blue = Square(8, 20, 40, 200);
    EXPECT_TRUE(DrawTrayIcon(TrayArt{}, TrayIconState::kConnected, 16).empty());
    EXPECT_TRUE(DrawTrayIcon(blue, TrayIconState::kConnected, 0).empty());
    EXPECT_TRUE(DrawTrayIcon(blue, TrayIconState::kConnected, 257).empty());
    TrayArt truncated = blue;
    truncated.rgba.pop_back();
    EXPECT_TRUE(DrawTrayIcon(truncated, TrayIconState::kConnected, 16).empty());
}

}  // namespace
