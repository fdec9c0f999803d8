#!/usr/bin/env python3
"""korvelgen: generate the regular code of the Korvel component.

    korvelgen.py --idl idl/korvel.idl --out <dir>

Reads the interface description and writes headers under <dir>/include and
sources to include under <dir>/src. A file is rewritten only when its text
changes, so an unchanged description rebuilds nothing.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from korvelgen import emit_interfaces, emit_text, emit_types, emit_wire_tables, model  # noqa: E402

EMITTERS = (emit_types, emit_interfaces, emit_text, emit_wire_tables)


def generate(description):
    outputs = {}
    for emitter in EMITTERS:
        for path, text in emitter.outputs(description).items():
            if path in outputs:
                raise SystemExit(f"korvelgen: {path} emitted twice")
            outputs[path] = text
    return outputs


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--idl", required=True)
    parser.add_argument("--out")
    parser.add_argument("--list", action="store_true", help="print the files it writes and stop")
    args = parser.parse_args()
    try:
        description = model.load(args.idl)
    except model.DescriptionError as error:
        raise SystemExit(f"korvelgen: {error}")
    outputs = generate(description)
    if args.list:
        print("\n".join(sorted(outputs)))
        return
    if not args.out:
        parser.error("--out is required")
    for path, text in outputs.items():
        write_if_changed(os.path.join(args.out, path), text)


if __name__ == "__main__":
    main()
