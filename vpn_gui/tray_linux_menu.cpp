// com.canonical.dbusmenu at /MenuBar: the item's menu, which the host asks
// for (GetLayout) and clicks on (Event). Every change of the view is a new
// revision whose items have ids of their own (revision x kSlots + slot): a
// click names the item of the layout the host drew, so "Connect" carries
// the state that layout was drawn from, and the worker refuses it when that
// changed. Any peer on the session bus may call: every id and name is
// checked, and what is unknown is refused.
#include "tray_linux_menu.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// Answers a host's menu queries out of `drawn`, a short deque of numbered views. A handler reads
// its arguments, resolves an id to a view and a slot, has PropertiesOf turn that pair into
// properties and writes them into the reply; only the views are kept between calls. AddTrayMenu
// must run first, since the lookups take drawn.back() unchecked; ShowOnMenu then adds a view and
// signals the host to ask again. There is no lock, because handlers and updates share one thread.
// In the functions that write, `r` carries a negative result past the remaining steps.
constexpr const char* kInterface = "com.canonical.dbusmenu";

// Ids stay positive int32s; revisions past this many reuse the ids of long
// forgotten ones.
constexpr uint32_t kIdRevisions = INT32_MAX / kSlots;
// The views of the last few revisions: a host that drew its menu before a
// change still names an item of that one.
constexpr size_t kKeptRevisions = 8;

// The tray thread's; the newest last.
std::deque<TrayDrawn> drawn;

// The remainder is taken before multiplying so that the id fits an int32: with 8 slots the largest
// is 268435454 * 8 + 7 = 2147483639. In revision 3, kAction (slot 3) gets 3 * 8 + 3 = 27.
int32_t IdOf(uint32_t revision, int32_t slot) {
    return static_cast<int32_t>(revision % kIdRevisions) * kSlots + slot;
}

// The kept revision and the slot `id` names; false for an id of none.
bool Find(int32_t id, const TrayDrawn*& of, int32_t& slot) {
    // Revisions start at 1, so ids 1 to 7 belong to no item. Negative ids, whose remainder could
    // be a negative slot, stop here too.
    if (id < kSlots) {
        return false;
    }
    // Undoes IdOf: 27 gives slot 3 and revision 3. `slot` is written before the revision is known
    // to be kept, so it means something only after a true result.
    slot = id % kSlots;
    const uint32_t revision = static_cast<uint32_t>(id / kSlots);
    for (const TrayDrawn& d : drawn) {
        // Slot 0 is refused because the root goes by id 0 alone: 24 (revision 3, slot 0) names
        // nothing. `of` points into the deque and holds until ShowOnMenu drops that revision.
        if (d.revision % kIdRevisions == revision && slot != 0) {
            of = &d;
            return true;
        }
    }
    return false;
}

// `type` decides which value is sent, `text` for 's' and `flag` for 'b'; the other one is a
// filler.
struct Property {
    const char* name;
    char type;  // 's' or 'b'
    std::string text;
    bool flag;
};

// dbusmenu reads "_" as the mark of a shortcut letter.
std::string Label(const std::string& text) {
    // "a_b" becomes "a__b", which the host shows with a single underscore.
    std::string label;
    for (const char c : text) {
        label += c == '_' ? "__" : std::string(1, c);
    }
    return label;
}

// The state line is disabled because it only informs. The action's label and its enabled flag come
// from the same view, so an older revision keeps the wording it was drawn with. Only the state
// line goes through Label; the other labels are constants. A slot outside the menu has no
// properties.
std::vector<Property> PropertiesOf(const TrayView& view, int32_t slot) {
    switch (slot) {
        case 0:
            return {{"children-display", 's', "submenu", false}};
        case kFirstSeparator:
        case kSecondSeparator:
            return {{"type", 's', "separator", false}};
        case kStateLine:
            return {{"label", 's', Label(view.stateLine), false}, {"enabled", 'b', "", false}};
        case kAction:
            return {{"label", 's', view.offersConnect ? kTrayConnectLabel : kTrayDisconnectLabel,
                     false},
                    {"enabled", 'b', "", view.actionEnabled}};
        case kForce:
            return {{"label", 's', kTrayForceLabel, false},
                    {"enabled", 'b', "", view.forceEnabled}};
        case kShow:
            return {{"label", 's', kTrayShowLabel, false}, {"enabled", 'b', "", true}};
        case kExit:
            return {{"label", 's', kTrayExitLabel, false}, {"enabled", 'b', "", true}};
    }
    return {};
}

// Values travel as variants (the "v" of a{sv}), so the content's own signature goes along. sd-bus
// takes a boolean as an int.
int AppendValue(sd_bus_message* reply, const Property& p) {
    return p.type == 's' ? sd_bus_message_append(reply, "v", "s", p.text.c_str())
                         : sd_bus_message_append(reply, "v", "b", p.flag ? 1 : 0);
}

// An item's properties, only those in `names` when it is not empty.
int AppendProperties(sd_bus_message* reply, const TrayView& view, int32_t slot,
                     const std::vector<std::string>& names) {
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    for (const Property& p : PropertiesOf(view, slot)) {
        // A requested name the item lacks is passed over without an error; if none match, the item
        // still gets an empty array, which keeps the reply's signature whole.
        bool wanted = names.empty();
        for (const std::string& name : names) {
            wanted = wanted || name == p.name;
        }
        if (r >= 0 && wanted) {
            r = sd_bus_message_open_container(reply, 'e', "sv");
            if (r >= 0) {
                r = sd_bus_message_append(reply, "s", p.name);
            }
            if (r >= 0) {
                r = AppendValue(reply, p);
            }
            if (r >= 0) {
                r = sd_bus_message_close_container(reply);
            }
        }
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

int ReadNames(sd_bus_message* call, std::vector<std::string>& names) {
    int r = sd_bus_message_enter_container(call, 'a', "s");
    const char* name = nullptr;
    // The read gives 0 at the end of the array and a negative value on a fault, which is returned.
    // Each string is copied, since `name` points into the message.
    while (r >= 0 && (r = sd_bus_message_read(call, "s", &name)) > 0) {
        names.emplace_back(name);
    }
    return r < 0 ? r : sd_bus_message_exit_container(call);
}

int ReadIds(sd_bus_message* call, std::vector<int32_t>& ids) {
    const void* data = nullptr;
    size_t size = 0;
    const int r = sd_bus_message_read_array(call, 'i', &data, &size);
    if (r >= 0) {
        // `size` counts bytes, so 12 bytes are 3 ids. The data belongs to the message, hence the
        // copy.
        const auto* values = static_cast<const int32_t*>(data);
        ids.assign(values, values + size / sizeof(int32_t));
    }
    return r;
}

// One item and, for the root with `depth` other than 0, its children.
int AppendLayout(sd_bus_message* reply, const TrayDrawn& of, int32_t slot, int32_t depth,
                 const std::vector<std::string>& names) {
    int r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
    if (r >= 0) {
        // The root has id 0 in every revision, so a host can ask for it without knowing any
        // revision.
        r = sd_bus_message_append(reply, "i", slot == 0 ? 0 : IdOf(of.revision, slot));
    }
    if (r >= 0) {
        r = AppendProperties(reply, of.view, slot, names);
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(reply, 'a', "v");
    }
    // The menu is one level deep, so any depth but 0, -1 included, gives the same children. They
    // are written with depth 0 and a slot other than 0, which ends the recursion. Each is wrapped
    // in a variant because a D-Bus signature cannot contain itself.
    for (int32_t child = kStateLine; r >= 0 && slot == 0 && depth != 0 && child < kSlots; ++child) {
        r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
        if (r >= 0) {
            r = AppendLayout(reply, of, child, 0, names);
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(reply);
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(reply);
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

int OnGetLayout(sd_bus_message* call, void*, sd_bus_error* error) {
    int32_t parent = 0;
    int32_t depth = 0;
    std::vector<std::string> names;
    int r = sd_bus_message_read(call, "ii", &parent, &depth);
    if (r >= 0) {
        r = ReadNames(call, names);
    }
    if (r < 0) {
        return r;
    }
    // Parent 0 means the newest revision; any other parent is answered from the revision its id
    // names.
    const TrayDrawn* of = &drawn.back();
    int32_t slot = 0;
    if (parent != 0 && !Find(parent, of, slot)) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, kNoSuchItem);
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) {
        // The newest revision is reported even when the parent belongs to an older one.
        r = sd_bus_message_append(reply, "u", drawn.back().revision);
    }
    if (r >= 0) {
        r = AppendLayout(reply, *of, slot, depth, names);
    }
    if (r >= 0) {
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    // The send holds a reference of its own, so this one is given up on success and failure alike;
    // when no reply was made, the null is ignored.
    sd_bus_message_unref(reply);
    return r;
}

int OnGetGroupProperties(sd_bus_message* call, void*, sd_bus_error*) {
    std::vector<int32_t> ids;
    std::vector<std::string> names;
    int r = ReadIds(call, ids);
    if (r >= 0) {
        r = ReadNames(call, names);
    }
    if (r < 0) {
        return r;
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) {
        r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    }
    // Unknown ids are left out.
    for (const int32_t id : ids) {
        const TrayDrawn* of = nullptr;
        int32_t slot = 0;
        // After a failed write the remaining ids are skipped. Id 0 is answered from the newest
        // view, and an id given twice is answered twice.
        if (r < 0 || !FindMenuItem(id, of, slot)) {
            continue;
        }
        r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        if (r >= 0) {
            // The id goes back as it was asked, so the host can match the answers although some
            // ids may be missing.
            r = sd_bus_message_append(reply, "i", id);
        }
        if (r >= 0) {
            r = AppendProperties(reply, of->view, slot, names);
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(reply);
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) {
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r;
}

int OnGetProperty(sd_bus_message* call, void*, sd_bus_error* error) {
    int32_t id = 0;
    const char* name = nullptr;
    const int r = sd_bus_message_read(call, "is", &id, &name);
    if (r < 0) {
        return r;
    }
    const TrayDrawn* of = nullptr;
    int32_t slot = 0;
    if (!FindMenuItem(id, of, slot)) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, kNoSuchItem);
    }
    for (const Property& p : PropertiesOf(of->view, slot)) {
        if (std::strcmp(p.name, name) == 0) {
            return p.type == 's' ? sd_bus_reply_method_return(call, "v", "s", p.text.c_str())
                                 : sd_bus_reply_method_return(call, "v", "b", p.flag ? 1 : 0);
        }
    }
    // Reached also for a property the item leaves unset, such as "enabled" on a separator.
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "No such property");
}

int GetProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                void*, sd_bus_error*) {
    if (std::strcmp(property, "Version") == 0) {
        return sd_bus_message_append(reply, "u", 3u);
    }
    if (std::strcmp(property, "TextDirection") == 0) {
        return sd_bus_message_append(reply, "s", "ltr");
    }
    if (std::strcmp(property, "Status") == 0) {
        return sd_bus_message_append(reply, "s", "normal");
    }
    // IconThemePath, the one name of the table left over: an array of no strings.
    return sd_bus_message_append(reply, "as", 0);
}

// These properties are constant, so they need no change signal; a change in the menu itself is
// told through LayoutUpdated.
const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", GetProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", OnGetLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", OnGetGroupProperties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", OnGetProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", OnMenuEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", OnMenuEventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", OnMenuAboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", OnMenuAboutToShowGroup,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

// The reference stays with the view that is newest now: later revisions do not move it, but it
// ends when that view is dropped.
const TrayView& NewestMenuView() {
    return drawn.back().view;
}

bool FindMenuItem(int32_t id, const TrayDrawn*& of, int32_t& slot) {
    // Preset for id 0, which Find would refuse. After a false result neither output names an item.
    of = &drawn.back();
    slot = 0;
    return id == 0 || Find(id, of, slot);
}

int AddTrayMenu(sd_bus* bus, const TrayView& first) {
    // The first view goes in before the object is registered, so a handler finds `drawn` filled
    // from its first call.
    drawn.assign(1, TrayDrawn{1, first});
    return sd_bus_add_object_vtable(bus, nullptr, kTrayMenuPath, kInterface, kMenuVtable, nullptr);
}

// Each call makes a revision, even for an equal view. When revision 9 is added, revision 1 is
// dropped and ids 9 to 15 are unknown from then on. The signal's last argument is the parent whose
// layout changed: 0, the whole menu.
void ShowOnMenu(sd_bus* bus, const TrayView& view) {
    drawn.push_back(TrayDrawn{drawn.back().revision + 1, view});
    if (drawn.size() > kKeptRevisions) {
        drawn.pop_front();
    }
    sd_bus_emit_signal(bus, kTrayMenuPath, kInterface, "LayoutUpdated", "ui", drawn.back().revision,
                       0);
}
