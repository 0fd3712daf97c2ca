// The benchmark floor: the client's window (480x960, 28-pixel default font,
// dark style) with Dear ImGui, GLFW and OpenGL 3, drawing one empty panel
// at once and again after each event.
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdio>

namespace {

// "bench-frame N T" for the first frame and every 50th, as the client's
// probe prints it (T: steady clock in nanoseconds), for bench/bench.py.
void MarkFrameDrawn() {
    static long long frames = 0;
    ++frames;
    if (frames == 1 || frames % 50 == 0) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        std::fprintf(stderr, "bench-frame %lld %lld\n", frames,
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        std::fflush(stderr);
    }
}

}  // namespace

int main() {
    if (!glfwInit()) {
        return 1;
    }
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
    io.IniFilename = nullptr;
    ImFontConfig fontConfig;
    fontConfig.SizePixels = 28.0f;
    io.Fonts->AddFontDefault(&fontConfig);
    ImGui::StyleColorsDark();
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");

    // Like the client, it draws when something happens and waits otherwise.
    bool first = true;
    while (!glfwWindowShouldClose(window)) {
        if (first) {
            glfwPollEvents();
            first = false;
        } else {
            glfwWaitEvents();
        }
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("floor", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::End();
        ImGui::Render();
        int width = 0, height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        MarkFrameDrawn();
    }

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
