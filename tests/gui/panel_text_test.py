"""The OCR matcher never takes one text of the panel for another.

Usage: python3 panel_text_test.py
"""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from screenshots import PANEL_TEXTS, reads_as  # noqa: E402

FAILURES = os.path.join(HERE, "..", "..", "vpn_gui", "failure.cpp")


class PanelTextTest(unittest.TestCase):
    def test_every_text_reads_as_itself_and_as_no_other(self):
        for seen in PANEL_TEXTS:
            for expected in PANEL_TEXTS:
                with self.subTest(seen=seen, expected=expected):
                    self.assertEqual(reads_as(seen, expected), seen == expected)

    def test_near_misses(self):
        cases = [
            # (what OCR read, what the test expects, accepted)
            ("The tunnel service did not stop.", "The tunnel service did not start.", False),
            ("The tunnel service did not start.", "The tunnel service did not stop.", False),
            ("Disconnecting...", "Connecting...", False),
            ("Click the carrot to connece.", "Click the carrot to connect.", True),
            ("| Click the carrot to connect. —", "Click the carrot to connect.", True),
            ("The tunnel service did not stap.", "The tunnel service did not start.", False),
            ("Please enter login 1D above.", "Please enter login ID above.", True),
            ("", "", True),
            ("Handshake at 12:00:03", "", False),
        ]
        for seen, expected, accepted in cases:
            with self.subTest(seen=seen, expected=expected):
                self.assertEqual(reads_as(seen, expected), accepted)

    def test_several_texts_in_one_reading(self):
        seen = "Login ID:\n| |\nPlease enter login ID above.\nForce Disconnect\nLocation:\nHolland"
        for text in ("Login ID:", "Please enter login ID above.", "Force Disconnect", "Holland"):
            self.assertTrue(reads_as(seen, text), text)
        self.assertFalse(reads_as(seen, "Click the carrot to connect."))

    def test_the_list_holds_every_failure_text(self):
        with open(FAILURES) as f:
            texts = re.findall(r'return "([^"]+)";', f.read())
        self.assertGreater(len(texts), 10)
        self.assertEqual(sorted(set(texts) - set(PANEL_TEXTS)), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
