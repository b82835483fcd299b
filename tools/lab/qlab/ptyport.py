"""One simulated serial port: a pseudo-terminal whose slave is published as
`/dev/cu.<name>` while the port is plugged in.

The published entry is what a real adapter's is: a character device node,
whatever way a program looks at it (the directory entry's type, lstat, stat,
open). A node with the pseudo-terminal's numbers alone cannot be opened (the
kernel finds a slave only through its devpts entry), so the slave is
bind-mounted onto the node. `unpublish` undoes both.

The device side holds the master. It also keeps its own descriptor of the
slave open in raw mode: the master then never reads EIO between two users of
the port, and bytes a user writes before configuring the port are not mangled
by echo or line editing. Unplugging closes both, so a user of the port sees a
hang-up, and removes the node.

Used from the device's single event-loop thread only.
"""

import ctypes
import ctypes.util
import errno
import fcntl
import os
import stat
import struct
import termios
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

    def discard_unread(self):
        """Drops what the port's user has not read yet."""
        if self.plugged:
            termios.tcflush(self.slave, termios.TCIFLUSH)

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
        if is_port_node(self.link):
            unpublish(self.link)  # left by an earlier plug of this port
        os.mknod(self.link, 0o600 | stat.S_IFCHR, os.stat(pts).st_rdev)
        try:
            _mount_bind(pts, self.link)
        except BaseException:
            os.unlink(self.link)
            raise

    def _withdraw(self):
        # Only remove the node while it is still this port's terminal.
        try:
            if is_port_node(self.link) and os.stat(self.link).st_rdev == os.stat(self.pts).st_rdev:
                unpublish(self.link)
        except OSError:
            pass


# Pseudo-terminal slaves use these device majors (UNIX98_PTY_SLAVE_MAJOR and
# the seven after it).
PTS_MAJORS = range(136, 144)
MS_BIND = 4096
MNT_DETACH = 2
_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


def is_port_node(path):
    """Whether `path` is a node this lab publishes: a character device with a
    pseudo-terminal's numbers (links and foreign devices are not)."""
    try:
        info = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISCHR(info.st_mode) and os.major(info.st_rdev) in PTS_MAJORS


def is_stale_node(path):
    """Whether `path` is a published port whose terminal has gone: the node
    still carries a pseudo-terminal slave's mount, but no open pair owns that
    slave any more (its device was killed before it could withdraw the port).
    Opening such a node fails with EIO, yet a port listing still shows it. A
    node not yet mounted (another lab publishing it right now) is not stale."""
    if not is_port_node(path):
        return False
    try:
        mounted = os.stat(path)
        if mounted.st_dev != os.stat("/dev/pts").st_dev:
            return False
    except OSError:
        return False
    major, minor = os.major(mounted.st_rdev), os.minor(mounted.st_rdev)
    if major not in PTS_MAJORS:
        return False
    try:
        live = os.stat("/dev/pts/%d" % ((major - PTS_MAJORS.start) * 256 + minor))
    except FileNotFoundError:
        return True
    return not os.path.samestat(mounted, live)


def sweep_stale(prefix):
    """Removes every stale port node whose path starts with `prefix`; returns
    their paths."""
    directory, start = os.path.split(prefix)
    removed = []
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if name.startswith(start) and is_stale_node(path):
            try:
                unpublish(path)
                removed.append(path)
            except OSError:
                pass
    return removed


def unpublish(path):
    """Detaches the terminal mounted on a port node (if any) and removes the
    node. Safe on a node whose terminal has gone."""
    _libc.umount2(os.fsencode(path), MNT_DETACH)
    os.unlink(path)


def _mount_bind(source, target):
    if _libc.mount(os.fsencode(source), os.fsencode(target), None, MS_BIND, None) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), target)
