"""python3 -m vessimor: the package's command line (see vessimor.cli)."""
import sys

from .cli import main

sys.exit(main())
