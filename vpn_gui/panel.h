// The main panel, rebuilt from the session state every frame.
#pragma once

#include <cstdint>

void DrawMainPanel(uint32_t logoTex);
