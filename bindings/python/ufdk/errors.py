"""Failures of library calls, carrying the library's own code, name and sentence."""

from __future__ import annotations

from . import _native


class Error(Exception):
    """A library call failed; code, name and message come from the library."""

    def __init__(self, code: int, name: str, message: str):
        super().__init__(message)
        self.code = code
        self.name = name
        self.message = message

    def __str__(self) -> str:
        return f"{self.message} ({self.name})"


class PasswordRefused(Error):
    """The password was wrong, or the retry limit was reached."""


class NoDrive(Error):
    """No drive at the letter."""


class NotSupported(Error):
    """Not a supported drive, or not supported on its family or configuration."""


class StoreFull(Error):
    """The hidden store has no room for the file."""


class FileNotFound(Error):
    """No file of that name in the hidden store, or a host file is missing."""


class WriteProtected(Error):
    """The drive is write protected."""


class Cancelled(Error):
    """The call was cancelled."""


_BY_NAME = {
    "UFDK_RESULT_WRONG_PASSWORD": PasswordRefused,
    "UFDK_RESULT_RETRY_LIMIT": PasswordRefused,
    "UFDK_RESULT_NO_DRIVE": NoDrive,
    "UFDK_RESULT_NOT_SUPPORTED": NotSupported,
    "UFDK_RESULT_NOT_SUPPORTED_DRIVE": NotSupported,
    "UFDK_RESULT_STORE_FULL": StoreFull,
    "UFDK_RESULT_FILE_NOT_FOUND": FileNotFound,
    "UFDK_RESULT_WRITE_PROTECTED": WriteProtected,
    "UFDK_RESULT_CANCELLED": Cancelled,
}


def last_result() -> int:
    """The calling thread's last result (0 after a success)."""
    if not _native.has("UFDK_GetLastResult"):
        return 0
    return int(_native.lib.UFDK_GetLastResult())


def describe(code: int) -> tuple[str, str]:
    """The result's name and sentence."""
    if not _native.has("UFDK_ResultName"):
        return "UFDK_RESULT_UNKNOWN", "the call failed"
    name = _native.lib.UFDK_ResultName(code) or b"UFDK_RESULT_UNKNOWN"
    sentence = _native.lib.UFDK_DescribeResult(code) or b"unknown result"
    return name.decode("ascii", "replace"), sentence.decode("utf-8", "replace")


def error_for(code: int, context: str = "") -> Error:
    name, sentence = describe(code)
    message = f"{context}: {sentence}" if context else sentence
    return _BY_NAME.get(name, Error)(code, name, message)


def raise_last(context: str = "") -> None:
    """Raises the error the calling thread's last call left; a failure without a
    recorded cause is still an error, never a silent 0."""
    code = last_result()
    raise error_for(code, context) if code else Error(0, "UFDK_RESULT_UNKNOWN",
                                                      f"{context}: the call failed")
