#include "service_client.h"

#include "transfer.h"

#include "build_config.h"
#include "config_reply.h"
#include "platform.h"
#include "debug_log.h"
#include "step_stop.h"
#include "test_settings.h"

#include <curl/curl.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

static const char CONFIG_BASE_URL[] = THISTLECOVE_CONFIG_BASE_URL;

// The built-in URL; a test build's stand-in may have another port.
std::string ServiceUrl(const char* builtIn) {
    return TestServiceUrl(builtIn);
}

constexpr long kConfigTimeoutSeconds = 10;

size_t CurlWriteCallback(void* data, size_t size, size_t count, void* target) {
    ReplyBuffer& reply = *static_cast<ReplyBuffer*>(target);
    const size_t room = reply.data.size() < reply.limit ? reply.limit - reply.data.size() : 0;
    // Checked by division: size * count may not fit in size_t.
    if (size != 0 && count > room / size) {
        return 0;
    }
    const size_t bytes = size * count;
    try {
        reply.data.append(static_cast<const char*>(data), bytes);
    } catch (const std::bad_alloc&) {
        return 0;
    } catch (const std::length_error&) {
        return 0;
    }
    return bytes;
}

CURLcode SetTransferOptions(CURL* handle, const std::string& url, ReplyBuffer* reply,
                            long timeoutSeconds) {
    // The bundle beside the program: one planted in the working directory
    // must not decide whom the client trusts.
    const std::string caFile = ProgramDirectory() + "cacert.pem";
    CURLcode result = curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
    if (result == CURLE_OK) {
        result = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    }
    if (result == CURLE_OK) {
        // Schannel: a network that blocks revocation servers must not break
        // the client; a certificate known to be revoked still fails.
        result = curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS,
                                  static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    }
    if (result == CURLE_OK) {
        result = curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    }
    if (result == CURLE_OK) {
        result = curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CurlWriteCallback);
    }
    if (result == CURLE_OK) {
        result = curl_easy_setopt(handle, CURLOPT_WRITEDATA, reply);
    }
    if (result == CURLE_OK) {
        result = curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeoutSeconds);
    }
    return result;
}

// libcurl asks this while the transfer runs: non-zero ends it, once the
// step it belongs to is stopped ("Force Disconnect", or the window closing).
static int EndTransferWhenStopped(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return StepStopRequested() ? 1 : 0;
}

// Runs the transfer on the calling thread (the tunnel's worker), until it
// ends, times out or its step is stopped.
static CURLcode PerformUnlessStopped(CURL* handle) {
    CURLcode result = curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, EndTransferWhenStopped);
    if (result == CURLE_OK) {
        result = curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }
    return result == CURLE_OK ? curl_easy_perform(handle) : result;
}

void InitTransfers() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

FailureCause TransferFailureCause(int code) {
    switch (static_cast<CURLcode>(code)) {
        case CURLE_OK:
            return FailureCause::kNone;
        case CURLE_OPERATION_TIMEDOUT:
            return FailureCause::kServiceTimedOut;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return FailureCause::kServiceNotTrusted;
        // The write callback refuses a reply past the limit.
        case CURLE_WRITE_ERROR:
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_BAD_CONTENT_ENCODING:
            return FailureCause::kUnusableReply;
        case CURLE_OUT_OF_MEMORY:
        case CURLE_FAILED_INIT:
            return FailureCause::kConnectionFailed;
        default:
            return FailureCause::kServiceUnreachable;
    }
}

// The request URL for a location and login ID, each escaped by libcurl;
// empty when escaping fails (libcurl only fails when out of memory).
static std::string BuildConfigUrl(CURL* handle, const std::string& location,
                                  const std::string& id) {
    char* escapedLocation = curl_easy_escape(handle, location.c_str(), 0);
    char* escapedCode = curl_easy_escape(handle, id.c_str(), 0);
    std::string url;
    if (escapedLocation && escapedCode) {
        url = ServiceUrl(CONFIG_BASE_URL) + "country=" + escapedLocation + "&code=" + escapedCode;
    }
    curl_free(escapedLocation);
    curl_free(escapedCode);
    return url;
}

Outcome FetchVPNConfig(const std::string& id, const std::string& location, TunnelConfig& config) {
    // The login ID is the account's only credential: never log it whole.
    AppendDebug("Requesting config for code: " + MaskLoginId(id));

    CURL* handle = curl_easy_init();
    if (!handle) {
        AppendDebug("CURL init failed.");
        return Outcome::Failure(FailureCause::kConnectionFailed);
    }
    const std::string url = BuildConfigUrl(handle, location, id);
    if (url.empty()) {
        curl_easy_cleanup(handle);
        AppendDebug("CURL error: " + std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
        return Outcome::Failure(FailureCause::kConnectionFailed);
    }
    ReplyBuffer reply;
    CURLcode result = SetTransferOptions(handle, url, &reply, kConfigTimeoutSeconds);
    if (result == CURLE_OK) {
        result = PerformUnlessStopped(handle);
    }
    curl_easy_cleanup(handle);

    if (result != CURLE_OK) {
        AppendDebug(std::string("CURL error: ") + curl_easy_strerror(result));
        return Outcome::Failure(TransferFailureCause(result));
    }
    const std::string& body = reply.data;
    AppendDebug("Raw response:\n" + ConcealPrivateKey(body));
    if (!ReplyReportsSuccess(body)) {
        AppendDebug("Server reported failure.");
        if (ReplyReportsRefusal(body)) {
            // The log's line above does not say what the service refused.
            AppendDebug(FailureText(FailureCause::kLoginRefused));
            return Outcome::Failure(FailureCause::kLoginRefused);
        }
        return Outcome::Failure(FailureCause::kUnusableReply);
    }
    const ReplyTunnel parsed = ParseTunnelReply(body, LocalNetworks());
    if (!parsed.ok) {
        AppendDebug(parsed.reason);
        return Outcome::Failure(FailureCause::kUnusableReply);
    }
    for (const std::string& line : parsed.described) {
        AppendDebug(line);
    }
    config = parsed.config;
    return Outcome::Success();
}
