"""python3 -m ufdk [-d LETTER=TARGET]... scan | info LETTER"""

from __future__ import annotations

import argparse
import sys

import ufdk


def _attach(specs: list[str]) -> None:
    for spec in specs:
        letter, sep, target = spec.partition("=")
        if not sep or len(letter) != 1:
            raise SystemExit(f"ufdk: -d takes LETTER=TARGET, not {spec!r}")
        ufdk.attach(letter, target)


def _scan() -> int:
    for drive in ufdk.scan():
        print(f"{drive.letter}:  {drive.kind or '?':<20} lun {drive.lun}")
    return 0


def _info(letter: str) -> int:
    drive = ufdk.Drive(letter)
    caps = drive.capacities
    print(f"family:    {drive.family}")
    print(f"serial:    {drive.serial!r}")
    print(f"usb ids:   {drive.identity.vid}:{drive.identity.pid}")
    print(f"public:    {caps.public} sectors")
    print(f"cdrom:     {caps.cdrom} sectors")
    print(f"hidden:    {caps.hidden} sectors")
    print(f"password:  {'set' if drive.password.exists else 'none'}")
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m ufdk")
    parser.add_argument("-d", "--drive", action="append", default=[],
                        metavar="LETTER=TARGET", help="attach a virtual drive image or a device")
    verbs = parser.add_subparsers(dest="verb", required=True)
    verbs.add_parser("scan", help="list the supported drive letters")
    info = verbs.add_parser("info", help="show one drive")
    info.add_argument("letter")
    args = parser.parse_args(argv)
    try:
        _attach(args.drive)
        return _scan() if args.verb == "scan" else _info(args.letter)
    except ufdk.Error as error:
        print(f"ufdk: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
