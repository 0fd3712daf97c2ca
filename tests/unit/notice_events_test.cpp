// Which views the window takes give a desktop notice, and its words: the
// user's own action, the tunnel ending behind the window's back, the server
// going silent; never while the window is attended, never twice for one change.
#include "notice_events.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

#include "../case_names.h"

TunnelView Connected() {
    TunnelView view;
    view.known = true;
    view.connected = true;
    view.generation = 2;
    view.finishedRequests = 3;
    view.health.text = "Server answered at 21:07:12";
    return view;
}

TunnelView NotConnected() {
    TunnelView view = Connected();
    view.connected = false;
    view.generation = 3;
    view.health = {};
    return view;
}

TunnelView Finished(TunnelView view, FailureCause failure = FailureCause::kNone) {
    ++view.finishedRequests;
    view.failure = failure;
    return view;
}

TunnelView Ended(TunnelView view, bool gone) {
    view = NotConnected();
    ++view.tunnelEnds;
    view.lastEndGone = gone;
    return view;
}

TunnelView Silent() {
    TunnelView view = Connected();
    view.health.text = "No answer from the server for 15 s";
    view.health.warning = true;
    return view;
}

struct NoticeCase {
    const char* name;
    TunnelView before;
    TunnelView after;
    bool attended;
    const char* body;  // "" for no notice
};

const std::vector<NoticeCase> kCases = {
    {"ConnectedWhileAway", NotConnected(), Finished(Connected()), false, "VPN connected."},
    {"ConnectedWhileAttended", NotConnected(), Finished(Connected()), true, ""},
    {"DisconnectedWhileAway", Connected(), Finished(NotConnected()), false, "VPN disconnected."},
    {"ConnectionFailedWhileAway", NotConnected(),
     Finished(NotConnected(), FailureCause::kNotAllowed), false,
     "Not allowed to change the VPN tunnel."},
    {"DisconnectionFailedWhileAway", Connected(),
     Finished(Connected(), FailureCause::kTunnelNotStopped), false,
     "The tunnel service did not stop."},
    {"RefusedRequestSaysNothing", Connected(), Finished(Connected()), false, ""},
    {"StoppedBehindItsBack", Connected(), Ended(Connected(), false), false,
     "Tunnel service stopped."},
    {"GoneBehindItsBack", Connected(), Ended(Connected(), true), false, "Tunnel service is gone."},
    {"StoppedWhileAttended", Connected(), Ended(Connected(), false), true, ""},
    // Seen going down first: the notice waits for the line that says where it ended.
    {"OnItsWayDownSaysNothingYet", Connected(), NotConnected(), false, ""},
    {"StartedOutsideSaysNothing", NotConnected(), Connected(), false, ""},
    {"ServerFellSilent", Connected(), Silent(), false, "No answer from the server for 15 s"},
    {"ServerFellSilentWhileAttended", Connected(), Silent(), true, ""},
    {"ServerStillSilentSaysNothingAgain", Silent(),
     [] {
         TunnelView later = Silent();
         later.health.text = "No answer from the server for 16 s";
         return later;
     }(),
     false, ""},
    {"NothingChanged", Connected(), Connected(), false, ""},
};

class NoticeEventsTable : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(NoticeEventsTable, SaysThePanelsWordsOnce) {
    const NoticeCase& c = GetParam();
    NoticeEvents events(c.before);
    Notice notice;
    const bool told = events.Take(c.after, c.attended, notice);
    EXPECT_EQ(told, *c.body != '\0');
    if (told) {
        EXPECT_EQ(notice.title, "Thistlecove VPN");
        EXPECT_EQ(notice.body, c.body);
        const std::string body = c.body;
        EXPECT_EQ(notice.warning, body != "VPN connected." && body != "VPN disconnected.");
    }
    // The same view taken again (the window's loop goes round): nothing more.
    Notice again;
    EXPECT_FALSE(events.Take(c.after, false, again)) << again.body;
}

INSTANTIATE_TEST_SUITE_P(Changes, NoticeEventsTable, ::testing::ValuesIn(kCases),
                         CaseName<NoticeCase>);

// A change while attended is not told later, once the focus has gone.
TEST(NoticeEvents, ChangeSeenWhileAttendedIsNotToldLater) {
    NoticeEvents events(Connected());
    Notice notice;
    EXPECT_FALSE(events.Take(Ended(Connected(), false), true, notice));
    EXPECT_FALSE(events.Take(Ended(Connected(), false), false, notice)) << notice.body;
}

}  // namespace
