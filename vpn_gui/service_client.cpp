#include "service_client.h"

#include "build_config.h"
#include "config_reply.h"
#include "platform.h"
#include "session.h"

#include <curl/curl.h>

#include <new>
#include <stdexcept>

static const char MOTD_URL[] = THISTLECOVE_MOTD_URL;
static const char CONFIG_BASE_URL[] = THISTLECOVE_CONFIG_BASE_URL;

constexpr long kMotdTimeoutSeconds = 5;
constexpr long kConfigTimeoutSeconds = 10;

size_t CurlWriteCallback(void* data, size_t size, size_t count, void* target) {
    const size_t bytes = size * count;
    try {
        static_cast<std::string*>(target)->append(static_cast<const char*>(data), bytes);
    } catch (const std::bad_alloc&) {
        return 0;
    } catch (const std::length_error&) {
        return 0;
    }
    return bytes;
}

// The options every transfer shares; callers add their own afterwards.
static void SetTransferOptions(CURL* handle, const std::string& url, std::string* body,
                               long timeoutSeconds) {
    // The bundle beside the program: one planted in the working directory
    // must not decide whom the client trusts.
    const std::string caFile = ProgramDirectory() + "cacert.pem";
    curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CurlWriteCallback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, body);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeoutSeconds);
}

void FetchMOTD() {
    CURL* handle = curl_easy_init();
    if (!handle) {
        motdText = "Error: Could not initialize CURL.";
        AppendDebug("MOTD: curl_easy_init failed.");
        return;
    }
    std::string body;
    SetTransferOptions(handle, MOTD_URL, &body, kMotdTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    const CURLcode result = curl_easy_perform(handle);
    curl_easy_cleanup(handle);

    if (result != CURLE_OK) {
        motdText = "Error fetching MOTD.";
        AppendDebug(std::string("MOTD fetch failed: ") + curl_easy_strerror(result));
        return;
    }
    motdText = body;
    AppendDebug("MOTD fetched successfully.");
}

// The request URL for a location and login ID, each escaped by libcurl;
// empty when escaping fails (libcurl only fails when out of memory).
static std::string BuildConfigUrl(CURL* handle, const char* location, const std::string& code) {
    char* escapedLocation = curl_easy_escape(handle, location, 0);
    char* escapedCode = curl_easy_escape(handle, code.c_str(), 0);
    std::string url;
    if (escapedLocation && escapedCode) {
        url = std::string(CONFIG_BASE_URL) + "country=" + escapedLocation + "&code=" + escapedCode;
    }
    curl_free(escapedLocation);
    curl_free(escapedCode);
    return url;
}

bool FetchVPNConfig(const std::string& code, std::string& serverPublicKey, std::string& privateKey,
                    std::string& clientIp, std::string& serverIp) {
    // The login ID is the account's only credential: never log it whole.
    AppendDebug("Requesting config for code: " + MaskLoginId(code));

    CURL* handle = curl_easy_init();
    if (!handle) {
        AppendDebug("CURL init failed.");
        return false;
    }
    const std::string url = BuildConfigUrl(handle, locations[selectedLocation], code);
    if (url.empty()) {
        curl_easy_cleanup(handle);
        AppendDebug("CURL error: " + std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
        return false;
    }
    std::string body;
    SetTransferOptions(handle, url, &body, kConfigTimeoutSeconds);
    const CURLcode result = curl_easy_perform(handle);
    curl_easy_cleanup(handle);

    if (result != CURLE_OK) {
        AppendDebug(std::string("CURL error: ") + curl_easy_strerror(result));
        return false;
    }
    AppendDebug("Raw response:\n" + ConcealPrivateKey(body));
    if (!ReplyReportsSuccess(body)) {
        AppendDebug("Server reported failure.");
        return false;
    }
    serverPublicKey = ExtractField(body, "serverPublicKey");
    privateKey = ExtractField(body, "privateKey");
    clientIp = ExtractField(body, "clientIp");
    serverIp = ExtractField(body, "serverIp");

    // A control character would let the reply write its own lines into the
    // configuration file that the tunnel service runs.
    const bool unsafe = HasControlCharacter(serverPublicKey) || HasControlCharacter(privateKey) ||
                        HasControlCharacter(clientIp) || HasControlCharacter(serverIp);
    if (serverPublicKey.empty() || privateKey.empty() || clientIp.empty() || unsafe) {
        AppendDebug("Failed to extract keys from response.");
        return false;
    }
    AppendDebug("Keys parsed:");
    AppendDebug("Server Public Key: " + serverPublicKey);
    AppendDebug(std::string("Private Key: ") + PRIVATE_KEY_MASK);
    AppendDebug("Server IP: " + serverIp);
    AppendDebug("Client IP: " + clientIp);
    return true;
}
