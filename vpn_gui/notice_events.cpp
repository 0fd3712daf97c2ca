#include "notice_events.h"

namespace {

// The panel's words for the change, or nothing; `warning` unless it is the
// user's own action done as asked. A request's state is published once, as
// it finishes, so `before` is the state it started from.
std::string NoticeBody(const TunnelView& before, const TunnelView& view, bool& warning) {
    warning = true;
    if (view.finishedRequests != before.finishedRequests) {
        // The user's own action: its result, or why it failed. A request
        // refused or with nothing to do changed nothing and says nothing.
        if (view.failure != FailureCause::kNone) {
            return FailureText(view.failure);
        }
        warning = false;
        if (view.connected != before.connected) {
            return view.connected ? "VPN connected." : "VPN disconnected.";
        }
        return "";
    }
    if (view.tunnelEnds != before.tunnelEnds) {
        return view.lastEndGone ? "Tunnel service is gone." : "Tunnel service stopped.";
    }
    if (view.connected && view.health.warning && !before.health.warning) {
        return view.health.text;
    }
    return "";
}

}  // namespace

bool NoticeEvents::Take(const TunnelView& view, bool attended, Notice& notice) {
    bool warning = true;
    const std::string body = NoticeBody(last_, view, warning);
    last_ = view;
    if (body.empty() || attended) {
        return false;
    }
    notice.title = kNoticeTitle;
    notice.body = body;
    notice.warning = warning;
    return true;
}
