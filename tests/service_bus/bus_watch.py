"""What passes on a test's private system bus, as root sees it with
dbus-monitor: the service's CancelCheckAuthorization calls and Log signals.

    with BusWatch(bus, tmp) as watch:
        watch.cancelled()    # cancellation ids, in order
        watch.log_signals()  # (destination, change, sequence, line), in order
"""

import os
import re
import subprocess
import time

RULES = ["type='method_call',interface='org.freedesktop.PolicyKit1.Authority',"
         "member='CancelCheckAuthorization'",
         "type='signal',interface='org.thistlecove.Tunnel1',member='Log'",
         "type='method_call',interface='org.thistlecove.Tunnel1',member='Connect'"]


class BusWatch:
    def __init__(self, bus, tmp):
        self.bus = bus
        self.path = os.path.join(tmp, "bus-watch.log")

    def __enter__(self):
        self.file = open(self.path, "w")
        self.process = subprocess.Popen(["dbus-monitor", "--address", self.bus.address, *RULES],
                                        stdout=self.file, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL)
        # It says it took over as monitor (NameLost of its own name) once ready.
        deadline = time.monotonic() + 15
        while "NameLost" not in self.text():
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("dbus-monitor did not start: " + self.text())
            time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait()
        self.file.close()

    def text(self):
        with open(self.path) as f:
            return f.read()

    def messages(self):
        """(header line, argument lines) of each message so far."""
        found = []
        for line in self.text().splitlines():
            if re.match(r"^(method call|signal|method return|error) ", line):
                found.append((line, []))
            elif found and line.startswith("   "):
                found[-1][1].append(line.strip())
        return found

    def cancelled(self):
        return [re.match(r'string "(.*)"$', args[0]).group(1)
                for header, args in self.messages()
                if "member=CancelCheckAuthorization" in header and args]

    def connect_serials(self, sender):
        """The serials of `sender`'s Connect calls."""
        return [int(re.search(r"serial=(\d+)", header).group(1))
                for header, _ in self.messages()
                if "member=Connect" in header and f"sender={sender} " in header]

    def log_signals(self):
        found = []
        for header, args in self.messages():
            if "member=Log" not in header or len(args) < 3:
                continue
            destination = re.search(r"destination=(\S+)", header).group(1)
            change = int(args[0].split()[-1])
            sequence = int(args[1].split()[-1])
            line = re.match(r'string "(.*)"$', args[2]).group(1)
            found.append((destination, change, sequence, line))
        return found
