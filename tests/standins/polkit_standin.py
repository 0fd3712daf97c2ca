#!/usr/bin/python3
"""Stand-in for polkitd on a test's private system bus: owns
org.freedesktop.PolicyKit1 and answers CheckAuthorization as polkit does for a
machine without rules files and without an authentication agent.

    polkit_standin.py --address ADDR --rules FILE --log FILE --ready FILE
                      --policy FILE.policy [--policy ...]

Actions and their <defaults> come from the .policy files given; any other
action is refused ("Action ... is not registered"). The rules file (JSON,
re-read at every call; missing = {}) says per uid what session the uid is
in and may override the answer per action:

    {"61001": {"session": "active"},
     "61002": {"session": "inactive",
               "answers": {"org.thistlecove.tunnel.change": "hang"}}}

session: "active" / "inactive" (a local session: allow_active /
allow_inactive) or "none" (the default: allow_any). An answer is an implicit
authorization ("yes", "no", "auth_self", "auth_admin", "..._keep") or "hang"
(never replies, until CancelCheckAuthorization or the end). uid 0 is always
authorized, as with polkit.

Every call is one JSON line in the log, written before the reply: caller,
caller_uid, subject_kind, subject_name (a bus-name subject's name), uid (the
subject's, resolved), action, flags, details, cancellation_id, and answer
([authorized, challenge, details]), "hang" or error (the D-Bus error name).
"""

import argparse
import json
import os
import sys
import xml.etree.ElementTree as ET

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.PolicyKit1"
PATH = "/org/freedesktop/PolicyKit1/Authority"
IFACE = "org.freedesktop.PolicyKit1.Authority"
ERROR = "org.freedesktop.PolicyKit1.Error."
IMPLICIT = {"no", "yes", "auth_self", "auth_admin", "auth_self_keep", "auth_admin_keep"}
KINDS = {"active": "allow_active", "inactive": "allow_inactive", "none": "allow_any"}


class PolkitError(dbus.DBusException):
    def __init__(self, name, message):
        super().__init__(message, name=name if "." in name else ERROR + name)


def read_policies(paths):
    """{action id: {"allow_any": ..., ...}} as polkitd reads .policy files."""
    actions = {}
    for path in paths:
        for action in ET.parse(path).getroot().iter("action"):
            defaults = {k: "no" for k in KINDS.values()}
            for element in action.findall("defaults/*"):
                value = (element.text or "").strip()
                if element.tag not in defaults or value not in IMPLICIT:
                    sys.exit(f"{path}: {action.get('id')}: bad default <{element.tag}>{value}")
                defaults[element.tag] = value
            actions[action.get("id")] = defaults
    return actions


class Authority(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.bus = bus
        self.args = args
        self.actions = read_policies(args.policy)
        self.daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                     "org.freedesktop.DBus")
        self.pending = {}  # (caller, cancellation id) -> error callback of a hung call

    def rules(self):
        try:
            with open(self.args.rules) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def uid_of_name(self, name):
        try:
            return int(self.daemon.GetConnectionUnixUser(name))
        except dbus.DBusException as e:
            # polkitd passes the bus's own error on.
            raise PolkitError(e.get_dbus_name(), f"Could not get UID of name '{name}': "
                              + e.get_dbus_message()) from e

    def subject_uid(self, kind, fields):
        """(uid, uid given by the caller matches the real one)."""
        if kind == "system-bus-name":
            return self.uid_of_name(str(fields.get("name", ""))), True
        if kind == "unix-process":
            pid = int(fields.get("pid", 0))
            try:
                with open(f"/proc/{pid}/status") as f:
                    real = next(int(line.split()[1]) for line in f if line.startswith("Uid:"))
            except (OSError, StopIteration) as e:
                raise PolkitError("Failed", f"Error getting uid for process {pid}") from e
            given = int(fields.get("uid", -1))
            return (given, given == real) if given >= 0 else (real, True)
        if kind == "unix-session":
            # No logind on a test bus: no session is known.
            raise PolkitError("Failed", f"No session for session id "
                              f"'{fields.get('session-id', '')}'")
        raise PolkitError("Failed", f"Error getting subject: Unknown subject kind '{kind}'")

    def decide(self, action, uid, details):
        if uid == 0:
            return (True, False, {})
        mine = self.rules().get(str(uid), {})
        kind = mine.get("session", "none")
        if kind not in KINDS:
            raise PolkitError("Failed", f"stand-in rules: unknown session '{kind}' for {uid}")
        answer = mine.get("answers", {}).get(action, self.actions[action][KINDS[kind]])
        if answer == "hang":
            return "hang"
        if answer not in IMPLICIT:
            raise PolkitError("Failed", f"stand-in rules: unknown answer '{answer}'")
        details = dict(details)
        if answer == "yes":
            return (True, False, details)
        if answer == "no":
            return (False, False, details)
        if answer.endswith("_keep"):
            details["polkit.retains_authorization_after_challenge"] = "1"
        # Without an authentication agent polkitd answers a challenge whatever
        # the flags say; pkexec reads that as "No authentication agent found".
        return (False, True, details)

    def check(self, caller, subject, action, details, cancellation_id, record):
        kind, fields = str(subject[0]), {str(k): v for k, v in subject[1].items()}
        if kind == "system-bus-name":
            record["subject_name"] = str(fields.get("name", ""))
        caller_uid = record["caller_uid"] = self.uid_of_name(caller)
        uid, matches = self.subject_uid(kind, fields)
        record["uid"] = uid
        if caller_uid != 0 and (uid != caller_uid or not matches or details):
            what = ("pass details" if details else
                    "for subjects belonging to other identities")
            raise PolkitError("NotAuthorized", "Only trusted callers (e.g. uid 0 or an action "
                              f"owner) can use CheckAuthorization() {what}")
        if action not in self.actions:
            raise PolkitError("Failed", f"Action {action} is not registered")
        if cancellation_id and (caller, cancellation_id) in self.pending:
            raise PolkitError("CancellationIdNotUnique", f"Given cancellation_id "
                              f"{cancellation_id} is already in use for name {caller}")
        return self.decide(action, uid, details)

    def log(self, record):
        with open(self.args.log, "a") as f:
            f.write(json.dumps(record) + "\n")

    @dbus.service.method(IFACE, in_signature="(sa{sv})sa{ss}us", out_signature="(bba{ss})",
                         sender_keyword="caller", async_callbacks=("reply", "fail"))
    def CheckAuthorization(self, subject, action, details, flags, cancellation_id,
                           caller, reply, fail):
        details = {str(k): str(v) for k, v in details.items()}
        record = {"caller": str(caller), "caller_uid": None, "subject_kind": str(subject[0]),
                  "subject_name": None, "uid": None, "action": str(action),
                  "flags": int(flags), "details": details,
                  "cancellation_id": str(cancellation_id)}
        try:
            answer = self.check(str(caller), subject, str(action), details,
                                str(cancellation_id), record)
        except PolkitError as e:
            record["error"] = e.get_dbus_name()
            self.log(record)
            fail(e)
            return
        record["answer"] = answer
        self.log(record)
        if answer == "hang":
            if cancellation_id:
                self.pending[(str(caller), str(cancellation_id))] = fail
            return
        reply(dbus.Struct((answer[0], answer[1], dbus.Dictionary(answer[2], signature="ss"))))

    @dbus.service.method(IFACE, in_signature="s", sender_keyword="caller")
    def CancelCheckAuthorization(self, cancellation_id, caller):
        fail = self.pending.pop((str(caller), str(cancellation_id)), None)
        if fail is None:
            raise PolkitError("Failed", f"No such cancellation_id `{cancellation_id}' "
                              f"for name {caller}")
        fail(PolkitError("Cancelled", "The operation was cancelled"))


def main():
    parser = argparse.ArgumentParser()
    for option in ("--address", "--rules", "--log", "--ready"):
        parser.add_argument(option, required=True)
    parser.add_argument("--policy", action="append", required=True)
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    authority = Authority(bus, args)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    with open(args.ready, "w") as f:
        f.write(f"{bus.get_unique_name()}\n")
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _bus: loop.quit())
    loop.run()
    del authority, name


if __name__ == "__main__":
    main()
