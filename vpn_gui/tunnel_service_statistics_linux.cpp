// The tunnel's statistics tell when it was used: polkit says who may read
// them (never asking the person). A caller's answer stands a short while
// for its bus name, so that a window asking once a second asks polkit
// seldom; a call that comes while its caller's question is open waits for
// the same answer, and is answered once it comes.
#include "tunnel_bus.h"
#include "tunnel_service_linux.h"

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Long enough that a window's once-a-second statistics cost polkit one
// question in ten, short enough that a session that stops being active (a
// switch of user) stops reading soon. A bus name is never reused, so the
// answer cannot pass to another process.
constexpr uint64_t kAnswerStandsMicroseconds = 10ULL * 1000 * 1000;

struct Answer {
    bool allowed = false;
    uint64_t until = 0;
};

struct Waiting {
    sd_bus_message* call = nullptr;
    HeldCaller caller;
    ~Waiting() {
        ReleaseCall(caller);
        sd_bus_message_unref(call);
    }
};

struct Question {
    std::string caller;
    PolkitQuestion* polkit = nullptr;
    std::vector<std::unique_ptr<Waiting>> calls;
    ~Question() { DropPolkitQuestion(polkit); }
};

sd_bus* serviceBus = nullptr;
std::map<std::string, Answer> answers;
std::list<std::unique_ptr<Question>> questions;

uint64_t Now() {
    uint64_t now = 0;
    sd_event* event = sd_bus_get_event(serviceBus);
    if (!event || sd_event_now(event, CLOCK_MONOTONIC, &now) < 0) {
        return 0;
    }
    return now;
}

// Answers that no longer stand go, so that names that left cost nothing.
void ForgetOld(uint64_t now) {
    for (auto it = answers.begin(); it != answers.end();) {
        it = it->second.until <= now ? answers.erase(it) : std::next(it);
    }
}

int ReplyAllowed(sd_bus_message* call) {
    PeerStatistics statistics;
    std::string missingTool;
    if (KnownTunnelStatistics(statistics, missingTool).ok) {
        return sd_bus_reply_method_return(call, "xtt", statistics.latestHandshake,
                                          statistics.received, statistics.sent);
    }
    if (!missingTool.empty()) {
        return ReplyError(call, kErrorStatisticsToolMissing, missingTool);
    }
    return ReplyError(call, kErrorStatisticsFailed, "WireGuard gave no statistics for the tunnel.");
}

int ReplyRefused(sd_bus_message* call) {
    return ReplyError(call, kErrorNotAuthorized,
                      "Not allowed to read the VPN tunnel's statistics.");
}

void OnVerdict(void* context, PolkitVerdict verdict, const std::string&) {
    auto it = questions.begin();
    while (it != questions.end() && it->get() != context) {
        ++it;
    }
    if (it == questions.end()) {
        return;
    }
    std::unique_ptr<Question> question = std::move(*it);
    questions.erase(it);
    question->polkit = nullptr;
    NoteServiceActivity();
    if (verdict == PolkitVerdict::kCallerGone) {
        return;
    }
    const bool allowed = verdict == PolkitVerdict::kAllowed;
    if (allowed || verdict == PolkitVerdict::kRefused) {
        answers[question->caller] = Answer{allowed, Now() + kAnswerStandsMicroseconds};
    }
    for (const auto& waiting : question->calls) {
        if (allowed) {
            ReplyAllowed(waiting->call);
        } else {
            ReplyRefused(waiting->call);
        }
    }
}

}  // namespace

void StartStatistics(sd_bus* bus) {
    serviceBus = bus;
}

int AnswerStatistics(sd_bus_message* call) {
    NoteServiceActivity();
    const char* sender = sd_bus_message_get_sender(call);
    const std::string caller = sender ? sender : "";
    const uint64_t now = Now();
    ForgetOld(now);
    const auto known = answers.find(caller);
    if (known != answers.end()) {
        return known->second.allowed ? ReplyAllowed(call) : ReplyRefused(call);
    }
    auto waiting = std::make_unique<Waiting>();
    std::string refused;
    if (!HoldCall(call, waiting->caller, refused)) {
        return ReplyError(call, refused, RefusalMessage(refused));
    }
    waiting->call = sd_bus_message_ref(call);
    for (const auto& question : questions) {
        if (question->caller == caller) {
            question->calls.push_back(std::move(waiting));
            return 1;
        }
    }
    auto question = std::make_unique<Question>();
    question->caller = caller;
    question->polkit =
        AskPolkit(serviceBus, caller, kTunnelStatisticsAction, false, OnVerdict, question.get());
    if (!question->polkit) {
        return ReplyError(call, kErrorNotAuthorized, "polkit could not be asked.");
    }
    question->calls.push_back(std::move(waiting));
    questions.push_back(std::move(question));
    return 1;
}
