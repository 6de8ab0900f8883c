"""The names the package gives definitions: the module part of default entry points and
call targets."""

from __future__ import annotations

import os
import sys
from typing import Any, Callable


def module_name(fn: Callable[..., Any]) -> str:
    """The module `fn` belongs to, named as an import would name it: a function of
    `__main__` is named after the module it would be when imported (`python -m pkg.mod`
    gives "pkg.mod", `python shop.py` gives "shop"), so that a flow started by the script
    is resumed by the imported module, and the other way round. Code with no module file
    (`python -c`, an interactive session) stays "__main__"."""
    module = fn.__module__
    if module != "__main__":
        return module
    main = sys.modules.get("__main__")
    spec = getattr(main, "__spec__", None)
    if spec is not None and spec.name and spec.name != "__main__":
        return str(spec.name)
    path = getattr(main, "__file__", None)
    if isinstance(path, str) and path:
        return os.path.splitext(os.path.basename(path))[0]
    return module
