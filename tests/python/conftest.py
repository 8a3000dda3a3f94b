"""Virtual drives for the binding tests, made by the ufdk tool of the build."""

import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bindings" / "python"))

import ufdk  # noqa: E402

TOOL = os.environ.get("UFDK_TOOL", "ufdk")


def make_image(path: pathlib.Path, *args: str) -> pathlib.Path:
    subprocess.run([TOOL, "emu", "create", str(path), *args], check=True,
                   stdout=subprocess.DEVNULL)
    return path


def run_tool(*args: str, input_text: str | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([TOOL, *args], input=input_text, text=True, capture_output=True)


@pytest.fixture
def image(tmp_path):
    return make_image(tmp_path / "stick.img", "--family", "tv7122", "--size", "64M",
                      "--hidden", "4096", "--cdrom", "2048")


@pytest.fixture
def drive_at():
    """Attaches images at letters and detaches every letter afterwards."""
    attached = []

    def attach(letter, target):
        drive = ufdk.attach(letter, target)
        attached.append(letter)
        return drive

    yield attach
    for letter in attached:
        ufdk.lib.UFDK_DetachDrive(letter.encode())
