#include "connection.h"
#include "panel_state.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

#include "../case_names.h"

struct PanelCase {
    const char* name;
    bool isConnected;
    std::string id;
    bool ready;
    const char* status;
    uint32_t colour;
};

class PanelStateTest : public ::testing::TestWithParam<PanelCase> {};

TEST_P(PanelStateTest, DerivesReadyStatusAndColour) {
    const PanelCase& c = GetParam();
    const bool ready = IsReadyToConnect(c.isConnected, c.id.c_str());
    EXPECT_EQ(ready, c.ready);
    EXPECT_STREQ(StatusMessage(c.isConnected, ready), c.status);
    EXPECT_EQ(CircleColour(c.isConnected, ready), c.colour);
}

INSTANTIATE_TEST_SUITE_P(
    States, PanelStateTest,
    ::testing::Values(PanelCase{"Empty", false, "", false, "Please enter login ID above.",
                                0xFF808080},
                      PanelCase{"Fifteen", false, "ABCDEFGHIJKLMNO", false,
                                "Please enter login ID above.", 0xFF808080},
                      PanelCase{"Sixteen", false, "ABCDEFGHIJKLMNOP", true,
                                "Click the carrot to connect.", 0xFF0000FF},
                      // Length counts bytes: eight two-byte characters are sixteen bytes.
                      PanelCase{"SixteenBytesOfUtf8", false,
                                "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                "\xC3\xA9\xC3\xA9",
                                true, "Click the carrot to connect.", 0xFF0000FF},
                      PanelCase{"ConnectedWithSixteen", true, "ABCDEFGHIJKLMNOP", false,
                                "Click carrot to disconnect", 0xFF00FF00},
                      PanelCase{"ConnectedWithShortId", true, "ABC", false,
                                "Click carrot to disconnect", 0xFF00FF00}),
    CaseName<PanelCase>);

struct HoverCase {
    const char* name;
    bool isConnected;
    bool ready;
    bool mouseKnown;
    bool controlOnTop;
    float dx, dy;  // mouse offset from the centre
    bool hovered;
};

class ControlHoverTest : public ::testing::TestWithParam<HoverCase> {};

TEST_P(ControlHoverTest, CountsOnlyTheCircleWhenItCanAct) {
    const HoverCase& c = GetParam();
    const float cx = 240.0f, cy = 425.0f;
    EXPECT_EQ(IsControlHovered(c.isConnected, c.ready, c.mouseKnown, c.controlOnTop, cx + c.dx,
                               cy + c.dy, cx, cy),
              c.hovered);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, ControlHoverTest,
    ::testing::Values(HoverCase{"Centre", false, true, true, true, 0, 0, true},
                      HoverCase{"ExactlyOnTheEdgeRight", false, true, true, true, 130, 0, true},
                      HoverCase{"ExactlyOnTheEdgeUp", false, true, true, true, 0, -130, true},
                      HoverCase{"JustOutside", false, true, true, true, 130.5f, 0, false},
                      // A corner of the 256-pixel carrot picture lies outside the circle.
                      HoverCase{"PictureCorner", false, true, true, true, -127, -127, false},
                      HoverCase{"DiagonalInside", false, true, true, true, 91, 91, true},
                      HoverCase{"ConnectedInside", true, false, true, true, 10, 10, true},
                      HoverCase{"NotReadyInside", false, false, true, true, 0, 0, false},
                      HoverCase{"MouseOutsideWindow", false, true, false, true, 0, 0, false},
                      // An open location list or another item lies over the circle.
                      HoverCase{"SomethingOnTop", false, true, true, false, 0, 0, false},
                      HoverCase{"SomethingOnTopWhileConnected", true, false, true, false, 5, 5,
                                false}),
    CaseName<HoverCase>);

// The layout of the panel at its start size: control centre 456 pixels down,
// "Force Disconnect" 155 below it (radius, gap, half the button).
constexpr float kLayoutCentreY = 456.0f;
constexpr float kForceDisconnectBelow = 155.0f;

struct ScrollCase {
    const char* name;
    float panelX, panelY, scrollX, scrollY;
    float centreX, centreY;  // where the centre is drawn on the display
};

class ControlScrollTest : public ::testing::TestWithParam<ScrollCase> {};

TEST_P(ControlScrollTest, CentreFollowsThePanelAndItsScroll) {
    const ScrollCase& c = GetParam();
    const DisplayPoint centre =
        ControlCentreOnDisplay(c.panelX, c.panelY, c.scrollX, c.scrollY, 240.0f, kLayoutCentreY);
    EXPECT_FLOAT_EQ(centre.x, c.centreX);
    EXPECT_FLOAT_EQ(centre.y, c.centreY);

    // The button below the circle, where the scrolled panel draws it, is never
    // inside the circle; the drawn centre is.
    const float buttonY = c.panelY - c.scrollY + kLayoutCentreY + kForceDisconnectBelow;
    EXPECT_FALSE(IsControlHovered(false, true, true, true, centre.x, buttonY, centre.x, centre.y));
    EXPECT_TRUE(IsControlHovered(false, true, true, true, centre.x, centre.y, centre.x, centre.y));
}

// On a scaled screen the circle, and with it the hit area, is larger.
TEST(ControlScaleTest, HitAreaFollowsTheScaledRadius) {
    const float scaled = 1.5f * kControlRadius;
    // 184 pixels from the centre along the diagonal: inside 195, outside 130.
    EXPECT_TRUE(IsControlHovered(false, true, true, true, 490, 814, 360, 684, scaled));
    EXPECT_FALSE(IsControlHovered(false, true, true, true, 490, 814, 360, 684));
    EXPECT_TRUE(IsControlHovered(false, true, true, true, 360 + scaled, 684, 360, 684, scaled));
    EXPECT_FALSE(
        IsControlHovered(false, true, true, true, 360 + scaled + 1, 684, 360, 684, scaled));
}

INSTANTIATE_TEST_SUITE_P(Panels, ControlScrollTest,
                         ::testing::Values(ScrollCase{"StartSize", 0, 0, 0, 0, 240, 456},
                                           // A 700-pixel window scrolled to its end: the button
                                           // sits where the unscrolled circle was.
                                           ScrollCase{"ScrolledDown", 0, 0, 0, 260, 240, 196},
                                           ScrollCase{"ScrolledBothWays", 0, 0, 12, 100, 228, 356},
                                           ScrollCase{"PanelMoved", 5, 7, 0, 30, 245, 433}),
                         CaseName<ScrollCase>);

}  // namespace
