// Talking to the service over HTTPS: the message of the day and the tunnel request.
#pragma once

#include "failure.h"
#include "tunnel_config.h"

#include <cstddef>
#include <string>

// Neither reply is ever near this size; anything longer is refused whole
// instead of held in memory and in the debug log.
constexpr size_t kMaxReplyBytes = 64 * 1024;

// Where a transfer collects its reply, and how much of it may arrive.
struct ReplyBuffer {
    std::string data;
    size_t limit = kMaxReplyBytes;
};

// libcurl write function: appends the received bytes to the ReplyBuffer at
// target. Returns 0 (so libcurl aborts the transfer) when the reply would
// pass the buffer's limit or memory runs out; nothing is stored then.
size_t CurlWriteCallback(void* data, size_t size, size_t count, void* target);

// The message of the day, fetched while the window is up: StartMOTD begins
// the transfer (nothing is sent yet); ContinueMOTD moves it on, waiting at
// most that long for its sockets, and returns true when it has just ended,
// `motdText` and the log then say how. FetchMOTD does it all at once.
void StartMOTD();
bool IsMOTDLoading();
bool ContinueMOTD(int waitMilliseconds);
void FetchMOTD();

// Asks the service for a tunnel for the login ID `id` at `location`; runs on
// the tunnel's worker and ends early when its step is stopped.
// `config` is the reply's, parsed and checked; untouched on failure.
Outcome FetchVPNConfig(const std::string& id, const std::string& location, TunnelConfig& config);

// Before any other thread starts: libcurl's global set-up is not thread-safe.
void InitTransfers();

// Why a transfer that ended with libcurl's `code` failed, as the panel says it.
FailureCause TransferFailureCause(int code);
