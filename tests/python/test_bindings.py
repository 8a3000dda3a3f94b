import ctypes
import json
import threading

import pytest

import ufdk
from conftest import make_image, run_tool


def data_drive(drive_at, image):
    drive_at("E", image)
    return next(d for d in ufdk.scan() if d.kind != "cdrom")


def test_records_match_the_header():
    assert ctypes.sizeof(ufdk.DiskInfo) == 288
    assert ctypes.sizeof(ufdk.RemovablePartition) == 70
    assert ufdk.RemovablePartition.VolumeLabel.offset == 58


def test_the_package_version_is_the_librarys():
    from ufdk import _version
    assert ufdk.version() == _version.__version__


def test_every_declared_export_exists():
    from ufdk import _native
    assert not _native.MISSING, sorted(_native.MISSING)


def test_scan_shows_the_cdrom_and_the_data_letter(drive_at, image):
    drive_at("E", image)
    kinds = {d.letter: d.kind for d in ufdk.scan()}
    assert kinds == {"E": "cdrom", "F": "removable"}


def test_identity_serial_and_capacities(drive_at, image):
    drive = data_drive(drive_at, image)
    assert drive.family == "TV7122"
    assert drive.serial == "UFDK0000000000000001"
    drive.serial = "LINE-0042"
    # The controller serves a new serial after its next reload; the block holds it now.
    assert b"LINE-0042" in image.read_bytes()
    caps = drive.capacities
    assert caps.hidden == 4096 and caps.cdrom == 2048 and caps.public > 0
    assert len(drive.identity.vid) == 4


def test_password_flow_and_the_private_area(drive_at, image):
    drive = data_drive(drive_at, image)
    assert drive.password.exists is False
    drive.password.change("", "s3cret", "first pet")
    assert drive.password.exists is True
    assert drive.password.hint == "first pet"
    assert drive.password.protection == ufdk.Protection("plain text", 16, 32)
    tries = drive.password.tries_left
    with pytest.raises(ufdk.PasswordRefused) as refused:
        drive.password.check("wrong")
    assert refused.value.name == "UFDK_RESULT_WRONG_PASSWORD"
    assert refused.value.message
    assert tries == 0 or drive.password.tries_left == tries - 1  # 0: no limit
    assert drive.password.check("s3cret")
    with drive.private("s3cret"):
        assert drive.is_private_shown
    assert not drive.is_private_shown


def test_the_private_area_closes_on_an_exception(drive_at, image):
    drive = data_drive(drive_at, image)
    drive.password.change("", "pw", "")
    with pytest.raises(RuntimeError):
        with drive.private("pw"):
            raise RuntimeError("app failed")
    assert not drive.is_private_shown


def test_hidden_store_round_trip(drive_at, image, tmp_path):
    drive = data_drive(drive_at, image)
    drive.hidden.init()
    payload = bytes(range(256)) * 40
    drive.hidden.put("notes.bin", payload)
    source = tmp_path / "config.txt"
    source.write_text("mode=line\n")
    drive.hidden.put("config.txt", source)
    assert sorted(drive.hidden.list()) == ["config.txt", "notes.bin"]
    assert drive.hidden.get("notes.bin") == payload
    assert drive.hidden.size("notes.bin") == (len(payload) + 511) // 512
    drive.hidden.delete("notes.bin")
    assert drive.hidden.list() == ["config.txt"]
    assert drive.hidden.check().Sound == 1


def test_failures_carry_the_library_reason(drive_at, image):
    drive = data_drive(drive_at, image)
    drive.hidden.init()
    with pytest.raises(ufdk.FileNotFound):
        drive.hidden.get("absent")
    with pytest.raises(ufdk.FileNotFound):
        drive.hidden.size("absent")
    with pytest.raises(ufdk.NoDrive):
        ufdk.Drive("Q").serial
    with pytest.raises(ufdk.Error) as bad_label:
        drive.format("bad*label")
    assert bad_label.value.name == "UFDK_RESULT_BAD_ARGUMENT"


def test_format_sets_the_label(drive_at, image):
    drive = data_drive(drive_at, image)
    drive.format("WORK")
    assert drive.label == "WORK"


def test_cdrom_write_through_the_data_letter(drive_at, image, tmp_path):
    drive = data_drive(drive_at, image)
    iso = tmp_path / "disc.iso"
    iso.write_bytes(b"\x01" * 2048 * 16)
    drive.cdrom.write(iso)
    too_big = tmp_path / "big.iso"
    too_big.write_bytes(b"\x02" * (2048 * 512 + 512))
    with pytest.raises(ufdk.Error):
        drive.cdrom.write(too_big)


def test_each_thread_has_its_own_last_result(drive_at, image):
    drive = data_drive(drive_at, image)
    seen = {}

    def fail():
        ufdk.lib.UFDK_ReadSerialNumber(ctypes.create_string_buffer(64), b"Q")
        seen["other"] = ufdk.last_result()

    assert drive.serial is not None
    worker = threading.Thread(target=fail)
    worker.start()
    worker.join()
    assert seen["other"] != 0
    assert ufdk.last_result() == 0


def test_the_module_command(drive_at, image):
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-m", "ufdk", "-d", f"E={image}", "info", "F"],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert "family:    TV7122" in out.stdout
    assert "Library be" not in out.stdout


def test_provision_a_virtual_drive_with_progress(drive_at, image, tmp_path):
    (tmp_path / "key.bin").write_bytes(b"k" * 5000)
    recipe = json.dumps({
        "hidden_sectors": 4096,
        "luns": [{"sectors": "rest", "private_sectors": 4000, "label": "LINE"}],
        "hidden_files": [{"name": "key", "source": "key.bin"}],
    })
    drive = drive_at("E", image)
    seen = []
    record = ufdk.provision(drive, recipe, secrets="Secret-01\nhint\n", serial="PY-0001",
                            progress=lambda step, done, total: seen.append((step, done, total)),
                            base_dir=str(tmp_path))
    assert record["result"] == "passed"
    assert record["identity"]["serial"] == "PY-0001"
    steps = list(dict.fromkeys(step for step, _, _ in seen))
    assert steps == ["identity", "serial", "partitions", "luns", "surface", "format", "cdrom",
                     "store", "verify"]
    assert ("store", 5000, 5000) in seen
    with pytest.raises(ufdk.Error) as refused:
        ufdk.provision(drive, recipe.replace("LINE", "line"), secrets="Secret-01\nhint\n",
                       base_dir=str(tmp_path))
    assert "luns[0].label" in refused.value.record["error"]
