"""Writing a file as the programs do: into a temporary beside it
(".NAME.partPID-N", the user's usual file mode), synced, renamed over it and
the folder synced, so that a reader finds it whole or as it was before. A
target that exists and is not a regular file (a device, a pipe) is written
in place and never replaced; a symbolic link is followed."""
from __future__ import annotations

import itertools
import os
import stat
from pathlib import Path
from typing import Callable

_counter = itertools.count(1)


def _sync_folder(folder: Path) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def write_atomically(out: Path, write: Callable[[str], None]) -> None:
    """Calls `write(path)` to write the file's bytes to a path, then puts
    them at `out`."""
    out = Path(os.path.realpath(out)) if os.path.islink(out) else Path(out)
    try:
        if not stat.S_ISREG(os.stat(out).st_mode):
            write(str(out))
            return
    except FileNotFoundError:
        pass
    folder = out.parent if str(out.parent) else Path(".")
    while True:
        tmp = folder / f".{out.name[:64]}.part{os.getpid()}-{next(_counter)}"
        try:
            # 0666 less the umask: the mode every other file of the user gets.
            os.close(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            break
        except FileExistsError:
            continue
    try:
        write(str(tmp))
        fd = os.open(tmp, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(tmp, out)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    _sync_folder(folder)
