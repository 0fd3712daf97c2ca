// What the service client's transfers share; only its own files include it.
#pragma once

#include "service_client.h"

#include <curl/curl.h>

#include <string>

// The service URL built in, with test builds' stand-in port applied.
std::string ServiceUrl(const char* builtIn);

// The options every transfer shares; callers add their own afterwards. The
// first option libcurl refuses is returned: a transfer without all of them
// must not run.
CURLcode SetTransferOptions(CURL* handle, const std::string& url, ReplyBuffer* reply,
                            long timeoutSeconds);
