#include "panel_sections.h"

#include "connection.h"
#include "session.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <string>

constexpr float kLocationWidth = 200.0f;
// The log fills the window below its header, but never less than this.
constexpr float kMinLogHeight = 140.0f;
// The line under the control says what the tunnel does; smaller than the
// rest so its longest text fits the start width.
constexpr float kDetailFontSize = 20.0f;
constexpr int kDetailRows = 2;
constexpr ImU32 kWarningColour = IM_COL32(255, 176, 0, 255);

float Scaled(float size) {
    return size * ImGui::GetStyle().FontScaleDpi;
}

ProbeRect ItemRect() {
    const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
    return {min.x, min.y, size.x, size.y};
}

bool IsKeyActivated() {
    return ImGui::GetCurrentContext()->NavActivatePressedId == ImGui::GetItemID();
}

bool IsFocusShown() {
    return ImGui::IsItemFocused() && ImGui::GetCurrentContext()->NavCursorVisible;
}

void NoteFocus(FrameShows* shows, const char* name) {
    if (shows && ImGui::IsItemFocused()) {
        shows->focus = name;
        shows->focusShown = ImGui::GetCurrentContext()->NavCursorVisible;
    }
}

// A rectangle of the panel's layout where it is drawn on the window.
static ProbeRect PanelRect(float x, float y, float w, float h) {
    const ImVec2 pos = ImGui::GetWindowPos();
    return {pos.x - ImGui::GetScrollX() + x, pos.y - ImGui::GetScrollY() + y, w, h};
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
float DrawTunnelDetail(const TunnelView& tunnel, float width, float y, FrameShows* shows) {
    ImGui::PushFont(nullptr, kDetailFontSize);
    const float row = ImGui::GetTextLineHeightWithSpacing();
    if (shows) {
        shows->detailRect = PanelRect(0, y, width, kDetailRows * row);
    }
    const FailureCause failure = tunnel.failure;
    if (failure != FailureCause::kNone) {
        std::string first, second;
        SplitIntoRows(FailureText(failure), width - 2 * kMargin, first, second);
        ImGui::PushStyleColor(ImGuiCol_Text, kWarningColour);
        CentredText(first, width, y);
        CentredText(second, width, y + row);
        ImGui::PopStyleColor();
        ImGui::PopFont();
        if (shows) {
            shows->detail[0] = first;
            shows->detail[1] = second;
            shows->detailWarning[0] = shows->detailWarning[1] = true;
        }
        return kDetailRows * row;
    }
    const TunnelHealthView& view = tunnel.health;
    if (shows) {
        shows->detail[0] = view.text;
        shows->detail[1] = view.traffic;
        shows->detailWarning[0] = view.warning;
    }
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

// The location list: Dear ImGui's combo, item by item, so that the probe
// can tell where each entry of the open list is.
void DrawLocation(FrameShows* shows) {
    if (shows) {
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        shows->location = {true, {pos.x, pos.y, Scaled(kLocationWidth), ImGui::GetFrameHeight()}};
        shows->locationText = locations[selectedLocation];
    }
    ImGui::SetNextItemWidth(Scaled(kLocationWidth));
    const bool open = ImGui::BeginCombo("##location", locations[selectedLocation]);
    NoteFocus(shows, "location");
    if (!open) {
        return;
    }
    for (int i = 0; i < kLocationCount; ++i) {
        ImGui::PushID(i);
        const bool selected = i == selectedLocation;
        if (ImGui::Selectable(locations[i], selected)) {
            selectedLocation = i;
        }
        if (selected) {
            ImGui::SetItemDefaultFocus();
        }
        if (shows) {
            shows->locationList.push_back(ItemRect());
        }
        ImGui::PopID();
    }
    ImGui::EndCombo();
}

// Which lines of the log its view shows whole, cut to what of the view the
// window shows.
static void NoteShownLog(FrameShows& shows, const std::string& log) {
    const ImGuiWindow& view = *ImGui::GetCurrentWindow();
    shows.logView = {view.Pos.x, view.Pos.y, view.Size.x, view.Size.y};
    const float top = ImGui::GetItemRectMin().y, line = ImGui::GetTextLineHeight();
    const float from = std::max(view.InnerClipRect.Min.y, 0.0f);
    const float to = std::min(view.InnerClipRect.Max.y, ImGui::GetIO().DisplaySize.y);
    const int lines = static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    const int first = std::max(0, static_cast<int>(std::ceil((from - top) / line)));
    const int last = std::min(lines, static_cast<int>(std::floor((to - top) / line))) - 1;
    if (first <= last) {
        shows.logFirstShown = first;
        shows.logLastShown = last;
    }
}

// The log as shown and copied: a zero byte from a reply becomes U+FFFD, so
// that neither the text field nor the clipboard ends the text there.
static std::string& ShownLog() {
    static std::string shown;
    static size_t taken = 0;
    // A copy, taken when the log has grown: the worker appends meanwhile.
    if (DebugLogSize() != taken) {
        const std::string log = CopyDebugLog();
        taken = log.size();
        shown.clear();
        for (const char c : log) {
            if (c == '\0') {
                shown += "\xEF\xBF\xBD";
            } else {
                shown += c;
            }
        }
    }
    return shown;
}

// "Copy log" at the right end of the header's row, which it overlaps.
static void DrawCopyButton(float width, const std::string& log, FrameShows* shows) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float buttonWidth = ImGui::CalcTextSize("Copy log").x + 2 * style.FramePadding.x;
    ImGui::SameLine(width - buttonWidth - style.FramePadding.x);
    if (ImGui::SmallButton("Copy log")) {
        glfwSetClipboardString(nullptr, log.c_str());
    }
    NoteFocus(shows, "copy");
    if (shows) {
        shows->copy = ItemRect();
    }
}

// The log's text, read-only but selectable (Ctrl+A, Ctrl+C), drawn as
// plain text was: no frame, no padding, as tall and wide as the text so
// that the view around it scrolls as before.
static void DrawLogText(std::string& log) {
    const ImVec2 textSize = ImGui::CalcTextSize(log.data(), log.data() + log.size());
    const ImVec2 size(std::max(ImGui::GetContentRegionAvail().x, textSize.x + 2), textSize.y + 2);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    ImGui::InputTextMultiline("##log", log.data(), log.size() + 1, size,
                              ImGuiInputTextFlags_ReadOnly);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}

void DrawDebugLog(float width, float gap, FrameShows* shows) {
    // The header leaves room for "Copy log" on its row.
    const bool open = ImGui::CollapsingHeader("Debug Log", ImGuiTreeNodeFlags_AllowOverlap);
    NoteFocus(shows, "log");
    if (shows) {
        shows->logHeader = ItemRect();
        shows->logOpen = open;
    }
    // The flag first: a line added after the copy scrolls the next frame.
    const bool scroll = open && scrollToBottom.exchange(false);
    std::string& log = ShownLog();
    DrawCopyButton(width, log, shows);
    if (!open) {
        return;
    }
    const float logHeight = std::max(Scaled(kMinLogHeight),
                                     ImGui::GetIO().DisplaySize.y - ImGui::GetCursorPosY() - gap);
    ImGui::BeginChild("DebugLog", ImVec2(width, logHeight), ImGuiChildFlags_Borders);
    DrawLogText(log);
    NoteFocus(shows, "logText");
    if (shows) {
        shows->logText = ItemRect();
        NoteShownLog(*shows, log);
    }
    if (scroll) {
        ImGui::SetScrollHereY(1.0f);
    }
    ImGui::EndChild();
}
