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
    float dx, dy;  // mouse offset from the centre
    bool hovered;
};

class ControlHoverTest : public ::testing::TestWithParam<HoverCase> {};

TEST_P(ControlHoverTest, CountsOnlyTheCircleWhenItCanAct) {
    const HoverCase& c = GetParam();
    const float cx = 240.0f, cy = 425.0f;
    EXPECT_EQ(IsControlHovered(c.isConnected, c.ready, c.mouseKnown, cx + c.dx, cy + c.dy, cx, cy),
              c.hovered);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, ControlHoverTest,
    ::testing::Values(HoverCase{"Centre", false, true, true, 0, 0, true},
                      HoverCase{"ExactlyOnTheEdgeRight", false, true, true, 130, 0, true},
                      HoverCase{"ExactlyOnTheEdgeUp", false, true, true, 0, -130, true},
                      HoverCase{"JustOutside", false, true, true, 130.5f, 0, false},
                      // A corner of the 256-pixel carrot picture lies outside the circle.
                      HoverCase{"PictureCorner", false, true, true, -127, -127, false},
                      HoverCase{"DiagonalInside", false, true, true, 91, 91, true},
                      HoverCase{"ConnectedInside", true, false, true, 10, 10, true},
                      HoverCase{"NotReadyInside", false, false, true, 0, 0, false},
                      HoverCase{"MouseOutsideWindow", false, true, false, 0, 0, false}),
    CaseName<HoverCase>);

}  // namespace
