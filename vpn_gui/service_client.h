// Talking to the service over HTTPS: the message of the day and the tunnel request.
#pragma once

#include <cstddef>
#include <string>

// libcurl write function: appends the received bytes to the std::string at
// target. Returns 0 (so libcurl aborts the transfer) when memory runs out.
size_t CurlWriteCallback(void* data, size_t size, size_t count, void* target);

void FetchMOTD();

bool FetchVPNConfig(const std::string& code, std::string& serverPublicKey, std::string& privateKey,
                    std::string& clientIp, std::string& serverIp);
