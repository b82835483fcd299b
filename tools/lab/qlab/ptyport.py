"""One simulated serial port: a pseudo-terminal whose slave is published as a
`/dev/cu.<name>` symlink while the port is plugged in.

The device side holds the master. It also keeps its own descriptor of the
slave open in raw mode: the master then never reads EIO between two users of
the port, and bytes a user writes before configuring the port are not mangled
by echo or line editing. Unplugging closes both, so a user of the port sees a
hang-up, and removes the symlink.

Used from the device's single event-loop thread only.
"""

import errno
import fcntl
import os
import struct
import tty

# Linux termios2: the master reads back the line speed the user set on the
# slave, which is how the device knows the baud rate it is "wired" at.
TCGETS2 = 0x802C542A
TERMIOS2 = struct.Struct("4I B 19B 2I")


class PtyPort:
    def __init__(self, name, link):
        self.name = name
        self.link = link          # /dev/cu.<name>
        self.master = None        # None while unplugged
        self.slave = None
        self.pts = None           # /dev/pts/N of the current plug
        self.dropped = 0          # bytes lost because nobody drained the port

    @property
    def plugged(self):
        return self.master is not None

    def plug(self):
        if self.plugged:
            return
        master, slave = os.openpty()
        try:
            tty.setraw(slave)
            os.set_blocking(master, False)
            os.set_inheritable(master, False)
            os.set_inheritable(slave, False)
            pts = os.ttyname(slave)
            self._publish(pts)
        except BaseException:
            os.close(master)
            os.close(slave)
            raise
        self.master, self.slave, self.pts = master, slave, pts

    def unplug(self):
        if not self.plugged:
            return
        self._withdraw()
        os.close(self.master)
        os.close(self.slave)
        self.master = self.slave = self.pts = None

    def speed(self):
        """The line speed the port's user configured, 0 when unplugged."""
        if not self.plugged:
            return 0
        fields = TERMIOS2.unpack(fcntl.ioctl(self.master, TCGETS2, bytes(TERMIOS2.size)))
        return fields[-2]

    def read(self):
        try:
            return os.read(self.master, 65536)
        except BlockingIOError:
            return b""
        except OSError as e:
            if e.errno == errno.EIO:
                return b""
            raise

    def write(self, data):
        """Writes what the port takes now; the rest is dropped, as a device's
        UART drops output nobody reads. Returns the number of bytes taken."""
        if not self.plugged:
            return 0
        try:
            n = os.write(self.master, data)
        except BlockingIOError:
            n = 0
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            n = 0
        self.dropped += len(data) - n
        return n

    def _publish(self, pts):
        if os.path.islink(self.link) and _stale(self.link):
            os.unlink(self.link)  # left by an earlier plug of this port
        os.symlink(pts, self.link)

    def _withdraw(self):
        # Only remove the link while it still points at this port's pty.
        try:
            if os.readlink(self.link) == self.pts:
                os.unlink(self.link)
        except OSError:
            pass


def _stale(link):
    """A symlink into /dev/pts whose terminal no longer exists."""
    try:
        target = os.readlink(link)
    except OSError:
        return False
    return target.startswith("/dev/pts/") and not os.path.exists(link)
