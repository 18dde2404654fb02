"""A read-only FUSE file system that shows a directory as it is, except that
reads of a file can be made to stall, as on a network share that stops
answering.

    python3 stallfs.py SOURCE MOUNTPOINT CONTROL

While CONTROL/NAME.hold exists, every read of NAME waits (for 120 s at most);
removing it lets them go. Each read that starts waiting and each that is let
go prints a line, "held NAME" or "let go NAME", on standard output. While
CONTROL/NAME.eio exists, every read of NAME fails with EIO, as on a disk with
bad sectors or a share that drops its connection, and prints "failed NAME".
While CONTROL/delay holds a number, every read of every file answers that many
milliseconds late, as on a slow network share. Direct I/O, so that no read is
served from the page cache. Runs in the foreground until unmounted or stopped
by SIGTERM; Debian's python3-fusepy.
"""

import errno
import os
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations

HOLD_LIMIT = 120.0  # seconds a read may be held, so that nothing stays stuck for good


class StallFS(Operations):
    def __init__(self, source, control):
        self.source, self.control = source, control
        self.print_lock = threading.Lock()

    def _path(self, path):
        return os.path.join(self.source, path.lstrip("/"))

    def _say(self, line):
        with self.print_lock:
            print(line, flush=True)

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self._path(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        keys = ("st_mode", "st_size", "st_nlink", "st_uid", "st_gid", "st_atime", "st_mtime", "st_ctime")
        return {k: getattr(st, k) for k in keys}

    def readdir(self, path, fh):
        return [".", ".."] + sorted(os.listdir(self._path(path)))

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise FuseOSError(errno.EROFS)
        return os.open(self._path(path), os.O_RDONLY)

    def _delay(self):
        try:
            with open(os.path.join(self.control, "delay")) as f:
                return float(f.read().strip() or 0) / 1000.0
        except (OSError, ValueError):
            return 0.0

    def read(self, path, size, offset, fh):
        name = os.path.basename(path)
        delay = self._delay()
        if delay:
            time.sleep(delay)
        if os.path.exists(os.path.join(self.control, name + ".eio")):
            self._say(f"failed {name}")
            raise FuseOSError(errno.EIO)
        hold = os.path.join(self.control, name + ".hold")
        if os.path.exists(hold):
            self._say(f"held {name}")
            deadline = time.monotonic() + HOLD_LIMIT
            while os.path.exists(hold) and time.monotonic() < deadline:
                time.sleep(0.01)
            self._say(f"let go {name}")
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)


if __name__ == "__main__":
    source, mountpoint, control = sys.argv[1:4]
    FUSE(StallFS(source, control), mountpoint, foreground=True, ro=True, direct_io=True,
         fsname="stallfs")
