// Thistlecove VPN Client: start-up, frame loop and shut-down.
#include "connection.h"
#include "frame_loop.h"
#include "login_store.h"
#include "platform.h"
#include "service_client.h"
#include "session.h"
#include "tray_icon.h"
#include "tunnel_backend.h"
#include "window_events.h"
#include "window_scale.h"

#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <GLFW/glfw3.h>
#include <stb_image.h>

#include <cstdio>

// Decodes a PNG from the program's own folder, whatever the working
// directory; empty (and logged) on failure.
static TrayArt LoadPicture(const char* path) {
    TrayArt picture;
    int channels = 0;
    const std::string file = ProgramDirectory() + path;
    unsigned char* pixels = stbi_load(file.c_str(), &picture.width, &picture.height, &channels, 4);
    if (!pixels) {
        AppendDebug(std::string("Could not load ") + path);
        return {};
    }
    picture.rgba.assign(pixels, pixels + static_cast<size_t>(picture.width) * picture.height * 4);
    stbi_image_free(pixels);
    return picture;
}

// An RGBA texture of `picture`; 0 (drawn as a black square) when it is empty.
static GLuint PictureTexture(const TrayArt& picture) {
    if (picture.rgba.empty()) {
        return 0;
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, picture.width, picture.height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, picture.rgba.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    return texture;
}

// Why the window could not be made, for whoever started the client from a
// terminal; the debug log has no window to show it in then.
static void ReportGlfwError(int code, const char* description) {
    std::fprintf(stderr, "GLFW error %d: %s\n", code, description);
}

// The one place that knows which tunnel backend runs: Windows' elevated
// window drives the service manager itself; the Linux window, running as
// the user, asks the root tunnel service on the system bus.
static const TunnelBackend& PlatformTunnelBackend() {
#ifdef _WIN32
    return WindowsTunnelBackend();
#else
    return BusTunnelBackend();
#endif
}

int main(int, char**) {
    HardenProcess();
    // One window: a later start shows the first one's and goes, before it
    // asks anything of the tunnel.
    std::string instanceReason;
    const InstanceClaim claim = ClaimOnlyInstance(instanceReason);
    if (claim == InstanceClaim::kOtherShown) {
        std::fputs(
            "Thistlecove VPN Client is already running: its window was brought to the front.\n",
            stderr);
        return 0;
    }
    if (claim == InstanceClaim::kOtherUnanswered) {
        std::fprintf(stderr, "Thistlecove VPN Client is already running but did not answer: %s\n",
                     instanceReason.c_str());
        return 1;
    }
    if (!instanceReason.empty()) {
        AppendDebug("Another start of the client cannot find this one: " + instanceReason);
    }
    glfwSetErrorCallback(ReportGlfwError);
    if (!glfwInit()) {
        return 1;
    }
    // Before the tunnel's worker starts: libcurl's set-up is not thread-safe.
    InitTransfers();
    LoadSavedLoginId();
    // A tunnel left up by an earlier run: where asking is instant, the first
    // frame already shows it connected.
    SetTunnelBackend(PlatformTunnelBackend());
    CheckTunnelAtStart();
    GLFWwindow* window = CreateScaledWindow("Thistlecove VPN Client");
    if (!window) {
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    WatchWindowEvents(window);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Nothing to remember between runs, and no file for an elevated process
    // to write into the working directory.
    io.IniFilename = nullptr;
    // Tab and Shift+Tab move through the controls, Space and Enter act.
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // Enter in the login field before the ID is complete leaves the field
    // being edited, so the next character typed goes in (panel.cpp keeps
    // the text cursor where it was).
    io.ConfigInputTextEnterKeepActive = true;
    ImFontConfig fontConfig;
    fontConfig.SizePixels = 28.0f;
    io.Fonts->AddFontDefault(&fontConfig);
    ApplyInterfaceScale(WindowContentScale(window));
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");

    // The logo is also the tray icon's artwork.
    const TrayArt logo = LoadPicture("logo.png");
    const GLuint logoTex = PictureTexture(logo);
    carrotTex = PictureTexture(LoadPicture("carrot.png"));

    RunFrameLoop(window, logoTex, logo);

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
