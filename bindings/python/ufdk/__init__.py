"""Python access to libufdk: find drives, read and set their identity, guard
the private area, keep files in the hidden area, provision drives.

    import ufdk
    drive = ufdk.attach("E", "stick.img")
    print(drive.family, drive.serial, drive.password.hint)
    with drive.private("secret"):
        print(drive.hidden.list())

Every failed call raises ufdk.Error (or a subclass) with the library's code,
name and sentence; the last result is kept per thread by the library.
"""

from ._native import DiskInfo, RemovablePartition, StoreCheck, SysInfo, lib
from .drive import (Capacities, CdRom, Drive, HiddenStore, Identity, Partitions, Password, Protection,
                    attach, attach_usb, provision, scan, version)
from .errors import (Cancelled, Error, FileNotFound, NoDrive, NotSupported, PasswordRefused,
                     StoreFull, WriteProtected, describe, last_result)

__all__ = [
    "Cancelled", "Capacities", "CdRom", "DiskInfo", "Drive", "Error", "FileNotFound",
    "HiddenStore", "Identity", "NoDrive", "NotSupported", "Partitions", "Password",
    "PasswordRefused", "Protection", "RemovablePartition", "StoreCheck", "StoreFull", "SysInfo",
    "WriteProtected", "attach", "attach_usb", "describe", "last_result", "lib", "provision",
    "scan", "version",
]
