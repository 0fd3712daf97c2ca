// Thistlecove VPN Client: start-up, frame loop and shut-down.
#include "connection.h"
#include "login_store.h"
#include "panel.h"
#include "platform.h"
#include "service_client.h"
#include "session.h"
#include "vpn_control.h"

#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <GLFW/glfw3.h>
#include <stb_image.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#ifdef THISTLECOVE_FRAME_MARK
#include "frame_mark.h"
#endif

// Decodes a PNG into an RGBA texture; 0 (drawn as a black square) on failure.
// The picture is read from the program's own folder, whatever the working
// directory.
static GLuint LoadPictureTexture(const char* path) {
    int width = 0, height = 0, channels = 0;
    const std::string file = ProgramDirectory() + path;
    unsigned char* pixels = stbi_load(file.c_str(), &width, &height, &channels, 4);
    if (!pixels) {
        AppendDebug(std::string("Could not load ") + path);
        return 0;
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    stbi_image_free(pixels);
    return texture;
}

// What a frame draws into; set once the window exists.
static GLFWwindow* frameWindow = nullptr;
static GLuint frameLogoTex = 0;

static void DrawFrame() {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();

    DrawMainPanel(frameLogoTex);

    ImGui::Render();
    int width = 0, height = 0;
    glfwGetFramebufferSize(frameWindow, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(frameWindow);
    NoteFrameDrawn();
#ifdef THISTLECOVE_FRAME_MARK
    MarkFrameDrawn();
#endif
}

// So the system never sees the window as hung while an action waits.
static void PollEventsAndDrawFrame() {
    glfwPollEvents();
    DrawFrame();
}

// Why the window could not be made, for whoever started the client from a
// terminal; the debug log has no window to show it in then.
static void ReportGlfwError(int code, const char* description) {
    std::fprintf(stderr, "GLFW error %d: %s\n", code, description);
}

int main(int, char**) {
    HardenProcess();
    glfwSetErrorCallback(ReportGlfwError);
    if (!glfwInit()) {
        return 1;
    }
    LoadSavedLoginId();
    // A tunnel left up by an earlier run: the first frame shows it connected.
    connected = IsTunnelServiceRunning();
    // Blocks for up to its time-out before any window exists.
    FetchMOTD();

    GLFWwindow* window = glfwCreateWindow(480, 960, "Thistlecove VPN Client", nullptr, nullptr);
    if (!window) {
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Nothing to remember between runs, and no file for an elevated process
    // to write into the working directory.
    io.IniFilename = nullptr;
    ImFontConfig fontConfig;
    fontConfig.SizePixels = 28.0f;
    io.Fonts->AddFontDefault(&fontConfig);
    ImGui::StyleColorsDark();
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");

    frameWindow = window;
    frameLogoTex = LoadPictureTexture("logo.png");
    carrotTex = LoadPictureTexture("carrot.png");

    // Long waits inside an action keep drawing through this.
    SetKeepWindowAliveHook(PollEventsAndDrawFrame);
    while (!glfwWindowShouldClose(window)) {
        glfwPollEvents();
        // An action pressed earlier runs here, between frames; closing the
        // window meanwhile ends the loop once it has finished.
        RunPendingAction();
        // Only what the user can see is kept up to date; showing the window
        // again asks at once, since a second has passed by then.
        if (glfwGetWindowAttrib(window, GLFW_VISIBLE) &&
            !glfwGetWindowAttrib(window, GLFW_ICONIFIED)) {
            WatchTunnel(std::chrono::steady_clock::now(), static_cast<int64_t>(std::time(nullptr)));
        }
        DrawFrame();
    }
    SetKeepWindowAliveHook(nullptr);

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
