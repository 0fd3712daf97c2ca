// The message of the day: fetched once, in the frame loop, after the window
// is up.
#include "build_config.h"
#include "service_client.h"
#include "session.h"
#include "transfer.h"

#include <curl/curl.h>

#include <string>
#include <utility>

static const char MOTD_URL[] = THISTLECOVE_MOTD_URL;
constexpr long kMotdTimeoutSeconds = 5;
constexpr long kMotdMaxRedirects = 5;

// Redirects of the message of the day: a few, and never away from https.
static CURLcode SetMotdRedirects(CURL* handle) {
    // Each option is set only if the one before was accepted. A refused limit thus reaches
    // StartMOTD as an error and ends the fetch, instead of letting it run without that limit.
    CURLcode result = curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    if (result == CURLE_OK) {
        result = curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    if (result == CURLE_OK) {
        result = curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMotdMaxRedirects);
    }
    return result;
}

// The message-of-the-day transfer under way: one easy handle in a multi
// handle of its own, driven by the frame loop.
namespace {
struct MotdTransfer {
    CURLM* multi = nullptr;
    CURL* handle = nullptr;
    // The transfer options are given this buffer's address, so the struct must stay in place until
    // the handle is cleaned up.
    ReplyBuffer reply;
};
// Null when no transfer is under way; IsMOTDLoading reports just this.
MotdTransfer* motdTransfer = nullptr;

// Frees the transfer and sets the text to show, for success and failure alike. It needs a current
// transfer.
void FinishMOTD(CURLcode result) {
    MotdTransfer* transfer = motdTransfer;
    motdTransfer = nullptr;
    // Null when set-up failed early. Otherwise the easy handle has to leave the multi handle
    // before either is cleaned up.
    if (transfer->multi) {
        curl_multi_remove_handle(transfer->multi, transfer->handle);
        curl_multi_cleanup(transfer->multi);
    }
    curl_easy_cleanup(transfer->handle);
    if (result != CURLE_OK) {
        motdText = "Error fetching MOTD.";
        AppendDebug(std::string("MOTD fetch failed: ") + curl_easy_strerror(result));
    } else {
        motdText = std::move(transfer->reply.data);
        AppendDebug("MOTD fetched successfully.");
    }
    delete transfer;
}
}  // namespace

void StartMOTD() {
    // A second call during a transfer changes nothing; after the end, a call starts a new one.
    if (motdTransfer) {
        return;
    }
    CURL* handle = curl_easy_init();
    if (!handle) {
        motdText = "Error: Could not initialize CURL.";
        AppendDebug("MOTD: curl_easy_init failed.");
        return;
    }
    motdTransfer = new MotdTransfer;
    motdTransfer->handle = handle;
    CURLcode result =
        SetTransferOptions(handle, ServiceUrl(MOTD_URL), &motdTransfer->reply, kMotdTimeoutSeconds);
    if (result == CURLE_OK) {
        result = SetMotdRedirects(handle);
    }
    if (result == CURLE_OK) {
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
        motdTransfer->multi = curl_multi_init();
        result = motdTransfer->multi ? CURLE_OK : CURLE_OUT_OF_MEMORY;
    }
    if (result == CURLE_OK && curl_multi_add_handle(motdTransfer->multi, handle) != CURLM_OK) {
        // The handle was never added, so the multi handle is released here and set to null;
        // FinishMOTD then neither removes the handle nor cleans up twice.
        curl_multi_cleanup(motdTransfer->multi);
        motdTransfer->multi = nullptr;
        result = CURLE_OUT_OF_MEMORY;
    }
    if (result != CURLE_OK) {
        FinishMOTD(result);
    }
}

bool IsMOTDLoading() {
    return motdTransfer != nullptr;
}

// True only on the call that ends the transfer, whether it worked or not; false while it runs or
// when there is none. With a wait of 0 it does not block.
bool ContinueMOTD(int waitMilliseconds) {
    if (!motdTransfer) {
        return false;
    }
    int running = 0;
    CURLMcode code = curl_multi_perform(motdTransfer->multi, &running);
    // The poll returns early when there is network activity, and the second perform takes in what
    // arrived during the wait.
    if (code == CURLM_OK && running > 0 && waitMilliseconds > 0) {
        code = curl_multi_poll(motdTransfer->multi, nullptr, 0, waitMilliseconds, nullptr);
        if (code == CURLM_OK) {
            code = curl_multi_perform(motdTransfer->multi, &running);
        }
    }
    if (code != CURLM_OK) {
        FinishMOTD(CURLE_RECV_ERROR);
        return true;
    }
    if (running > 0) {
        return false;
    }
    // Stays an error unless a finished message for this handle supplies the real result.
    CURLcode result = CURLE_RECV_ERROR;
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(motdTransfer->multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == motdTransfer->handle) {
            result = message->data.result;
        }
    }
    FinishMOTD(result);
    return true;
}

void FetchMOTD() {
    StartMOTD();
    while (!ContinueMOTD(100)) {
    }
}
