/*
 * Gives the shared session variables their storage and their start-up values.
 */
#include "session.h"

char loginId[64] = {};
bool connected = false;
int32_t selectedLocation = 0;
const char* const locations[kLocationCount] = {"Holland", "UK", "Sweden"};
std::string motdText = "Loading message of the day...";
uint32_t carrotTex = 0;
