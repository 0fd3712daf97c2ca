// The tunnel's one name and file, known to the window and the tunnel service.
#include "tunnel_backend.h"

#include "build_config.h"
#include "test_settings.h"

const std::string TUNNEL_NAME = "Thistlecove";
const std::string CONFIG_DIR = TestConfigDir(THISTLECOVE_CONFIG_DIR);
const std::string CONFIG_PATH = CONFIG_DIR + TUNNEL_NAME + ".conf";
