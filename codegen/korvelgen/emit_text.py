"""Placeholder emitter: writes the files it owns, still empty."""

from .cpp import HEADER_BANNER

FILES = (
    "include/vemra/iface/korvel/text.h",
    "src/korvel_tostring.inc",
    "src/korvelstructimpl_text.inc",
)


def _guard(path):
    return path.replace("/", "_").replace(".", "_").upper()


def outputs(description):
    result = {}
    for path in FILES:
        if path.endswith(".h"):
            g = _guard(path)
            result[path] = f"{HEADER_BANNER}#ifndef {g}\n#define {g}\n#endif\n"
        else:
            result[path] = HEADER_BANNER
    return result
