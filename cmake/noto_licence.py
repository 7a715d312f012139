#!/usr/bin/python3
"""Writes the licence text that goes beside the web fonts: the copyright of Debian's Noto fonts
and the full SIL Open Font License 1.1, both taken from the package's copyright file.

  noto_licence.py DEBIAN_COPYRIGHT_FILE OUTPUT
"""

import sys


def stanzas(text: str):
    for block in text.split("\n\n"):
        fields, key = {}, None
        for line in block.split("\n"):
            if line.startswith((" ", "\t")) and key:
                fields[key].append(line[1:])
            elif ":" in line:
                key, _, value = line.partition(":")
                fields[key] = [value.strip()] if value.strip() else []
        yield fields


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        copyright_file = f.read()
    holders, licence = None, None
    for s in stanzas(copyright_file):
        if s.get("Files") == ["*"] and s.get("License") == ["OFL-1.1"]:
            holders = [l.strip() for l in s.get("Copyright", [])]
        elif "Files" not in s and s.get("License", [""])[0] == "OFL-1.1" and len(s["License"]) > 1:
            licence = ["" if l.strip() == "." else l for l in s["License"][1:]]
    if not holders or not licence:
        print(f"{sys.argv[1]}: no SIL Open Font License text for the Noto fonts", file=sys.stderr)
        return 1
    text = "The Noto fonts in this folder are cut down from Debian's fonts-noto-core.\n\n"
    text += "".join(f"Copyright {h}\n" for h in holders)
    text += "\nThis Font Software is licensed under the SIL Open Font License, Version 1.1.\n\n"
    text += "\n".join(licence).rstrip() + "\n"
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
