"""thr_color and wiener_color against the MEX modules, bit for bit."""
import os
import subprocess

import numpy as np
import pytest

import quorvel


def dct_matrix(n):
    k, i = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    d = np.sqrt(2.0 / n) * np.cos(np.pi * (2 * i + 1) * k / (2 * n))
    d[0] /= np.sqrt(2.0)
    return d.astype(np.float32)


def stage_arguments(sigma):
    d = dct_matrix(8)
    window = np.outer(np.kaiser(8, 2), np.kaiser(8, 2))
    shared = dict(ref_step=3, block_size=8.4, max_group_size=16, search_half_width=12, noise_sigma=sigma,
                  forward_matrix=d, inverse_matrix=d, channel_noise_scale=np.array([1.0, 0.9, 1.1]),
                  aggregation_window=window, threads=2)
    thr = dict(shared, hard_threshold_factor=2.7, match_threshold=2500 * 64 / 255**2, wide_step_count=8,
               threshold_weights=np.linspace(0.5, 1.5, 64, dtype=np.float32).reshape(8, 8))
    wiener = dict(shared, max_group_size=32, match_threshold=400 * 64 / 255**2)
    return thr, wiener


OCTAVE_CALL = """
addpath('{mex}');
function a = load_array(name, dims, class_name)
  f = fopen(name); a = fread(f, Inf, [class_name '=>' class_name]); fclose(f); a = reshape(a, dims);
end
z = load_array('noisy.bin', [{rows} {cols} 3], 'double');
D = load_array('D.bin', [8 8], 'single'); W = load_array('window.bin', [8 8], 'double');
T = load_array('weights.bin', [8 8], 'single'); s = [1; 0.9; 1.1];
basic = quorvel_thr_color(z, {{}}, 3, 8.4, 16, [], 2.7, {thr_tau}, 12, {sigma}, 8, D, D, {{}}, T, [], [], s, W, 0, 1, 2);
final = quorvel_wiener_color(z, basic, {{}}, 3, 8.4, 32, [], {wiener_tau}, 12, {sigma}, [], D, D, {{}}, [], [], s, W, 0, 1, 2);
f = fopen('basic.bin', 'w'); fwrite(f, basic, 'single'); fclose(f);
f = fopen('final.bin', 'w'); fwrite(f, final, 'single'); fclose(f);
"""


def test_stages_equal_the_mex_modules(tmp_path, noisy_crop):
    octave, mex = os.environ.get("QUORVEL_OCTAVE"), os.environ.get("QUORVEL_MEX_DIR")
    if not octave or not mex:
        pytest.skip("Octave or the MEX modules not built")
    noisy = noisy_crop[:40, :56] / 255.0  # C-ordered; the MEX side reads it column-major
    sigma = 20 / 255
    thr, wiener = stage_arguments(sigma)
    noisy.flatten(order="F").tofile(tmp_path / "noisy.bin")
    thr["forward_matrix"].flatten(order="F").tofile(tmp_path / "D.bin")
    thr["aggregation_window"].flatten(order="F").tofile(tmp_path / "window.bin")
    thr["threshold_weights"].flatten(order="F").tofile(tmp_path / "weights.bin")
    script = OCTAVE_CALL.format(mex=mex, rows=40, cols=56, sigma=repr(sigma), thr_tau=repr(2500 * 64 / 255**2),
                                wiener_tau=repr(400 * 64 / 255**2))
    subprocess.run([octave, "--norc", "--no-history", "--quiet", "--eval", script], cwd=tmp_path, check=True)

    basic, thr_variant = quorvel.thr_color(noisy, **thr)
    final, wiener_variant = quorvel.wiener_color(noisy, basic, **wiener)
    expected_basic = np.fromfile(tmp_path / "basic.bin", np.float32).reshape(noisy.shape, order="F")
    expected_final = np.fromfile(tmp_path / "final.bin", np.float32).reshape(noisy.shape, order="F")
    assert basic.dtype == np.float32 and np.array_equal(basic, expected_basic)
    assert np.array_equal(final, expected_final)
    assert (thr_variant, wiener_variant) == ("Haar8", "Dct8")
    # Memory order does not matter; matrices transposed do.
    assert np.array_equal(quorvel.thr_color(np.asfortranarray(noisy), **thr)[0], basic)
    transposed = dict(thr, forward_matrix=thr["forward_matrix"].T, inverse_matrix=thr["inverse_matrix"].T)
    assert not np.array_equal(quorvel.thr_color(noisy, **transposed)[0], basic)


@pytest.mark.parametrize("change, message", [
    (dict(block_size=0), "block_size"),
    (dict(noise_sigma=float("nan")), "noise_sigma"),
    (dict(threads=-2), "threads: must be at least 0"),
    (dict(forward_matrix=np.ones(3, np.float32)), "forward_matrix"),
    (dict(forward_stack_matrices=[np.ones((1, 1))]), "inverse_stack_matrices: required"),
])
def test_stage_errors_name_the_keyword(noisy_crop, change, message):
    thr, _ = stage_arguments(0.08)
    with pytest.raises(ValueError, match="^" + message):
        quorvel.thr_color(noisy_crop[:32, :32] / 255.0, **dict(thr, **change))
