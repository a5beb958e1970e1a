"""quorvel on image files: the command line's output files, sigma auto, nothing left on error, read/write."""
import re

import numpy as np
import pytest

import quorvel
from conftest import FIXTURES


def file_bytes(path):
    """The file's bytes, its TIFF DateTime (the second it was written) blanked."""
    return re.sub(rb"\d{4}:\d\d:\d\d \d\d:\d\d:\d\d", b"YYYY:MM:DD hh:mm:ss", path.read_bytes())


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


@pytest.fixture
def noisy_files(cli, tmp_path):
    """A noisy 96 x 80 RGB image as an 8-bit PNG and a 16-bit TIFF."""
    files = {}
    for name, depth in (("noisy.png", "uint8"), ("noisy.tif", "uint16")):
        files[name] = tmp_path / name
        cli("add-noise", FIXTURES / "astronaut_crop96x80.ppm", "-o", files[name], "--sigma", 25, "--seed", 7,
            "--depth", depth)
    return files


@pytest.mark.parametrize("name", ["noisy.png", "noisy.tif"])
@pytest.mark.parametrize("sigma, cli_sigma", [(25, "25"), ("auto", "auto")])
def test_equals_the_command_lines_file(cli, noisy_files, tmp_path, name, sigma, cli_sigma):
    noisy = noisy_files[name]
    expected, got = tmp_path / ("cli_" + name), tmp_path / ("py_" + name)
    cli("denoise", noisy, "-o", expected, "--sigma", cli_sigma, "--threads", 2, "-q")
    info = quorvel.denoise_file(noisy, got, sigma, threads=2)
    assert file_bytes(got) == file_bytes(expected)
    assert info["sigma_estimated"] == (sigma == "auto")
    assert info["sigma"] == 25 if sigma == 25 else 15 < info["sigma"] < 35
    assert info["profile"] == "normal" and info["peak_bytes"] > 0
    assert leftovers(tmp_path) == []


def test_save_basic_and_depth_as_on_the_command_line(cli, noisy_files, tmp_path):
    noisy = noisy_files["noisy.png"]
    cli("denoise", noisy, "-o", tmp_path / "cli.tif", "--save-basic", tmp_path / "cli_basic.tif", "--sigma", 25,
        "--depth", "uint16", "-q")
    info = quorvel.denoise_file(noisy, tmp_path / "py.tif", 25, save_basic=tmp_path / "py_basic.tif", depth="uint16")
    assert info["written_depth"] == "16"
    for prefix in ("", "_basic"):
        assert file_bytes(tmp_path / f"py{prefix}.tif") == file_bytes(tmp_path / f"cli{prefix}.tif")


def test_errors_leave_nothing(noisy_files, tmp_path):
    noisy = noisy_files["noisy.png"]
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(RuntimeError, match="missing.png"):
        quorvel.denoise_file(tmp_path / "missing.png", tmp_path / "out.png", 25)
    for call in (lambda: quorvel.denoise_file(tmp_path / "missing.png", tmp_path / "out.png", 25),
                 lambda: quorvel.read_image(tmp_path / "missing.png")):
        with pytest.raises(FileNotFoundError) as raised:
            call()
        assert raised.value.filename == str(tmp_path / "missing.png")
    existing = tmp_path / "existing.png"
    existing.write_bytes(b"kept")
    with pytest.raises(ValueError, match="existing.png exists"):
        quorvel.denoise_file(noisy, existing, 25)
    assert existing.read_bytes() == b"kept"
    # The failure comes after the outputs are reserved: an image too small for the blocks.
    tiny = tmp_path / "tiny.png"
    quorvel.write_image(tiny, np.zeros((4, 4, 3), np.uint8))
    with pytest.raises(Exception, match="tiny.png|block"):
        quorvel.denoise_file(tiny, tmp_path / "out.png", 25, save_basic=tmp_path / "basic.png")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(before + ["existing.png", "tiny.png"])


def test_interrupt_between_rows_leaves_nothing(noisy_files, tmp_path):
    reports = []

    def progress(done, rows):
        reports.append((done, rows))
        if len(reports) == 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        quorvel.denoise_file(noisy_files["noisy.tif"], tmp_path / "out.tif", 25, threads=2, progress=progress,
                             save_basic=tmp_path / "basic.tif")
    assert len(reports) == 3
    assert not (tmp_path / "out.tif").exists() and not (tmp_path / "basic.tif").exists()
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("change, error, message", [
    (dict(sigma="loud"), ValueError, "sigma: got 'loud'"),
    (dict(sigma=-1), ValueError, "sigma: got -1"),
    (dict(profile="slow"), ValueError, "profile: got 'slow'"),
    (dict(depth="int7"), ValueError, "depth: unknown sample type 'int7'"),
    (dict(quality=0), ValueError, "quality: got 0"),
    (dict(output="out.unknown"), ValueError, "output: no image format is known"),
    (dict(noise_model="poisson-gaussian"), ValueError, "noise_model"),
])
def test_argument_errors_name_the_argument(noisy_files, tmp_path, change, error, message):
    arguments = dict(input=noisy_files["noisy.png"], output=tmp_path / "out.png", sigma=25) | change
    arguments["output"] = tmp_path / arguments["output"]
    with pytest.raises(error, match=message):
        quorvel.denoise_file(**arguments)
    assert not (tmp_path / "out.png").exists() and leftovers(tmp_path) == []


@pytest.mark.parametrize("name, array", [
    ("rgb.png", np.arange(5 * 7 * 3, dtype=np.uint8).reshape(5, 7, 3)),
    ("gray_alpha.png", np.arange(5 * 7 * 2, dtype=np.uint16).reshape(5, 7, 2) * 300),
    ("rgba.exr", np.linspace(-1, 4, 5 * 7 * 4, dtype=np.float32).reshape(5, 7, 4)),
    ("gray.tif", np.arange(35, dtype=np.uint8).reshape(5, 7)),
])
def test_write_then_read_round_trip(tmp_path, name, array):
    quorvel.write_image(tmp_path / name, array)
    back = quorvel.read_image(tmp_path / name)
    assert back.dtype == array.dtype
    assert np.array_equal(back, array.reshape(5, 7, -1))
    assert leftovers(tmp_path) == []


def test_write_image_refuses_what_the_format_would_change(tmp_path):
    with pytest.raises(ValueError, match="png is written as 16"):
        quorvel.write_image(tmp_path / "float.png", np.zeros((4, 4, 3), np.float32))
    quorvel.write_image(tmp_path / "float.png", np.zeros((4, 4, 3), np.uint16))
    with pytest.raises(ValueError, match="exists"):
        quorvel.write_image(tmp_path / "float.png", np.zeros((4, 4, 3), np.uint16))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["float.png"]
