"""The Linux window logs the tunnel service's lines of a change once each and
in order, also when a Log signal is lost (the service's test build drops the
one it is told to): the change's answer fills the gap.

Usage: tests/gui/xvfb.sh 1024x1100x24 python3 test_linux_log_lines.py \\
           BIN_DIR ARTIFACT_DIR CERTS_DIR CONFIG_DIR
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_fixture as sf  # noqa: E402
from service_fixture import LOGIN_ID  # noqa: E402

# The service's test build reports each line it logs on standard error,
# which the test's bus keeps in its log.
PROBE = "debug-log| "


class LogLinesTest(sf.ServiceFixture):
    def service_lines(self):
        """The lines the service logged, in order."""
        with open(self.bus.daemon_log, errors="replace") as f:
            return [line[len(PROBE):] for line in f.read().splitlines() if line.startswith(PROBE)]

    def check_lines(self, dropped):
        env = {} if dropped is None else {"THISTLECOVE_TEST_DROP_LOG_LINE": dropped}
        client = self.start(f"lines-{dropped}", saved_id=LOGIN_ID.encode(), env=env)
        client.click_on("control", wait=2.0)
        client.wait_log("VPN connected.")
        sent = self.service_lines()
        self.assertGreater(len(sent), 2, sent)
        logged = [line for line in client.debug_log() if line in sent]
        self.assertEqual(logged, sent, "the window's log lost, repeated or moved a line")


# Each case a bus and service of its own: the drop is the service's setting.
for _dropped in (None, "0", "2"):
    setattr(LogLinesTest, f"test_lines_in_order_{_dropped or 'all_sent'}_lost",
            lambda self, d=_dropped: self.check_lines(d))


if __name__ == "__main__":
    sf.run(LogLinesTest)
