// Reading the configuration service's reply. The reply is a flat JSON object,
// read by plain substring search exactly as the service writes it.
#pragma once

#include <string>

// The value of `"key":"..."` in body, up to the next double quote; empty when
// the key is missing or written in any other form.
std::string ExtractField(const std::string& body, const std::string& key);

// True when the body carries the exact marker "success":true.
bool ReplyReportsSuccess(const std::string& body);
// True when the body says "success" is false (spaces around the colon
// allowed): the service understood the request and refused the login ID.
bool ReplyReportsRefusal(const std::string& body);

// The body as the log may show it: every privateKey member's value, whatever
// spacing surrounds its colon, and every occurrence of the key ExtractField
// takes, as taken and as written to the file, wherever it stands, are
// replaced by the mask.
std::string ConcealPrivateKey(const std::string& body);

// The text with every occurrence of secret replaced by the mask.
std::string ConcealSecret(const std::string& text, const std::string& secret);

// The text with every form of the private key the client takes or writes
// (see UnescapeSlashes) replaced by the mask.
std::string ConcealKey(const std::string& text, const std::string& key);

// True when text holds a byte below 0x20 or 0x7F: such a value could add
// lines to the configuration file.
bool HasControlCharacter(const std::string& text);

// The login ID with all but its last four characters replaced by '*'.
std::string MaskLoginId(const std::string& id);

extern const char PRIVATE_KEY_MASK[];

// Turns every JSON-escaped slash "\/" into "/", scanning forward only.
std::string UnescapeSlashes(const std::string& text);
