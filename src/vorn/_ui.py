"""`python -m vorn ui`: a local web page of a journal's flows.

    python -m vorn ui [--journal LOCATION] [--events DIR] [--host 127.0.0.1] [--port 8470]
                      [--allow-actions] [--refresh SECONDS]

It serves the flows newest first (filtered by status and entry point, searched by flow
id, paged), each flow's record, steps and timeline (attempts and waits from the event
feed when --events names its directory), refreshed while flows run. It only reads the
journal unless --allow-actions is given, which adds buttons to revive a dead flow and to
cancel one that has not completed. It listens on the loopback address unless --host says otherwise; every page shows the
journal's flows, inputs and payloads, so think before exposing it.

Needs the `ui` extra (aiohttp and Jinja2): pip install 'vorn_core[ui]'.
"""

from __future__ import annotations

import argparse
import asyncio
import importlib
import socket
import sys
from typing import TYPE_CHECKING, List, Optional, Sequence

from . import _config

if TYPE_CHECKING:
    from aiohttp import web

DEFAULT_PORT = 8470
EXTRA_MODULES = ("aiohttp", "jinja2")
INSTALL_HINT = "pip install 'vorn_core[ui]'"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m vorn ui",
        description="Serve a local web page of a journal's flows, their steps and timelines.")
    parser.add_argument("--journal", default=_config.DEFAULT_JOURNAL, metavar="LOCATION",
                        help="the journal: a path, file:PATH or postgres://... "
                             "(default %(default)s)")
    parser.add_argument("--events", metavar="DIR",
                        help="the event feed's directory (usually .vorn/events), for the "
                             "attempts and waits of the timeline")
    parser.add_argument("--host", default="127.0.0.1",
                        help="the address to listen on (default %(default)s: this machine only)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help="the port (default %(default)s; 0 picks a free one)")
    parser.add_argument("--allow-actions", action="store_true",
                        help="offer actions that change the journal (revive a dead flow, cancel "
                             "one that has not completed)")
    parser.add_argument("--refresh", type=float, default=2.0, metavar="SECONDS",
                        help="how often an open page refreshes itself (default %(default)s; "
                             "0 never)")
    return parser


def missing_modules() -> List[str]:
    """The modules of the ui extra that cannot be imported."""
    missing = []
    for name in EXTRA_MODULES:
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    return missing


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(list(sys.argv[1:] if argv is None else argv))
    missing = missing_modules()
    if missing:
        print(f"python -m vorn ui needs {' and '.join(missing)}, from the ui extra: "
              f"{INSTALL_HINT}", file=sys.stderr)
        return 2
    if not 0 <= args.port <= 65535:
        print(f"python -m vorn ui: --port must be 0 to 65535, got {args.port}", file=sys.stderr)
        return 2
    import vorn_core

    from .ui import app, journal

    try:
        handle = journal.open_journal(args.journal)
    except (journal.JournalMissing, ValueError) as e:
        print(f"python -m vorn ui: {e}", file=sys.stderr)
        return 1
    except vorn_core.VornCoreError as e:  # a journal that cannot be opened
        print(f"python -m vorn ui: journal {journal.shown_location(args.journal)}: "
              f"{' '.join(str(e).split())}", file=sys.stderr)
        return 1
    try:
        sock = _listen(args.host, args.port)
    except OSError as e:
        print(f"python -m vorn ui: cannot listen on {args.host}:{args.port}: {e}",
              file=sys.stderr)
        return 1
    port = sock.getsockname()[1]
    settings = app.Settings(
        view=journal.JournalView(handle, args.journal), events_dir=args.events,
        allow_actions=args.allow_actions, refresh_s=max(args.refresh, 0.0),
        hosts=app.own_hosts(args.host, port))
    shown = f"[{args.host}]" if ":" in args.host else args.host
    print(f"serving the flows of {settings.view.shown} on http://{shown}:{port}/ "
          f"({'actions allowed' if args.allow_actions else 'read-only'}; Ctrl-C stops)",
          flush=True)
    try:
        asyncio.run(_serve(app.make_app(settings), sock))
    except KeyboardInterrupt:
        pass
    return 0


def _listen(host: str, port: int) -> socket.socket:
    """A listening socket at host:port (port 0: a free one)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.listen(128)
    except OSError:
        sock.close()
        raise
    return sock


async def _serve(application: web.Application, sock: socket.socket) -> None:
    from aiohttp import web

    runner = web.AppRunner(application, access_log=None)
    await runner.setup()
    try:
        await web.SockSite(runner, sock).start()
        await asyncio.Event().wait()
    finally:
        await runner.cleanup()
