// What the host's clicks on the menu do: a click names the item of the
// revision the host drew, and acts as that revision offered. Ids, event
// names and data come from any peer on the session bus: ids of no kept
// item are refused, other events than "clicked" do nothing, and the data
// (of any type) is never read.
#include "tray_linux_menu.h"

#include <cstring>
#include <vector>

namespace {

// A click on `id` as the host drew it; false for an id of no item. The
// state line, the separators and disabled items do nothing.
bool Clicked(int32_t id, const char* event) {
    const TrayDrawn* of = nullptr;
    int32_t slot = 0;
    if (!FindMenuItem(id, of, slot)) {
        return false;
    }
    // "hovered", "opened", "closed": nothing to do.
    if (std::strcmp(event, "clicked") != 0) {
        return true;
    }
    const TrayView& view = of->view;
    const TrayView& now = NewestMenuView();
    if (slot == kAction && view.actionEnabled) {
        ChooseOnTray(
            TrayChoice{view.offersConnect ? TrayChoiceKind::kConnect : TrayChoiceKind::kDisconnect,
                       view.drawnGeneration});
    } else if (slot == kForce && view.forceEnabled && now.forceEnabled) {
        ChooseOnTray(TrayChoice{TrayChoiceKind::kForceDisconnect, view.drawnGeneration});
    } else if (slot == kShow) {
        ChooseOnTray(TrayChoice{TrayChoiceKind::kShowWindow, 0});
    } else if (slot == kExit) {
        ChooseOnTray(TrayChoice{TrayChoiceKind::kExit, 0});
    }
    return true;
}

// The event's data and time mean nothing here: any type is skipped.
int ReadEvent(sd_bus_message* call, int32_t& id, const char*& event) {
    int r = sd_bus_message_read(call, "is", &id, &event);
    if (r >= 0) {
        r = sd_bus_message_skip(call, "vu");
    }
    return r;
}

// Replies with the ids refused (ai, after `extra` left empty), read from
// `call`'s array of `contents` by `each` (tells the next refused one).
int ReplyWithIdErrors(sd_bus_message* call, const char* contents, const char* extra,
                      int (*each)(sd_bus_message*, int32_t&)) {
    std::vector<int32_t> refused;
    int r = sd_bus_message_enter_container(call, 'a', contents);
    int32_t id = 0;
    while (r >= 0 && (r = each(call, id)) > 0) {
        refused.push_back(id);
    }
    if (r >= 0) {
        r = sd_bus_message_exit_container(call);
    }
    if (r < 0) {
        return r;
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0 && extra) {
        r = sd_bus_message_append(reply, extra, 0);
    }
    if (r >= 0) {
        r = sd_bus_message_append_array(reply, 'i', refused.data(),
                                        refused.size() * sizeof(int32_t));
    }
    if (r >= 0) {
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r;
}

// The next refused item of a group: 1 with its `id`, 0 at the end; those
// handled are passed over.
int NextEvent(sd_bus_message* call, int32_t& id) {
    while (true) {
        int r = sd_bus_message_enter_container(call, 'r', "isvu");
        if (r <= 0) {
            return r;
        }
        const char* event = nullptr;
        r = ReadEvent(call, id, event);
        if (r >= 0) {
            r = sd_bus_message_exit_container(call);
        }
        if (r < 0) {
            return r;
        }
        if (!Clicked(id, event)) {
            return 1;
        }
    }
}

int NextShow(sd_bus_message* call, int32_t& id) {
    while (true) {
        const int r = sd_bus_message_read(call, "i", &id);
        if (r <= 0) {
            return r;
        }
        const TrayDrawn* of = nullptr;
        int32_t slot = 0;
        if (!FindMenuItem(id, of, slot)) {
            return 1;
        }
    }
}

}  // namespace

int OnMenuEvent(sd_bus_message* call, void*, sd_bus_error* error) {
    int32_t id = 0;
    const char* event = nullptr;
    const int r = ReadEvent(call, id, event);
    if (r < 0) {
        return r;
    }
    if (!Clicked(id, event)) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, kNoSuchItem);
    }
    return sd_bus_reply_method_return(call, "");
}

int OnMenuEventGroup(sd_bus_message* call, void*, sd_bus_error*) {
    return ReplyWithIdErrors(call, "(isvu)", nullptr, NextEvent);
}

// The menu is always up to date: no item needs an update before it shows.
int OnMenuAboutToShow(sd_bus_message* call, void*, sd_bus_error* error) {
    int32_t id = 0;
    const int r = sd_bus_message_read(call, "i", &id);
    if (r < 0) {
        return r;
    }
    const TrayDrawn* of = nullptr;
    int32_t slot = 0;
    if (!FindMenuItem(id, of, slot)) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, kNoSuchItem);
    }
    return sd_bus_reply_method_return(call, "b", 0);
}

int OnMenuAboutToShowGroup(sd_bus_message* call, void*, sd_bus_error*) {
    return ReplyWithIdErrors(call, "i", "ai", NextShow);
}
