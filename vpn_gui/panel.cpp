#include "panel.h"

#include "connection.h"
#include "login_store.h"
#include "panel_state.h"
#include "session.h"

#include <imgui.h>

#include <algorithm>
#include <string>

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoNavFocus;

constexpr float kMargin = 20.0f;
constexpr float kGap = 10.0f;
constexpr float kMotdHeight = 192.0f;
constexpr float kLogoSize = 96.0f;
constexpr float kCarrotSize = 256.0f;
constexpr float kButtonWidth = 320.0f;
constexpr float kButtonHeight = 30.0f;
constexpr float kLoginFieldWidth = 440.0f;
constexpr float kLocationWidth = 200.0f;
// The log fills the window below its header, but never less than this.
constexpr float kMinLogHeight = 140.0f;
// The line under the control says what the tunnel does; smaller than the
// rest so its longest text fits the start width.
constexpr float kDetailFontSize = 20.0f;
constexpr int kDetailRows = 2;
constexpr ImU32 kWarningColour = IM_COL32(255, 176, 0, 255);
// Capacity handed to the login field, terminator included.
constexpr size_t kLoginFieldCapacity = kLoginIdLength + 1;

// Panel sizes are given at scale 1; the window's content scale multiplies
// them (the fonts follow the style's own font scale).
static float Scaled(float size) {
    return size * ImGui::GetStyle().FontScaleDpi;
}

static ImTextureRef TextureOf(uint32_t texture) {
    return ImTextureRef(static_cast<ImTextureID>(texture));
}

static void CentredText(const std::string& text, float width, float y) {
    const ImVec2 size = ImGui::CalcTextSize(text.c_str());
    ImGui::SetCursorPos(ImVec2(std::max(0.0f, (width - size.x) * 0.5f), y));
    ImGui::TextUnformatted(text.c_str());
}

// The text as at most two rows that fit `width`, broken at a space.
static void SplitIntoRows(const std::string& text, float width, std::string& first,
                          std::string& second) {
    first = text;
    second.clear();
    if (ImGui::CalcTextSize(text.c_str()).x <= width) {
        return;
    }
    for (size_t space = text.rfind(' '); space != std::string::npos && space > 0;
         space = text.rfind(' ', space - 1)) {
        if (ImGui::CalcTextSize(text.c_str(), text.c_str() + space).x <= width) {
            first = text.substr(0, space);
            second = text.substr(space + 1);
            return;
        }
    }
}

// Its rows are kept even when empty, so nothing below moves when it changes.
// Why the last action failed comes first; otherwise, while connected, what
// the tunnel does.
static float DrawTunnelDetail(const TunnelView& tunnel, float width, float y) {
    ImGui::PushFont(nullptr, kDetailFontSize);
    const float row = ImGui::GetTextLineHeightWithSpacing();
    const FailureCause failure = tunnel.failure;
    if (failure != FailureCause::kNone) {
        std::string first, second;
        SplitIntoRows(FailureText(failure), width - 2 * kMargin, first, second);
        ImGui::PushStyleColor(ImGuiCol_Text, kWarningColour);
        CentredText(first, width, y);
        CentredText(second, width, y + row);
        ImGui::PopStyleColor();
        ImGui::PopFont();
        return kDetailRows * row;
    }
    const TunnelHealthView& view = tunnel.health;
    if (view.warning) {
        ImGui::PushStyleColor(ImGuiCol_Text, kWarningColour);
    }
    CentredText(view.text, width, y);
    if (view.warning) {
        ImGui::PopStyleColor();
    }
    CentredText(view.traffic, width, y + row);
    ImGui::PopFont();
    return kDetailRows * row;
}

// The log as last copied from the session: the worker appends meanwhile.
static std::string shownLog;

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

    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always, ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("Thistlecove", nullptr, kPanelFlags);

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
    if (ImGui::InputText("##loginId", loginId, kLoginFieldCapacity)) {
        SaveLoginIdToDisk();
    }
    ImGui::EndDisabled();
    y += ImGui::GetFrameHeight() + gap;

    // Status line.
    const bool ready = IsReadyToConnect(isConnected, loginId);
    const char* status = checking ? "Checking the tunnel..."
                         : busy   ? PendingActionStatus()
                                  : StatusMessage(isConnected, ready);
    const ImVec2 statusSize = ImGui::CalcTextSize(status);
    ImGui::SetCursorPos(ImVec2((W - statusSize.x) * 0.5f, y));
    ImGui::Text("%s", status);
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
    ImGui::SetCursorPos(ImVec2(layoutCentre.x - radius, layoutCentre.y - radius));
    ImGui::InvisibleButton("##control", ImVec2(2 * radius, 2 * radius));
    const bool onTop = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    ImVec2 mouse = io.MousePos;
    const bool hovered = !busy && !checking &&
                         IsControlHovered(isConnected, ready, ImGui::IsMousePosValid(&mouse), onTop,
                                          mouse.x, mouse.y, centre.x, centre.y, radius);
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    drawList->AddCircleFilled(centre, radius,
                              busy || checking ? kCircleGrey : CircleColour(isConnected, ready), 64);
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

    y = layoutCentre.y + radius + gap;
    const float buttonWidth = Scaled(kButtonWidth), buttonHeight = Scaled(kButtonHeight);
    ImGui::SetCursorPos(ImVec2((W - buttonWidth) * 0.5f, y));
    // During a connection it ends the attempt.
    ImGui::BeginDisabled(!CanForceDisconnect());
    if (ImGui::Button("Force Disconnect", ImVec2(buttonWidth, buttonHeight))) {
        QueueForceDisconnect();
    }
    ImGui::EndDisabled();
    y += buttonHeight + gap;
    y += DrawTunnelDetail(tunnel, W, y) + gap;

    // Location.
    ImGui::SetCursorPos(ImVec2(margin, y));
    ImGui::TextUnformatted("Location:");
    y += ImGui::GetFontSize() + Scaled(4);
    ImGui::SetCursorPos(ImVec2(margin, y));
    ImGui::SetNextItemWidth(Scaled(kLocationWidth));
    ImGui::Combo("##location", &selectedLocation, locations, kLocationCount);
    y += ImGui::GetFrameHeight() + gap;

    // Debug log.
    ImGui::SetCursorPos(ImVec2(0, y));
    if (ImGui::CollapsingHeader("Debug Log")) {
        const float logHeight =
            std::max(Scaled(kMinLogHeight), io.DisplaySize.y - ImGui::GetCursorPosY() - gap);
        ImGui::BeginChild("DebugLog", ImVec2(W - margin, logHeight), ImGuiChildFlags_Borders);
        // The flag first: a line added after the copy scrolls the next frame.
        const bool scroll = scrollToBottom.exchange(false);
        if (DebugLogSize() != shownLog.size()) {
            shownLog = CopyDebugLog();
        }
        // Begin and end: a zero byte from a reply must not hide what follows.
        ImGui::TextUnformatted(shownLog.data(), shownLog.data() + shownLog.size());
        if (scroll) {
            ImGui::SetScrollHereY(1.0f);
        }
        ImGui::EndChild();
    }

    ImGui::End();
}
