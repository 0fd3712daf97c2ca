// The tunnel values of a reply, checked before anything is written: WireGuard
// refuses a bad one only when the service starts, long after the click.
#pragma once

#include <string>

// A WireGuard key: 44 characters of base64 for exactly 32 bytes.
bool IsWireGuardKey(const std::string& text);
// A dotted IPv4 address, optionally with a prefix length ("10.7.0.2/32").
bool IsIPv4Address(const std::string& text, bool prefixAllowed);
// What an Endpoint line may name before its port: an IPv4 address or a host
// name of letters, digits, hyphens and dots.
bool IsEndpointHost(const std::string& text);

// The name of the first unusable value ("serverPublicKey", "privateKey",
// "clientIp", "serverIp"), or empty when all can be used. The values are the
// ones written to the file: slashes already unescaped.
std::string FirstUnusableTunnelValue(const std::string& serverPublicKey,
                                     const std::string& privateKey, const std::string& clientIp,
                                     const std::string& serverIp);
