#include "config_reply.h"

#include <algorithm>
#include <utility>
#include <vector>

const char PRIVATE_KEY_MASK[] = "********";

std::string ExtractField(const std::string& body, const std::string& key) {
    const std::string pattern = "\"" + key + "\":\"";
    size_t start = body.find(pattern);
    if (start == std::string::npos) {
        return "";
    }
    start += pattern.size();
    size_t end = body.find('"', start);
    if (end == std::string::npos) {
        return "";
    }
    return body.substr(start, end - start);
}

bool ReplyReportsSuccess(const std::string& body) {
    return body.find("\"success\":true") != std::string::npos;
}

bool ReplyReportsRefusal(const std::string& body) {
    const std::string name = "\"success\"";
    for (size_t at = body.find(name); at != std::string::npos; at = body.find(name, at + 1)) {
        size_t next = body.find_first_not_of(" \t\r\n", at + name.size());
        if (next == std::string::npos || body[next] != ':') {
            continue;
        }
        next = body.find_first_not_of(" \t\r\n", next + 1);
        if (next != std::string::npos && body.compare(next, 5, "false") == 0) {
            return true;
        }
    }
    return false;
}

namespace {

// Bytes [begin, end) of a text that the log must not show; an empty span
// still stands for a value (an empty or missing one) and gets the mask.
struct Span {
    size_t begin;
    size_t end;
};

void AddOccurrences(const std::string& text, const std::string& secret, std::vector<Span>& spans) {
    if (secret.empty()) {
        return;
    }
    // Overlapping ones too: "aa" in "aaa" covers all three bytes.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
        spans.push_back({at, at + secret.size()});
    }
}

// The text with each run of overlapping or touching spans replaced by one
// mask. What stays is original text between masks, so a secret that holds
// no mask character and has no span-free occurrence cannot show. One that
// holds a mask character could be pieced together from a mask and its
// neighbours: when it occurs at all, nothing of the text is shown.
std::string ApplyMask(const std::string& text, std::vector<Span> spans,
                      const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        const bool occurs = !secret.empty() && text.find(secret) != std::string::npos;
        if (occurs && secret.find_first_of(PRIVATE_KEY_MASK) != std::string::npos) {
            return PRIVATE_KEY_MASK;
        }
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string result;
    size_t copied = 0;
    for (size_t i = 0; i < spans.size();) {
        size_t end = spans[i].end;
        size_t next = i + 1;
        while (next < spans.size() && spans[next].begin <= end) {
            end = std::max(end, spans[next].end);
            ++next;
        }
        result.append(text, copied, spans[i].begin - copied);
        result += PRIVATE_KEY_MASK;
        copied = end;
        i = next;
    }
    result.append(text, copied, std::string::npos);
    return result;
}

bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The value of every "privateKey" member, read the way a JSON reader would.
void AddMemberValues(const std::string& body, std::vector<Span>& spans) {
    static const std::string kName = "\"privateKey\"";
    size_t pos = 0;
    while ((pos = body.find(kName, pos)) != std::string::npos) {
        size_t at = pos + kName.size();
        while (at < body.size() && IsJsonSpace(body[at])) {
            ++at;
        }
        if (at >= body.size() || body[at] != ':') {
            // Not a member name; its closing quote may still open the next one.
            ++pos;
            continue;
        }
        ++at;
        while (at < body.size() && IsJsonSpace(body[at])) {
            ++at;
        }
        size_t end = at;
        if (at < body.size() && body[at] == '"') {
            // A string value: up to its closing quote, skipping escaped ones,
            // so no part of the key shows even when it holds a \".
            ++at;
            end = at;
            while (end < body.size() && body[end] != '"') {
                end += body[end] == '\\' ? 2 : 1;
            }
            end = end < body.size() ? end : body.size();
        } else {
            // Not a string: up to the end of the member.
            while (end < body.size() && body[end] != ',' && body[end] != '}') {
                ++end;
            }
        }
        spans.push_back({at, end});
        pos = end;
    }
}

}  // namespace

std::string ConcealPrivateKey(const std::string& body) {
    std::vector<Span> spans;
    AddMemberValues(body, spans);
    // What the client takes as the key need not sit where a JSON reader
    // finds the member (a name inside another value, say): hide it wherever
    // it stands.
    // Nor may the form the file gets, which a reply can repeat unescaped.
    const std::string key = ExtractField(body, "privateKey");
    const std::vector<std::string> forms = {key, UnescapeSlashes(key)};
    for (const std::string& form : forms) {
        AddOccurrences(body, form, spans);
    }
    return ApplyMask(body, std::move(spans), forms);
}

std::string ConcealSecret(const std::string& text, const std::string& secret) {
    std::vector<Span> spans;
    AddOccurrences(text, secret, spans);
    return ApplyMask(text, std::move(spans), {secret});
}

std::string ConcealKey(const std::string& text, const std::string& key) {
    const std::vector<std::string> forms = {key, UnescapeSlashes(key)};
    std::vector<Span> spans;
    for (const std::string& form : forms) {
        AddOccurrences(text, form, spans);
    }
    return ApplyMask(text, std::move(spans), forms);
}

bool HasControlCharacter(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

std::string MaskLoginId(const std::string& id) {
    // Count characters, not bytes: a UTF-8 continuation byte belongs to the
    // character before it.
    size_t characters = 0;
    for (unsigned char c : id) {
        characters += (c & 0xC0) != 0x80;
    }
    std::string masked;
    size_t seen = 0;
    for (size_t i = 0; i < id.size(); ++i) {
        const bool starts = (static_cast<unsigned char>(id[i]) & 0xC0) != 0x80;
        if (starts) {
            ++seen;
        }
        if (seen + 4 > characters) {
            masked += id[i];
        } else if (starts) {
            masked += '*';
        }
    }
    return masked;
}

std::string UnescapeSlashes(const std::string& text) {
    std::string result = text;
    size_t pos = 0;
    while ((pos = result.find("\\/", pos)) != std::string::npos) {
        result.replace(pos, 2, "/");
        pos += 1;
    }
    return result;
}
