"""The C API of libufdk, declared one to one with include/ufdk/ufdk.h.

Nothing here adds behaviour: each export keeps its name, argument types and
return type, so code written against the header reads the same in Python.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import pathlib
import sys

from ctypes import (POINTER, Structure, c_char, c_char_p, c_int, c_int32,
                    c_uint8, c_uint32, c_uint64, c_void_p, c_ssize_t, c_size_t)

c_intptr_t, c_uintptr_t = c_ssize_t, c_size_t  # pointer-sized on every platform ctypes knows

# The library prints its load lines on standard output unless told not to;
# they would mix with a caller's own output.
os.environ.setdefault("UFDK_LOAD_LINES", "off")

_WINDOWS = sys.platform == "win32"
_LIBRARY_NAMES = ["UFDK.dll"] if _WINDOWS else ["libufdk.so.2", "libufdk.so"]


def _candidates():
    explicit = os.environ.get("UFDK_LIBRARY")
    if explicit:
        yield explicit
        return
    here = pathlib.Path(__file__).resolve().parent
    for name in _LIBRARY_NAMES:
        beside = here / name
        if beside.exists():
            yield str(beside)
    found = ctypes.util.find_library("ufdk") or ctypes.util.find_library("UFDK")
    if found:
        yield found
    yield from _LIBRARY_NAMES


def _load():
    errors = []
    loader = ctypes.CDLL  # the exports are cdecl on every platform
    for candidate in _candidates():
        try:
            return loader(candidate)
        except OSError as exc:
            errors.append(f"{candidate}: {exc}")
    raise OSError("libufdk not found (set UFDK_LIBRARY to its path): " + "; ".join(errors))


lib = _load()

# ---- Records (packed as in the header) -------------------------------------


class DiskInfo(Structure):
    _pack_ = 1
    _fields_ = [("Path", c_char * 260), ("Serial", c_char * 26),
                ("DiskKind", c_uint8), ("LunIndex", c_uint8)]


class SysInfo(Structure):
    _pack_ = 1
    _fields_ = [("VidText", c_char * 5), ("PidText", c_char * 5),
                ("VendorText", c_char * 9), ("ProductText", c_char * 17),
                ("RevisionText", c_char * 5), ("SerialText", c_char * 25)]


class RemovablePartition(Structure):
    _pack_ = 1
    _fields_ = [("TotalSectors", c_uint32), ("PrivateSectors", c_uint32),
                ("PasswordText", c_char * 17), ("HintText", c_char * 33),
                ("VolumeLabel", c_char * 12)]


class Protection(Structure):
    _fields_ = [("Kind", c_uint32), ("LongestPassword", c_uint32), ("LongestHint", c_uint32)]


PROTECTION_NONE, PROTECTION_PLAIN_TEXT, PROTECTION_ENCIPHERED = 0, 1, 2


class StoreCheck(Structure):
    _fields_ = [(name, c_uint32) for name in (
        "Code", "Sound", "Files", "DirSectors", "DataCapacity", "AllocatedSectors",
        "UsedSectors", "NextFreeSector", "SlotsInUse", "SlotLimit", "Problems", "Notes")]


class Message(Structure):
    _fields_ = [("message", c_uint32), ("wParam", c_uintptr_t), ("lParam", c_intptr_t)]


def _check_layout():
    expected = {
        DiskInfo: 288, SysInfo: 66, RemovablePartition: 70, StoreCheck: 48, Protection: 12,
        Message: 4 + ctypes.sizeof(c_void_p) + ctypes.sizeof(c_void_p)
        + (ctypes.sizeof(c_void_p) - 4),
    }
    for record, size in expected.items():
        if ctypes.sizeof(record) != size:
            raise ImportError(f"{record.__name__} is {ctypes.sizeof(record)} bytes, not {size}")
    offsets = [(DiskInfo.Serial, 260), (DiskInfo.DiskKind, 286), (DiskInfo.LunIndex, 287),
               (RemovablePartition.PrivateSectors, 4), (RemovablePartition.PasswordText, 8),
               (RemovablePartition.HintText, 25), (RemovablePartition.VolumeLabel, 58)]
    for field, offset in offsets:
        if field.offset != offset:
            raise ImportError(f"a record field is at {field.offset}, not {offset}")


_check_layout()

TraceHandler = ctypes.CFUNCTYPE(None, c_char_p, c_void_p)
WriteProgressSink = ctypes.CFUNCTYPE(None, c_uint64, c_void_p)
ProgressCallback = ctypes.CFUNCTYPE(None, c_char_p, c_uint64, c_uint64, c_void_p)

# name: (return type, argument types). Letters are single bytes (c_char).
SIGNATURES = {
    # library frame
    "UFDK_GetVersion": (c_uint32, [c_uint32]),
    "test": (c_int32, [c_char_p, c_int32]),
    # extension calls
    "UFDK_SetTraceHandler": (None, [TraceHandler, c_void_p]),
    "UFDK_AttachDrive": (c_int, [c_char, c_char_p]),
    "UFDK_DetachDrive": (c_int, [c_char]),
    "UFDK_GetVolumeInfo": (c_int, [c_char, c_char_p, c_uint32, c_char_p, c_uint32]),
    "UFDK_IsValidVolumeLabel": (c_int, [c_char_p]),
    "UFDK_SetVolumeLabel": (c_int, [c_char, c_char_p]),
    "UFDK_AttachUsbDrives": (c_int, [c_char]),
    "UFDK_GetControllerFamily": (c_int, [c_char]),
    "UFDK_GetPasswordTriesLeft": (c_int, [c_char, POINTER(c_uint32), POINTER(c_uint32)]),
    "UFDK_GetProtection": (c_int, [c_char, POINTER(Protection)]),
    "UFDK_SetWriteProgressSink": (None, [WriteProgressSink, c_void_p]),
    # provisioning
    "UFDK_CheckRecipe": (c_int, [c_char_p, c_char_p, c_char, c_char_p, c_uint32]),
    "UFDK_ProvisionDrive": (c_int, [c_char, c_char_p, c_char_p, c_char_p, c_char_p, ProgressCallback,
                                    c_void_p, c_char_p, c_uint32]),
    "UFDK_CancelProvision": (c_int, [c_char]),
    "UFDK_CancelCall": (c_int, [c_char]),
    "UFDK_GetDriveAccessProblem": (c_int, [c_char, c_char_p, c_uint32]),
    "UFDK_CheckHiddenStore": (c_int, [c_char, POINTER(StoreCheck), c_char_p, c_uint32]),
    "UFDK_CreateMessageQueue": (c_void_p, []),
    "UFDK_DestroyMessageQueue": (None, [c_void_p]),
    "UFDK_GetMessage": (c_int, [c_void_p, POINTER(Message), c_int]),
    "UFDK_MessageQueueFd": (c_int, [c_void_p]),
    # failure reasons
    "UFDK_GetLastResult": (c_uint32, []),
    "UFDK_DescribeResult": (c_char_p, [c_uint32]),
    "UFDK_ResultName": (c_char_p, [c_uint32]),
    # hidden area
    "UFDK_GetHiddenAreaSize": (c_uint32, [c_char]),
    "UFDK_ReadHiddenAreaSectors": (c_int, [POINTER(c_uint8), c_uint32, c_uint32, c_char]),
    "UFDK_WriteHiddenAreaSectors": (c_int, [POINTER(c_uint8), c_uint32, c_uint32, c_char]),
    # hidden-area file store
    "UFDK_InitHidden": (c_int, [c_uint32, c_char]),
    "UFDK_GetDataList": (c_int, [POINTER(c_uint8), c_uint32, c_char]),
    "UFDK_GetFileSize": (c_uint32, [c_char_p, c_uint32, c_char]),
    "UFDK_GetDataListWithSizes": (
        c_int,
        [POINTER(c_uint8), c_uint32, POINTER(c_uint32), c_uint32, POINTER(c_uint32), POINTER(c_uint32), c_char],
    ),
    "UFDK_WriteDataToHidden": (c_uint32, [c_char_p, c_char_p, c_uint32, c_char, c_void_p]),
    "UFDK_ReadDataFromHidden": (c_uint32, [c_char_p, c_char_p, c_uint32, c_char, c_void_p]),
    "UFDK_DeleteDataInHidden": (c_uint32, [c_char_p, c_uint32, c_char, c_void_p]),
    # device information
    "UFDK_GetSysInfo": (c_int, [c_char, c_char_p, c_char_p]),
    "UFDK_UpdateSysInfo": (c_int, [POINTER(SysInfo), c_char]),
    "UFDK_ReadSerialNumber": (c_int, [c_char_p, c_char]),
    "UFDK_WriteSerialNumber": (c_int, [c_char_p, c_char]),
    # disk scan, related letters, safe removal
    "UFDK_ScanSupportedDisk": (c_uint32, [POINTER(DiskInfo), POINTER(c_int32)]),
    "UFDK_GetCDROMLetter": (c_uint32, [c_char_p]),
    "UFDK_GetRemovalLetter": (c_uint32, [c_char_p]),
    "UFDK_GetRelatedLetter": (c_char, [c_char]),
    "UFDK_CheckRemovalArrival": (c_int, [c_char]),
    "UFDK_DoSafeRemove": (c_int, [c_char]),
    # passwords and the private area
    "UFDK_CheckPasswdExist": (c_int, [c_char]),
    "UFDK_GetHints": (c_int, [c_char_p, c_int32, c_char]),
    "UFDK_CheckPassword": (c_int, [c_char_p, c_char]),
    "UFDK_ChangePassword": (c_int, [c_char_p, c_char_p, c_char_p, c_char]),
    "UFDK_LoginPrivateArea": (c_int, [c_char, c_char_p]),
    "UFDK_LogoutPrivateArea": (c_int, [c_char]),
    "UFDK_IsPrivateArea": (c_int, [c_char]),
    # partitions and the CD-ROM area
    "UFDK_SettingPartitionSize": (c_int, [c_uint32, c_uint32, c_uint32, c_char]),
    "UFDK_GetPartitionSize": (c_int, [POINTER(c_uint32), POINTER(c_uint32),
                                      POINTER(c_uint32), c_char]),
    "UFDK_GetCDROMPartitionSize": (c_int, [POINTER(c_uint32), c_char]),
    "UFDK_SetRemovableDrivePartitions": (c_int, [POINTER(RemovablePartition),
                                                 POINTER(RemovablePartition), c_char]),
    "UFDK_GetRemovableDrivePartitions": (c_int, [POINTER(c_uint32)] * 4 + [c_char]),
    "UFDK_WriteToCDROM": (c_int, [c_char_p, c_uint32, c_char]),
    "UFDK_RefreshCDROM": (c_int, [c_char]),
    # formatting
    "UFDK_FormatDisk": (c_int, [c_char, c_uint32]),
    "UFDK_FormatPrivateDisk": (c_int, [c_char]),
}


def _declare():
    missing = []
    for name, (restype, argtypes) in SIGNATURES.items():
        try:
            function = getattr(lib, name)
        except AttributeError:
            missing.append(name)
            continue
        function.restype = restype
        function.argtypes = argtypes
    return frozenset(missing)


MISSING = _declare()


def has(name: str) -> bool:
    """Whether the loaded library exports name (older releases lack some calls)."""
    return name in SIGNATURES and name not in MISSING
