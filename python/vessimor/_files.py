"""Writing a file as the programs do: into a temporary beside it
(".NAME.partPID-START-N", the user's usual file mode), synced, renamed over
it and the folder synced, so that a reader finds it whole or as it was
before. A target that exists and is not a regular file (a device, a pipe)
is written in place and never replaced; a symbolic link at the target is
followed (the regular file it names is replaced, not the link). The
temporary is created with O_EXCL and O_NOFOLLOW and written through the
descriptor that created it, so it never follows a link."""
from __future__ import annotations

import itertools
import os
import stat
from pathlib import Path
from typing import BinaryIO, Callable

_counter = itertools.count(1)


def _process_tag() -> str:
    """"PID-START": the process id and its start time in clock ticks since
    boot, as the programs name their temporaries, so that a later writer can
    tell a stopped writer's temporaries from those of a running one."""
    start = "0"
    try:
        with open(f"/proc/{os.getpid()}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        start = fields[19].decode()
    except (OSError, IndexError):
        pass
    return f"{os.getpid()}-{start}"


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


def write_atomically(out: Path, write: Callable[[BinaryIO], None]) -> None:
    """Calls `write(f)` with a binary file open for writing to produce the
    file's bytes, then puts them at `out`."""
    out = Path(os.path.realpath(out)) if os.path.islink(out) else Path(out)
    try:
        if not stat.S_ISREG(os.stat(out).st_mode):
            with open(out, "wb") as f:
                write(f)
            return
    except FileNotFoundError:
        pass
    folder = out.parent if str(out.parent) else Path(".")
    tag = _process_tag()
    while True:
        tmp = folder / f".{out.name[:64]}.part{tag}-{next(_counter)}"
        try:
            # 0666 less the umask: the mode every other file of the user gets.
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
            break
        except FileExistsError:
            continue
        except OSError as e:
            # Named by the file asked for, not by its temporary.
            raise OSError(e.errno, e.strerror, str(out)) from None
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, out)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    _sync_folder(folder)
