#!/usr/bin/env python3
"""Writes tarvexctl as one runnable file: a `#!/usr/bin/env python3` line,
then a zip of the package with the build's buildinfo.py in place of the
source's. The entries are stored, not compressed, and dated 1980-01-01, so
the same sources give the same bytes.

    make_zipapp.py OUTPUT CONFIGURED_BUILDINFO PACKAGE_FILE...
"""

import os
import sys
import zipfile

PACKAGE = "tarvexctl"
SHEBANG = b"#!/usr/bin/env python3\n"
# The zip's own __main__.py, which python3 runs when given the file.
MAIN = b"from tarvexctl.cli import entry\n\nentry()\n"


def entry(name, data):
    info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
    info.external_attr = 0o644 << 16
    return info, data


def entries(buildinfo, sources):
    yield entry("__main__.py", MAIN)
    for path in sorted(sources, key=os.path.basename):
        name = os.path.basename(path)
        with open(buildinfo if name == "buildinfo.py" else path, "rb") as source:
            yield entry("%s/%s" % (PACKAGE, name), source.read())


def main(output, buildinfo, *sources):
    if "buildinfo.py" not in {os.path.basename(s) for s in sources}:
        sys.exit("make_zipapp.py: the package's buildinfo.py is not among its files")
    temporary = output + ".tmp"
    with open(temporary, "wb") as out:
        out.write(SHEBANG)
        with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
            for info, data in entries(buildinfo, sources):
                archive.writestr(info, data)
    os.chmod(temporary, 0o755)
    os.replace(temporary, output)


if __name__ == "__main__":
    main(*sys.argv[1:])
