#!/usr/bin/env bash
# standin.sh start [--certs DIR] [--timeout S] STATE_DIR [PORT]
# standin.sh stop STATE_DIR
# standin.sh scenario STATE_DIR FILE|-
# standin.sh certs DIR
#
# Shell front of standin_ctl.py, for system() in test fixtures: "start"
# returns once the stand-in listens (exit 0) or with an error (exit 1).
exec python3 "$(dirname "${BASH_SOURCE[0]}")/standin_ctl.py" "$@"
