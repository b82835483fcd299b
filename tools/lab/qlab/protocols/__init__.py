"""Device-side protocols a simulated device speaks on its ports.

Each protocol is a class taking (device, port) with four hooks, all called on
the device's event-loop thread:

- `on_bytes(data)`: bytes the port's user wrote;
- `on_booted()`: the device finished starting (after a reboot or a flash);
- `on_reset(unplugged)`: the device is restarting, or (`unplugged` true) the
  port vanished, so per-connection state must go;
- `on_flashed()`: new scripts were flashed (the restart follows), so what the
  previous program set up must go.

A port runs every protocol listed for it and hands each one all incoming
bytes; each protocol picks out its own traffic (the console its "#QLAB" lines,
a framed protocol its frames) and ignores the rest, as a real device's
firmware would. `PROTOCOLS` maps the names used by the description to the
classes. A protocol with a `control(request)` method also answers the
control op of its own name (for example {"op": "wdx", "port": ...}).
"""

from .base import Protocol  # noqa: F401  (the base class of every protocol)
from .console import Console
from .storage import Storage
from .wdx import Wdx

PROTOCOLS = {"console": Console, "wdx": Wdx, "storage": Storage}
