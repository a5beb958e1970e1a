"""quorvel on NumPy arrays: layouts, the command line's bits, errors, GIL, interrupt."""
import os
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

import quorvel


def test_layouts_give_the_same_bits(noisy_crop):
    reference = quorvel.denoise(noisy_crop, 20, threads=1)
    assert reference.shape == noisy_crop.shape and reference.dtype == np.uint8
    assert np.array_equal(quorvel.denoise(np.asfortranarray(noisy_crop), 20), reference)
    planar = np.ascontiguousarray(np.moveaxis(noisy_crop, -1, 0))
    assert np.array_equal(quorvel.denoise(planar, 20, channel_axis=0), np.moveaxis(reference, -1, 0))
    # A strided view: every other row and column.
    view = noisy_crop[::2, ::2]
    assert np.array_equal(quorvel.denoise(view, 20), quorvel.denoise(view.copy(), 20))
    # A view with padded rows is passed without a copy (row stride).
    padded = np.zeros((80, 110, 3), np.uint8)
    padded[:, :96] = noisy_crop
    assert np.array_equal(quorvel.denoise(padded[:, :96], 20), reference)


def test_grayscale_and_alpha(noisy_crop):
    gray = noisy_crop[:, :, 1].copy()
    flat = quorvel.denoise(gray, 20)
    assert flat.shape == gray.shape
    assert np.array_equal(quorvel.denoise(gray[:, :, None], 20)[:, :, 0], flat)
    alpha = np.arange(80 * 96, dtype=np.uint8).reshape(80, 96)
    rgba = np.dstack([noisy_crop, alpha])
    out, basic = quorvel.denoise(rgba, 20, return_basic=True)
    assert np.array_equal(out[..., 3], alpha) and np.array_equal(basic[..., 3], alpha)
    assert np.array_equal(out[..., :3], quorvel.denoise(noisy_crop, 20))
    assert np.array_equal(basic[..., :3], quorvel.denoise(noisy_crop, 20, first_stage_only=True))


@pytest.mark.parametrize("dtype, scale", [(np.uint16, 257), (np.float32, 1 / 255), (np.float64, 1 / 255)])
def test_dtypes_round_trip(noisy_crop, dtype, scale):
    image = (noisy_crop * scale).astype(dtype)
    out = quorvel.denoise(image, 20)
    assert out.dtype == dtype and out.shape == image.shape
    # Read as the 8-bit image's values up to rounding: the estimates agree
    # to the 8-bit output's precision.
    eight = quorvel.denoise(noisy_crop, 20).astype(np.float64) / 255
    assert np.abs(out / (65535 if dtype == np.uint16 else 1) - eight).max() <= 1 / 255


def test_float_image_above_one_keeps_its_range(noisy_crop):
    out = quorvel.denoise(noisy_crop.astype(np.float32), 20)
    assert 100 < out.max() <= 255.5 and out.dtype == np.float32


def read_with_oiio(path):
    import OpenImageIO as oiio

    image = oiio.ImageInput.open(str(path))
    pixels = image.read_image(image.spec().format)
    image.close()
    return pixels


@pytest.mark.parametrize("depth, cli_options, sigma, options", [
    ("uint16", ["--sigma", 25], 25, {}),
    ("float", [], "auto", {}),
    ("uint16", ["--noise", "poisson-gaussian", "--gain", 2, "--read-sigma", 15], None,
     dict(noise_model="poisson-gaussian", sensor_noise=[(2, 15)])),
])
def test_equals_the_command_line(cli, tmp_path, depth, cli_options, sigma, options):
    from conftest import FIXTURES

    noisy, out = tmp_path / "noisy.tif", tmp_path / "out.tif"
    cli("add-noise", FIXTURES / "astronaut_crop96x80.ppm", "-o", noisy, "--sigma", 25, "--seed", 7,
        "--depth", depth)
    cli("denoise", noisy, "-o", out, *cli_options)
    image = read_with_oiio(noisy)
    assert image.dtype == (np.uint16 if depth == "uint16" else np.float32)
    assert np.array_equal(quorvel.denoise(image, sigma, **options), read_with_oiio(out))


def test_progress_reports_every_row(noisy_crop):
    reports = []
    quorvel.denoise(noisy_crop, 20, threads=2, progress=lambda done, rows: reports.append((done, rows)))
    rows = reports[-1][1]
    assert reports[-1] == (rows, rows) and all(r == rows for _, r in reports)
    assert [d for d, _ in reports] == sorted(d for d, _ in reports)


ERRORS = [
    (dict(image=[[1.0]]), TypeError, "image: expected a numpy.ndarray"),
    (dict(image=np.zeros((16, 16), np.int32)), TypeError, "image: dtype int32"),
    (dict(image=np.zeros((16, 16, 5), np.uint8)), ValueError, "image: has 5 channels"),
    (dict(image=np.zeros((2, 16, 16, 3), np.uint8)), ValueError, "image: has 4 dimensions"),
    (dict(image=np.zeros((4, 4), np.uint8)), ValueError, "image"),
    (dict(sigma=-3), ValueError, "sigma: got -3"),
    (dict(sigma="25"), ValueError, "sigma: got '25'"),
    (dict(sigma=None), TypeError, "sigma: expected a number"),
    (dict(image=np.full((32, 32), 0.5), sigma="auto"), ValueError, "sigma: 'auto' found no measurable noise"),
    (dict(profile="slow"), ValueError, "profile: got 'slow'; allowed: auto, normal, high, fast"),
    (dict(color_space="lab"), ValueError, "color_space: got 'lab'"),
    (dict(channel_axis=3), ValueError, "channel_axis: got 3"),
    (dict(threads=-1), ValueError, "threads: got -1"),
    (dict(progress=5), TypeError, "progress: expected a callable"),
    (dict(image=np.full((32, 32), np.nan, np.float32)), ValueError, "image"),
    (dict(noise_model="poisson"), ValueError, "noise_model: got 'poisson'"),
    (dict(noise_model="poisson-gaussian"), ValueError, "sigma: got 20; with noise_model='poisson-gaussian'"),
    (dict(sigma=None, noise_model="poisson-gaussian", sensor_noise=[(-1, 2)]), ValueError, "sensor_noise"),
    (dict(sigma=None, noise_model="poisson-gaussian", sensor_noise=[3]), TypeError, "sensor_noise: got"),
    (dict(sensor_noise=[(1, 2)]), ValueError, "sensor_noise: only with"),
]


@pytest.mark.parametrize("change, error, message", ERRORS)
def test_errors_name_the_argument(change, error, message):
    arguments = dict(image=np.zeros((32, 32, 3), np.uint8), sigma=20)
    arguments.update(change)
    image, sigma = arguments.pop("image"), arguments.pop("sigma")
    with pytest.raises(error, match="^" + message.replace("(", r"\(").replace("[", r"\[")):
        quorvel.denoise(image, sigma, **arguments)


def test_small_sigma_on_a_float_image_warns(noisy_crop):
    with pytest.warns(UserWarning, match="0-255 scale"):
        quorvel.denoise(noisy_crop / 255.0, 0.08)


def test_gil_is_released_during_a_one_thread_call(noisy_crop):
    # With a switch interval far beyond the call, a thread waiting for the
    # GIL runs during the call only if the call releases it.
    entered, ready, worker_ran = threading.Event(), threading.Event(), threading.Event()

    def worker():
        ready.set()
        entered.wait()
        worker_ran.set()

    seen = []

    def progress(done, rows):
        entered.set()
        if done == rows:
            seen.append(worker_ran.is_set())

    thread = threading.Thread(target=worker)
    thread.start()
    ready.wait()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(10.0)
    try:
        quorvel.denoise(noisy_crop, 20, threads=1, progress=progress)
    finally:
        sys.setswitchinterval(interval)
    thread.join()
    assert seen == [True]


@pytest.mark.parametrize("threads", [1, 2])
def test_sigint_stops_the_call_between_rows(noisy_crop, threads):
    reports = []
    first = threading.Event()

    def progress(done, rows):
        reports.append((done, rows))
        first.set()

    killer = threading.Thread(target=lambda: (first.wait(), os.kill(os.getpid(), signal.SIGINT)))
    killer.start()
    with pytest.raises(KeyboardInterrupt):
        quorvel.denoise(np.tile(noisy_crop, (4, 4, 1)), 20, threads=threads, progress=progress)
    killer.join()
    done, rows = reports[-1]
    assert done < rows


def test_an_exception_in_progress_stops_the_call(noisy_crop):
    def progress(done, rows):
        if done >= 3:
            raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        quorvel.denoise(noisy_crop, 20, progress=progress)


def test_estimate_sigma_leaves_alpha_out(noisy_crop):
    sigma = quorvel.estimate_sigma(noisy_crop)
    assert 17 < sigma < 23
    rgba = np.dstack([noisy_crop, np.zeros(noisy_crop.shape[:2], np.uint8)])
    assert quorvel.estimate_sigma(rgba) == sigma
    assert quorvel.estimate_sigma(np.moveaxis(noisy_crop, -1, 0), channel_axis=0) == sigma


def test_docstrings_show_the_scale():
    assert "0-255 scale" in quorvel.denoise.__doc__ and "'auto'" in quorvel.denoise.__doc__.replace('"', "'")
    assert "ref_step" in quorvel.thr_color.__doc__
