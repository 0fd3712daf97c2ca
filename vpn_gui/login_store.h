// The login ID remembered between runs, in a one-line file in the profile directory.
#pragma once

#include <string>

std::string GetLoginIdPath();
void LoadSavedLoginId();
void SaveLoginIdToDisk();

// The login ID a saved first line stands for: a trailing carriage return is
// dropped and the text is cut to at most 16 bytes on a character boundary.
std::string LoginIdFromSavedLine(std::string line);
