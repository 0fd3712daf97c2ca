#include "panel.h"

#include "connection.h"
#include "frame_probe.h"
#include "login_store.h"
#include "panel_sections.h"
#include "panel_state.h"
#include "session.h"

#include <imgui.h>

#include <algorithm>
#include <string>

// The panel is the background of the whole window, so it must not move, resize or rise above other
// windows.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoNavFocus;

constexpr float kGap = 10.0f;
constexpr float kMotdHeight = 192.0f;
constexpr float kLogoSize = 96.0f;
constexpr float kCarrotSize = 256.0f;
constexpr float kButtonWidth = 320.0f;
constexpr float kButtonHeight = 30.0f;
constexpr float kLoginFieldWidth = 440.0f;
constexpr float kFocusRingWidth = 3.0f;
// Capacity handed to the login field, terminator included.
constexpr size_t kLoginFieldCapacity = kLoginIdLength + 1;

static const char* ColourName(uint32_t colour) {
    // Every colour but the green and red constants is reported as grey.
    return colour == kCircleGreen ? "green" : colour == kCircleRed ? "red" : "grey";
}

static ImTextureRef TextureOf(uint32_t texture) {
    return ImTextureRef(static_cast<ImTextureID>(texture));
}

// Where the login field's text cursor and selection were, frame by frame:
// Enter keeps the field being edited (ConfigInputTextEnterKeepActive) but
// selects its whole text, which the next character would replace; the
// cursor is put back instead.
struct FieldCursor {
    bool known = false;
    int cursor = 0, selectionStart = 0, selectionEnd = 0;
};
static FieldCursor loginCursor;

static int KeepCursorOnEnter(ImGuiInputTextCallbackData* data) {
    FieldCursor& kept = *static_cast<FieldCursor*>(data->UserData);
    const bool enter = ImGui::IsKeyPressed(ImGuiKey_Enter, false) ||
                       ImGui::IsKeyPressed(ImGuiKey_KeypadEnter, false);
    if (enter && kept.known) {
        data->CursorPos = kept.cursor;
        data->SelectionStart = kept.selectionStart;
        data->SelectionEnd = kept.selectionEnd;
    } else {
        kept = {true, data->CursorPos, data->SelectionStart, data->SelectionEnd};
    }
    return 0;
}

void DrawMainPanel(uint32_t logoTex) {
    const ImGuiIO& io = ImGui::GetIO();
    const TunnelView& tunnel = CurrentTunnelView();
    const bool isConnected = tunnel.connected;
    const bool busy = IsActionPending();
    // Until the tunnel's state is known the control cannot act.
    const bool checking = !tunnel.known;
    const float W = io.DisplaySize.x;
    const float margin = Scaled(kMargin), gap = Scaled(kGap), radius = Scaled(kControlRadius);
    const float motdHeight = Scaled(kMotdHeight), logoSize = Scaled(kLogoSize);
    const float carrotSize = Scaled(kCarrotSize);
    FrameShows* const shows = ProbeFrameShows();

    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always, ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("Thistlecove", nullptr, kPanelFlags);
    if (shows) {
        shows->width = io.DisplaySize.x;
        shows->height = io.DisplaySize.y;
        shows->scroll = ImGui::GetScrollY();
        shows->motd = motdText;
    }

    // Message of the day, with the logo to its right.
    float y = gap;
    ImGui::SetCursorPos(ImVec2(margin, y));
    ImGui::BeginGroup();
    ImGui::BeginChild("MOTD", ImVec2(0.75f * W - margin, motdHeight), ImGuiChildFlags_Borders);
    ImGui::TextWrapped("%s", motdText.c_str());
    ImGui::EndChild();
    ImGui::EndGroup();

    ImGui::SameLine();
    ImGui::SetCursorPosY(y + Scaled(32));
    ImGui::BeginGroup();
    ImGui::SetCursorPosX(0.75f * W + gap);
    ImGui::Image(TextureOf(logoTex), ImVec2(logoSize, logoSize), ImVec2(0, 0), ImVec2(1, 1));
    ImGui::EndGroup();

    // Login ID.
    y += std::max(motdHeight, logoSize) + gap;
    ImGui::SetCursorPos(ImVec2(margin, y));
    ImGui::TextUnformatted("Login ID:");
    y += ImGui::GetFontSize() + Scaled(4);
    ImGui::SetCursorPos(ImVec2(margin, y));
    ImGui::SetNextItemWidth(Scaled(kLoginFieldWidth));
    ImGui::BeginDisabled(isConnected || busy);
    const bool entered =
        ImGui::InputText("##loginId", loginId, kLoginFieldCapacity,
                         ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackAlways,
                         KeepCursorOnEnter, &loginCursor);
    if (ImGui::IsItemEdited()) {
        SaveLoginIdToDisk();
    }
    ImGui::EndDisabled();
    NoteFocus(shows, "login");
    if (shows) {
        shows->login = {!(isConnected || busy), ItemRect()};
        shows->loginText = loginId;
    }
    y += ImGui::GetFrameHeight() + gap;

    // Status line.
    const bool ready = IsReadyToConnect(isConnected, loginId);
    // Enter in the field does what a click on the red control does, and
    // nothing before the ID is complete.
    if (entered && ready) {
        QueueControlClick();
    }
    const char* status = checking ? "Checking the tunnel..."
                         : busy   ? PendingActionStatus()
                                  : StatusMessage(isConnected, ready);
    const ImVec2 statusSize = ImGui::CalcTextSize(status);
    ImGui::SetCursorPos(ImVec2((W - statusSize.x) * 0.5f, y));
    ImGui::Text("%s", status);
    if (shows) {
        shows->status = status;
        shows->statusRect = ItemRect();
    }
    y += statusSize.y + gap;

    // The round control: circle, hover tint, carrot picture on top. It is an
    // item of the panel, so it scrolls with it, and the library tells whether
    // another item or window is on top of it under the mouse.
    const ImVec2 layoutCentre(0.5f * W, y + radius);
    const ImVec2 windowPos = ImGui::GetWindowPos();
    const DisplayPoint drawn =
        ControlCentreOnDisplay(windowPos.x, windowPos.y, ImGui::GetScrollX(), ImGui::GetScrollY(),
                               layoutCentre.x, layoutCentre.y);
    const ImVec2 centre(drawn.x, drawn.y);
    // A focusable item for the keyboard (Space or Enter acts); the mouse
    // acts inside the circle only, below. The library's focus rectangle is
    // hidden: a ring round the circle shows the focus instead.
    ImGui::SetCursorPos(ImVec2(layoutCentre.x - radius, layoutCentre.y - radius));
    ImGui::PushStyleColor(ImGuiCol_NavCursor, IM_COL32(0, 0, 0, 0));
    const bool activated = ImGui::InvisibleButton("##control", ImVec2(2 * radius, 2 * radius),
                                                  ImGuiButtonFlags_EnableNav);
    ImGui::PopStyleColor();
    const bool keyed = activated && IsKeyActivated();
    const bool ringShown = IsFocusShown();
    NoteFocus(shows, "control");
    const bool onTop = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem |
                                            ImGuiHoveredFlags_NoNavOverride);
    ImVec2 mouse = io.MousePos;
    const bool hovered = !busy && !checking &&
                         IsControlHovered(isConnected, ready, ImGui::IsMousePosValid(&mouse), onTop,
                                          mouse.x, mouse.y, centre.x, centre.y, radius);
    const uint32_t colour = busy || checking ? kCircleGrey : CircleColour(isConnected, ready);
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    drawList->AddCircleFilled(centre, radius, colour, 64);
    if (ringShown) {
        const float ring = Scaled(kFocusRingWidth);
        drawList->AddCircle(centre, radius + ring, ImGui::GetColorU32(ImGuiCol_NavCursor), 64,
                            ring);
    }
    if (shows) {
        shows->controlEnabled = !busy && !checking && (ready || isConnected);
        shows->centreX = centre.x;
        shows->centreY = centre.y;
        shows->radius = radius;
        shows->colour = ColourName(colour);
        shows->hover = hovered;
    }
    if (hovered) {
        drawList->AddCircleFilled(centre, radius, kCircleHoverTint, 64);
    }
    ImGui::SetCursorPos(ImVec2(layoutCentre.x - carrotSize / 2, layoutCentre.y - carrotSize / 2));
    ImGui::Image(TextureOf(carrotTex), ImVec2(carrotSize, carrotSize), ImVec2(0, 0), ImVec2(1, 1));
    if (hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left, false)) {
            QueueControlClick();
        }
    }
    if (keyed) {
        QueueControlClick();
    }

    y = layoutCentre.y + radius + gap;
    const float buttonWidth = Scaled(kButtonWidth), buttonHeight = Scaled(kButtonHeight);
    ImGui::SetCursorPos(ImVec2((W - buttonWidth) * 0.5f, y));
    // During a connection it ends the attempt.
    const bool forceEnabled = CanForceDisconnect();
    ImGui::BeginDisabled(!forceEnabled);
    if (ImGui::Button("Force Disconnect", ImVec2(buttonWidth, buttonHeight))) {
        QueueForceDisconnect();
    }
    ImGui::EndDisabled();
    NoteFocus(shows, "force");
    if (shows) {
        shows->force = {forceEnabled, ItemRect()};
    }
    y += buttonHeight + gap;
    y += DrawTunnelDetail(tunnel, W, y, shows) + gap;

    // Location.
    ImGui::SetCursorPos(ImVec2(margin, y));
    ImGui::TextUnformatted("Location:");
    y += ImGui::GetFontSize() + Scaled(4);
    ImGui::SetCursorPos(ImVec2(margin, y));
    DrawLocation(shows);
    y += ImGui::GetFrameHeight() + gap;

    // Debug log.
    ImGui::SetCursorPos(ImVec2(0, y));
    DrawDebugLog(W - margin, gap, shows);

    ImGui::End();
}
