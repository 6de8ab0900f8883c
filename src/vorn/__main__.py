"""`python -m vorn COMMAND ...`: the package's commands.

    python -m vorn worker MODULE [MODULE ...]   recovers pending flows, now and every interval
    python -m vorn ui                          a local web page of the journal's flows

Each command lives in its own module, imported only when it is asked for.
"""

from __future__ import annotations

import importlib
import sys
from typing import Optional, Sequence

# command -> (module, one line of help); each module has main(argv) -> exit status.
COMMANDS = {
    "worker": ("vorn._worker", "recover pending flows of the given modules, now and every interval"),
    "ui": ("vorn._ui", "serve a local web page of the journal's flows"),
}


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    if not args or args[0] in ("-h", "--help"):
        lines = ["usage: python -m vorn COMMAND [ARGS ...]", "", "commands:"]
        lines += [f"  {name:<8} {text}" for name, (_, text) in COMMANDS.items()]
        print("\n".join(lines), file=sys.stdout if args else sys.stderr)
        return 0 if args else 2
    entry = COMMANDS.get(args[0])
    if entry is None:
        print(f"python -m vorn: unknown command {args[0]!r} (known: {', '.join(COMMANDS)})",
              file=sys.stderr)
        return 2
    module = importlib.import_module(entry[0])
    status: int = module.main(args[1:])
    return status


if __name__ == "__main__":
    sys.exit(main())
