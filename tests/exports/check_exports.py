"""libtolvane.so exports exactly what the public headers declare with
TOLVANE_API: every function and global a C caller may use, and nothing of
the library's internals, the C++ runtime or GLib.

usage: check_exports.py LIBRARY HEADER...
"""
import re
import subprocess
import sys


def declared(headers):
    names = set()
    for header in headers:
        text = open(header).read()
        text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
        text = re.sub(r"^\s*#.*$", " ", text, flags=re.M)
        for declaration in re.findall(r"TOLVANE_API\b([^;{]*)", text):
            if "(" in declaration:
                # The name just before the parameter list.
                names.add(re.findall(r"(\w+)\s*\(", declaration)[-1])
            else:
                names.add(re.findall(r"(\w+)\s*$", declaration.strip())[-1])
    return names


def exported(library):
    listing = subprocess.run(["nm", "-D", "--defined-only", library],
                             check=True, capture_output=True, text=True).stdout
    return {line.split()[-1] for line in listing.splitlines() if line.strip()}


def main(library, *headers):
    want, have = declared(headers), exported(library)
    missing, extra = sorted(want - have), sorted(have - want)
    for name in missing:
        print(f"declared but not exported: {name}")
    for name in extra:
        print(f"exported but not declared: {name}")
    print(f"{len(have & want)} symbols exported as declared")
    return 1 if missing or extra else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
