// Which changes of the tunnel the desktop is told of: one notice at most per
// view the window takes, in the panel's own words, and none while the
// window has the focus (the panel says it there already).
#pragma once

#include "tunnel_view.h"

#include <string>

constexpr const char* kNoticeTitle = "Thistlecove VPN";

struct Notice {
    std::string title;
    std::string body;
    // Anything but the user's own action done as asked: a failure, a
    // tunnel gone without a click, a silent server.
    bool warning = false;
};

// Fed every view the window takes, in order.
class NoticeEvents {
public:
    // Starts from the view the window has before any change.
    explicit NoticeEvents(const TunnelView& first) : last_(first) {}
    // True, with `notice`, when the change from the last view taken to
    // `view` is worth a notice; `attended` is true while the window is shown
    // and has the focus.
    bool Take(const TunnelView& view, bool attended, Notice& notice);

private:
    TunnelView last_;
};
