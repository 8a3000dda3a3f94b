"""The idiomatic layer: a Drive per letter, with its password, private area,
hidden store and CD-ROM."""

from __future__ import annotations

import contextlib
import ctypes
import os
import tempfile
from dataclasses import dataclass
from typing import Callable, Iterator, Optional, Union

from . import _native
from .errors import Error, raise_last, last_result, error_for

lib = _native.lib

FAMILIES = {1: "TV7140AA", 2: "TV7140AB", 3: "TV7122", 4: "TV7126", 5: "TV7101"}
DISK_KINDS = {2: "removable-protected", 3: "removable", 4: "cdrom"}
_JOB_DONE = 1
_NO_PASSWORD = "UFDK_RESULT_NO_PASSWORD"


def _letter(letter: str) -> bytes:
    if not isinstance(letter, str) or len(letter) != 1 or not letter.isalpha():
        raise ValueError(f"a drive letter is one letter, not {letter!r}")
    return letter.upper().encode("ascii")


def _text(value: str) -> bytes:
    return value.encode("utf-8")


def _ok(result: int, context: str) -> None:
    if result != 1:
        raise_last(context)


def _yes_no(result: int, context: str, no_names: tuple[str, ...] = ()) -> bool:
    """A yes/no export: 1 is yes; 0 is no only when the library says the call
    itself succeeded (or names one of the expected 'no' causes)."""
    if result == 1:
        return True
    code = last_result()
    if code == 0:
        return False
    error = error_for(code, context)
    if error.name in no_names:
        return False
    raise error


@dataclass(frozen=True)
class Capacities:
    public: int
    cdrom: int
    hidden: int


@dataclass(frozen=True)
class Partitions:
    lun0: int
    lun0_private: int
    lun1: int
    lun1_private: int


@dataclass(frozen=True)
class Protection:
    """What guards the private area: "none" (a CD-ROM's letter), "plain text"
    (the drive keeps the password as text) or "enciphered" (the password
    unwraps the area's key), and the longest password and hint it keeps."""
    kind: str
    longest_password: int
    longest_hint: int


_PROTECTION_KINDS = {0: "none", 1: "plain text", 2: "enciphered"}


@dataclass(frozen=True)
class Identity:
    vid: str
    pid: str


class Password:
    """The password of the LUN a letter shows."""

    def __init__(self, drive: "Drive"):
        self._drive = drive

    @property
    def exists(self) -> bool:
        return _yes_no(lib.UFDK_CheckPasswdExist(self._drive.code), "password exists",
                       (_NO_PASSWORD,))

    @property
    def hint(self) -> str:
        buffer = ctypes.create_string_buffer(64)
        _ok(lib.UFDK_GetHints(buffer, 63, self._drive.code), "hint")
        return buffer.value.decode("utf-8", "replace")

    @property
    def protection(self) -> Protection:
        told = _native.Protection()
        _ok(lib.UFDK_GetProtection(self._drive.code, ctypes.byref(told)), "protection")
        return Protection(_PROTECTION_KINDS.get(told.Kind, "unknown"), told.LongestPassword,
                          told.LongestHint)

    @property
    def tries_left(self) -> int:
        tries, wipes = ctypes.c_uint32(), ctypes.c_uint32()
        _ok(lib.UFDK_GetPasswordTriesLeft(self._drive.code, ctypes.byref(tries),
                                          ctypes.byref(wipes)), "tries left")
        return tries.value

    def check(self, password: str) -> bool:
        """True for the right password; a wrong one counts toward the retry limit
        and raises PasswordRefused."""
        _ok(lib.UFDK_CheckPassword(_text(password), self._drive.code), "password check")
        return True

    def change(self, old: str, new: str, hint: str = "") -> None:
        _ok(lib.UFDK_ChangePassword(_text(old), _text(new), _text(hint), self._drive.code),
            "password change")


class HiddenStore:
    """The named files kept in the drive's hidden area."""

    def __init__(self, drive: "Drive"):
        self._drive = drive

    def init(self, sectors: int = 0) -> None:
        """Makes an empty store (0: the whole hidden area); stored files are lost."""
        _ok(lib.UFDK_InitHidden(sectors, self._drive.code), "hidden init")

    def put(self, name: str, data_or_path: Union[bytes, bytearray, str, os.PathLike]) -> None:
        """Stores bytes, or the file at a path, under name (replacing one of that name)."""
        if isinstance(data_or_path, (bytes, bytearray, memoryview)):
            with _scratch_file(bytes(data_or_path)) as path:
                self._put_path(name, path)
        else:
            self._put_path(name, os.fspath(data_or_path))

    def _put_path(self, name: str, path: str) -> None:
        result = lib.UFDK_WriteDataToHidden(_text(path), _text(name), 1, self._drive.code, None)
        if result != _JOB_DONE:
            raise_last(f"hidden put {name}")

    def get(self, name: str) -> bytes:
        with _scratch_file(b"") as path:
            result = lib.UFDK_ReadDataFromHidden(_text(path), _text(name), 1,
                                                 self._drive.code, None)
            if result != _JOB_DONE:
                raise_last(f"hidden get {name}")
            with open(path, "rb") as stored:
                return stored.read()

    def delete(self, name: str) -> None:
        result = lib.UFDK_DeleteDataInHidden(_text(name), 1, self._drive.code, None)
        if result != _JOB_DONE:
            raise_last(f"hidden delete {name}")

    def size(self, name: str) -> int:
        """The stored file's size in sectors."""
        sectors = lib.UFDK_GetFileSize(_text(name), 0, self._drive.code)
        # The design answers sentinels in band (36 also for a name not stored):
        # the last result tells a size from a failure.
        if last_result() != 0 or sectors >= 0xFFFFFFFD:
            raise_last(f"hidden size {name}")
        return int(sectors)

    def list(self) -> list[str]:
        size = 1 << 16
        while True:
            buffer = (ctypes.c_uint8 * size)()
            result = lib.UFDK_GetDataList(buffer, size, self._drive.code)
            if result == 0 and last_result() != 0:
                raise_last("hidden list")
            raw = bytes(buffer)
            # A full buffer may have left names out; ask again with more room.
            if raw[-2:-1] != b"\0" and size < (1 << 24) and result:
                size *= 4
                continue
            return [n.decode("utf-8", "replace") for n in raw.split(b"\0") if n]

    def check(self) -> _native.StoreCheck:
        check = _native.StoreCheck()
        _ok(lib.UFDK_CheckHiddenStore(self._drive.code, ctypes.byref(check), None, 0),
            "hidden check")
        return check


class CdRom:
    """The emulated CD-ROM of the drive."""

    def __init__(self, drive: "Drive"):
        self._drive = drive

    def _cdrom_code(self) -> bytes:
        if self._drive.kind == "cdrom":
            return self._drive.code
        related = lib.UFDK_GetRelatedLetter(self._drive.code)
        if not related:
            raise_last("cdrom")
        if related == self._drive.code:
            raise Error(0, "UFDK_RESULT_NOT_SUPPORTED", "the drive shows no CD-ROM")
        return related

    @property
    def size(self) -> int:
        size = ctypes.c_uint32()
        _ok(lib.UFDK_GetCDROMPartitionSize(ctypes.byref(size), self._drive.code), "cdrom size")
        return size.value

    def write(self, path: Union[str, os.PathLike]) -> None:
        _ok(lib.UFDK_WriteToCDROM(_text(os.fspath(path)), 0, self._cdrom_code()), "cdrom write")


class Drive:
    """One letter of an attached drive."""

    def __init__(self, letter: str, kind: Optional[str] = None, lun: Optional[int] = None):
        self.code = _letter(letter)
        self.letter = self.code.decode("ascii")
        self.kind = kind
        self.lun = lun
        self.password = Password(self)
        self.hidden = HiddenStore(self)
        self.cdrom = CdRom(self)

    def __repr__(self) -> str:
        return f"Drive({self.letter!r}, kind={self.kind!r}, lun={self.lun!r})"

    @property
    def family(self) -> str:
        family = lib.UFDK_GetControllerFamily(self.code)
        if family not in FAMILIES:
            raise_last(f"{self.letter}: family")
        return FAMILIES[family]

    @property
    def serial(self) -> str:
        buffer = ctypes.create_string_buffer(64)
        _ok(lib.UFDK_ReadSerialNumber(buffer, self.code), "serial")
        return buffer.value.decode("utf-8", "replace")

    @serial.setter
    def serial(self, value: str) -> None:
        _ok(lib.UFDK_WriteSerialNumber(_text(value), self.code), "serial set")

    @property
    def identity(self) -> Identity:
        vid, pid = ctypes.create_string_buffer(16), ctypes.create_string_buffer(16)
        _ok(lib.UFDK_GetSysInfo(self.code, vid, pid), "identity")
        return Identity(vid.value.decode("ascii", "replace"), pid.value.decode("ascii", "replace"))

    @property
    def capacities(self) -> Capacities:
        sizes = [ctypes.c_uint32() for _ in range(3)]
        _ok(lib.UFDK_GetPartitionSize(*(ctypes.byref(s) for s in sizes), self.code), "capacities")
        return Capacities(*(s.value for s in sizes))

    @property
    def partitions(self) -> Partitions:
        sizes = [ctypes.c_uint32() for _ in range(4)]
        _ok(lib.UFDK_GetRemovableDrivePartitions(*(ctypes.byref(s) for s in sizes), self.code),
            "partitions")
        return Partitions(*(s.value for s in sizes))

    @property
    def is_private_shown(self) -> bool:
        return _yes_no(lib.UFDK_IsPrivateArea(self.code), "area shown")

    @contextlib.contextmanager
    def private(self, password: str) -> Iterator["Drive"]:
        """Shows the private area for the block; the public area comes back on
        leaving it, also on an exception."""
        _ok(lib.UFDK_LoginPrivateArea(self.code, _text(password)), "login")
        try:
            yield self
        finally:
            if lib.UFDK_LogoutPrivateArea(self.code) != 1:
                raise_last("logout")

    def format(self, label: Optional[str] = None, private: bool = False) -> None:
        """Formats the public (or private) area of the LUN the letter shows; with a
        label, the new volume gets it."""
        if label is not None and lib.UFDK_IsValidVolumeLabel(_text(label)) != 1:
            raise Error(0, "UFDK_RESULT_BAD_ARGUMENT", f"not a volume label: {label!r}")
        _ok(lib.UFDK_FormatDisk(self.code, 1 if private else 0), "format")
        if label is not None:
            self.label = label

    @property
    def label(self) -> str:
        label, system = ctypes.create_string_buffer(16), ctypes.create_string_buffer(16)
        _ok(lib.UFDK_GetVolumeInfo(self.code, label, 16, system, 16), "volume")
        return label.value.decode("ascii", "replace")

    @label.setter
    def label(self, value: str) -> None:
        _ok(lib.UFDK_SetVolumeLabel(self.code, _text(value)), "label")

    def detach(self) -> None:
        _ok(lib.UFDK_DetachDrive(self.code), "detach")


@contextlib.contextmanager
def _scratch_file(content: bytes) -> Iterator[str]:
    handle, path = tempfile.mkstemp(prefix="ufdk-")
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(content)
        yield path
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)


def attach(letter: str, target: Union[str, os.PathLike]) -> Drive:
    """Attaches a virtual drive image (or a device node) at letter; its other
    LUNs show at the following letters."""
    code = _letter(letter)
    _ok(lib.UFDK_AttachDrive(code, _text(os.fspath(target))), f"attach {target}")
    return _scanned().get(code.decode(), Drive(letter))


def attach_usb(first_letter: str = "D") -> list[Drive]:
    """Attaches the machine's USB drives from first_letter on; the drives found."""
    count = lib.UFDK_AttachUsbDrives(_letter(first_letter))
    if count < 0:
        raise_last("attach usb")
    return [d for d in scan() if d.letter >= first_letter.upper()]


def _scanned() -> dict[str, Drive]:
    records = (_native.DiskInfo * 25)()
    reserved = ctypes.c_int32()
    count = lib.UFDK_ScanSupportedDisk(records, ctypes.byref(reserved))
    found = {}
    for record in records[:count]:
        letter = chr(record.Path[4])  # "\\.\X:"
        found[letter] = Drive(letter, DISK_KINDS.get(record.DiskKind), record.LunIndex)
    return found


def scan() -> list[Drive]:
    """Every supported drive letter, in letter order."""
    return [found for _, found in sorted(_scanned().items())]


def version() -> str:
    return ".".join(str(lib.UFDK_GetVersion(i)) for i in range(3))


ProgressFunction = Callable[[str, int, int], None]


def provision(drive: Drive, recipe: str, secrets: str = "", serial: str = "",
              progress: Optional[ProgressFunction] = None, base_dir: str = ".") -> dict:
    """Provisions one attached drive by a recipe (JSON text); returns the drive's
    record. Raises with the library's reason when a step or the check fails."""
    import json

    if not _native.has("UFDK_ProvisionDrive"):
        raise Error(0, "UFDK_RESULT_NOT_SUPPORTED", "this library has no provisioning call")

    @_native.ProgressCallback
    def report(step, done, total, _context):
        if progress is not None:
            progress(step.decode("utf-8", "replace"), int(done), int(total))

    result = ctypes.create_string_buffer(1 << 20)
    ok = lib.UFDK_ProvisionDrive(drive.code, _text(recipe), _text(base_dir), _text(secrets),
                                 _text(serial), report, None, result, len(result))
    record = json.loads(result.value.decode("utf-8") or "{}")
    if ok != 1:
        code = last_result()
        error = error_for(code, "provision") if code else Error(0, "UFDK_RESULT_UNKNOWN",
                                                                 "provisioning failed")
        error.record = record
        raise error
    return record
