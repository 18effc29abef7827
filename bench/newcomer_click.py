#!/usr/bin/python3
"""Clicks a widget of a running program by its accessibility identifier, through the
accessibility bus as assistive tools do. Usage: newcomer_click.py PID ID [SECONDS]"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def find(node, wanted, depth=0):
    if node is None or depth > 60:
        return None
    try:
        if node.get_accessible_id() == wanted:
            return node
        count = node.get_child_count()
    except gi.repository.GLib.Error:
        return None
    for i in range(count):
        found = find(node.get_child_at_index(i), wanted, depth + 1)
        if found is not None:
            return found
    return None


def main():
    pid, wanted = int(sys.argv[1]), sys.argv[2]
    deadline = time.monotonic() + float(sys.argv[3] if len(sys.argv) > 3 else 10)
    while time.monotonic() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None or app.get_process_id() != pid:
                continue
            widget = find(app, wanted)
            if widget is not None:
                Atspi.Action.do_action(widget, 0)
                return 0
        time.sleep(0.05)
    print(f"no widget {wanted!r} in process {pid}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
