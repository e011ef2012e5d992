"""What a bug report needs to say about this installation."""
from __future__ import annotations

import platform
import sys
from typing import Optional, TextIO


def versions() -> dict[str, str]:
    """The versions of the package, its Python libraries and the C++ build.

    Returns
    -------
    dict of str to str
        vessimor, python, platform, numpy, pandas, matplotlib (or "not
        installed"), and the extension's compiler, build type and flags.
    """
    from . import _vessimor
    from ._version import __version__

    out = {"vessimor": __version__, "python": sys.version.split()[0], "platform": platform.platform()}
    for lib in ("numpy", "pandas", "matplotlib", "scipy"):
        try:
            module = __import__(lib)
            out[lib] = str(getattr(module, "__version__", "unknown"))
        except ImportError:
            out[lib] = "not installed"
    build = dict(_vessimor.build)
    out["compiler"] = build["compiler"]
    out["build_type"] = build["build_type"]
    out["flags"] = build["flags"]
    out["extension"] = str(_vessimor.__file__)
    return out


def show_versions(stream: Optional[TextIO] = None) -> None:
    """Prints the versions of the package, numpy, pandas, matplotlib and the
    C++ build's compiler and flags, one per line, for a bug report.

    Parameters
    ----------
    stream : text file, optional
        Where to print (default: standard output).
    """
    stream = sys.stdout if stream is None else stream
    info = versions()
    width = max(len(k) for k in info)
    for key, value in info.items():
        stream.write(f"{key:<{width}}  {value}\n")
