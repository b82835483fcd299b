"""Sends WM_DELETE_WINDOW to a window, as a window manager does when its
close button is pressed: wm_delete.py <display> <window id>. Runs under
Debian's python3, which has python3-xlib."""

import sys

from Xlib import X, display, protocol

d = display.Display(sys.argv[1])
window = d.create_resource_object("window", int(sys.argv[2]))
event = protocol.event.ClientMessage(
    window=window, client_type=d.intern_atom("WM_PROTOCOLS"),
    data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
window.send_event(event, event_mask=X.NoEventMask)
# A round trip before closing: once the server has answered, it has
# handled the message. The server drops a client whose connection has hung
# up together with the requests it has not read yet, so closing straight
# after a flush lost the message now and then (27 of 200 sends under Xvfb
# to a plain X window, none after a round trip), which looked like a
# launcher ignoring the request. C Xlib's XCloseDisplay syncs first.
d.sync()
d.close()
