#!/usr/bin/env python3
"""The companion app's flow on a virtual drive: find the drive, show the hint,
log in, list and read a hidden file, log out.

    companion_app.py WORKDIR     (UFDK_TOOL names the ufdk tool; default: ufdk)
"""

import os
import pathlib
import subprocess
import sys

import ufdk


def prepare_stick(work: pathlib.Path) -> pathlib.Path:
    """A drive as the line ships it: a password, a hint and a file in the hidden area."""
    image = work / "stick.img"
    work.mkdir(parents=True, exist_ok=True)
    image.unlink(missing_ok=True)
    subprocess.run([os.environ.get("UFDK_TOOL", "ufdk"), "emu", "create", str(image),
                    "--family", "tv7122", "--size", "64M", "--hidden", "2048"],
                   check=True, stdout=subprocess.DEVNULL)
    drive = ufdk.attach("E", image)
    drive.password.change("", "open sesame", "the cave")
    drive.hidden.init()
    drive.hidden.put("welcome.txt", b"Thank you for choosing this drive.\n")
    drive.detach()
    return image


def companion_app(password: str) -> None:
    drive = next(d for d in ufdk.scan() if d.kind != "cdrom")
    print(f"found {drive.family} at {drive.letter}: (serial {drive.serial})")
    if drive.password.exists:
        tries = drive.password.tries_left
        print(f"hint: {drive.password.hint}  ({f'{tries} tries left' if tries else 'no retry limit'})")
    with drive.private(password):
        for name in drive.hidden.list():
            print(f"{name}: {drive.hidden.get(name).decode().strip()}")
    print("logged out" if not drive.is_private_shown else "still private!")


def main() -> int:
    image = prepare_stick(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "companion-work"))
    ufdk.attach("E", image)
    try:
        companion_app("open sesame")
        companion_app("wrong guess")
    except ufdk.PasswordRefused as refused:
        print(f"refused: {refused}")
        return 0
    return 1  # the wrong guess must be refused


if __name__ == "__main__":
    sys.exit(main())
