"""quorvel: colour image denoising by collaborative filtering of similar blocks.

Functions on NumPy arrays:

- ``denoise(image, sigma)``: the whole pipeline, as ``quorvel denoise`` runs it;
- ``estimate_sigma(image)``: the noise level, as ``quorvel estimate-sigma``;
- ``thr_color(...)`` and ``wiener_color(...)``: the two stages with the MEX
  modules' parameters.

Functions on image files (the command line's readers and writers, no other
image library needed):

- ``denoise_file(input, output, sigma)``: ``quorvel denoise IN -o OUT``, row
  by row in bounded memory, the same output file;
- ``read_image(path)`` and ``write_image(path, array)``.

``quorvel.dask`` spreads files and large arrays over a Dask cluster.
σ is on the 0-255 scale everywhere, whatever the dtype.
"""

from __future__ import annotations

import errno
import os
import warnings

import numpy as np

from . import _native

__all__ = ["MissingImageFile", "denoise", "denoise_file", "estimate_sigma", "read_image", "thr_color", "wiener_color",
           "write_image"]

_IMAGE_DTYPES = (np.uint8, np.uint16, np.float32, np.float64)
# Below this the command line reports "no noise measurable".
_SMALLEST_USABLE_ESTIMATE = 0.01


def _channels_last(image, channel_axis, argument="image"):
    """The image as an H x W x C view (no copy) and whether its last channel is alpha."""
    if not isinstance(image, np.ndarray):
        raise TypeError(f"{argument}: expected a numpy.ndarray, got {type(image).__name__}")
    if image.dtype.type not in _IMAGE_DTYPES:
        raise TypeError(f"{argument}: dtype {image.dtype} is not supported; "
                        "allowed: uint8, uint16, float32, float64")
    if image.ndim == 2:
        view = image[:, :, np.newaxis]
    elif image.ndim == 3:
        if not isinstance(channel_axis, (int, np.integer)) or not -3 <= channel_axis <= 2:
            raise ValueError(f"channel_axis: got {channel_axis!r}; allowed: an axis of the 3-D image, -3 to 2")
        view = np.moveaxis(image, channel_axis, -1)
    else:
        raise ValueError(f"{argument}: has {image.ndim} dimensions (shape {image.shape}); "
                         "allowed: 2 (grayscale) or 3 (channels on channel_axis)")
    channels = view.shape[2]
    if channels not in (1, 2, 3, 4):
        raise ValueError(f"{argument}: has {channels} channels on channel_axis {channel_axis}; "
                         "allowed: 1, 2 (gray + alpha), 3 or 4 (RGB + alpha)")
    return view, channels in (2, 4)


class MissingImageFile(FileNotFoundError, RuntimeError):
    """An input image file that does not exist.

    A FileNotFoundError, as Python's own file functions raise, and still the
    RuntimeError that other unreadable files raise.
    """


def _existing_input(path):
    """``path`` as a string; raises MissingImageFile when nothing is there."""
    path = os.fspath(path)
    if isinstance(path, str) and path != "-" and not os.path.lexists(path):
        raise MissingImageFile(errno.ENOENT, os.strerror(errno.ENOENT), path)
    return path


def _restore_layout(result, image, channel_axis):
    if image.ndim == 2:
        return result[:, :, 0]
    return np.moveaxis(result, -1, channel_axis)


def _check_choice(argument, value, allowed):
    if value not in allowed:
        raise ValueError(f"{argument}: got {value!r}; allowed: {', '.join(allowed)}")


def estimate_sigma(image, *, channel_axis=-1):
    """Estimate the standard deviation of white Gaussian noise in ``image``.

    The same estimator as ``quorvel estimate-sigma`` (the smallest eigenvalues
    of the covariance of small patches), on the 0-255 scale whatever the dtype;
    an alpha channel (the 2nd of 2 or 4th of 4) is left out.

    >>> sigma = quorvel.estimate_sigma(noisy)          # e.g. 25.1
    """
    view, alpha = _channels_last(image, channel_axis)
    return _native.estimate_sigma(view, alpha)


def _checked_sigma(sigma, view, alpha, dtype):
    """A Gaussian noise level on the 0-255 scale: given, or estimated for "auto"."""
    if isinstance(sigma, str):
        if sigma != "auto":
            raise ValueError(f"sigma: got {sigma!r}; allowed: a number on the 0-255 scale or 'auto'")
        sigma = _native.estimate_sigma(view, alpha)
        if not sigma >= _SMALLEST_USABLE_ESTIMATE:
            raise ValueError(f"sigma: 'auto' found no measurable noise (estimate {sigma:.3f} on the 0-255 scale); "
                             "give sigma")
    elif isinstance(sigma, (bool, np.bool_)) or not isinstance(sigma, (int, float, np.integer, np.floating)):
        raise TypeError(f"sigma: expected a number on the 0-255 scale or 'auto', got {type(sigma).__name__}")
    elif not (np.isfinite(sigma) and sigma > 0):
        raise ValueError(f"sigma: got {sigma!r}; allowed: a positive finite number on the 0-255 scale or 'auto'")
    elif sigma < 1 and dtype.kind == "f":
        warnings.warn(f"sigma={sigma} is on the 0-255 scale: noise of {sigma} in a [0, 1] image is "
                      f"sigma={sigma * 255:g}", UserWarning, stacklevel=3)
    return sigma


def _check_run_options(profile, color_space, threads, progress):
    _check_choice("profile", profile, ("auto", "normal", "high", "fast"))
    _check_choice("color_space", color_space, ("opponent", "ycbcr", "rgb"))
    if progress is not None and not callable(progress):
        raise TypeError(f"progress: expected a callable (rows_done, rows) or None, got {type(progress).__name__}")
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 0:
        raise ValueError(f"threads: got {threads!r}; allowed: an integer >= 0 (0: every core)")


def denoise(image, sigma, *, profile="auto", color_space="opponent", channel_axis=-1,
            first_stage_only=False, return_basic=False, threads=0, progress=None, noise_model="gaussian",
            sensor_noise=None):
    """Denoise an image with additive white Gaussian noise.

    Parameters
    ----------
    image : numpy.ndarray
        2-D (grayscale) or 3-D with the channels on ``channel_axis``: 1, 3 (RGB),
        or 2 / 4 with the last channel alpha, passed through unchanged. Any
        strides; dtype uint8, uint16, float32 or float64. Integer images are read
        on their full range (0-255, 0-65535), float images as they are: [0, 1],
        or any range above (HDR, or float data on the 0-255 scale), which they keep.
    sigma : float or "auto"
        Noise standard deviation on the 0-255 scale whatever the dtype (for
        float data: of one unit), or "auto" to estimate it as ``estimate_sigma``.
        A float image in [0, 1] with noise of 0.1 has ``sigma=25.5``, not 0.1.
    profile : "auto", "normal", "high" or "fast"
        Parameter set; "auto" is "normal" up to sigma 40 and "high" above.
    color_space : "opponent", "ycbcr" or "rgb"
        Space RGB images are filtered in.
    first_stage_only : bool
        Return the basic estimate (hard thresholding) without the Wiener stage.
    return_basic : bool
        Return the pair (final, basic).
    threads : int
        Threads of each stage, 0 for every core; the result is the same bit for bit.
    progress : callable or None
        Called as ``progress(rows_done, rows)`` after every block row of each
        stage, with the GIL held (e.g. a ``tqdm`` bar's update).
    noise_model : "gaussian" or "poisson-gaussian"
        "poisson-gaussian" (sensor noise, variance gain * y + read_sigma^2) is
        filtered through a variance-stabilising transform; give ``sigma=None``
        and ``sensor_noise``, a list of (gain, read_sigma) pairs on the 0-255
        scale (one for all channels or one per colour channel), or leave it
        None to estimate the pairs from the image.

    Returns
    -------
    numpy.ndarray (or a pair with ``return_basic``)
        The input's shape and dtype: integers rounded and clipped as
        ``quorvel denoise`` writes them, floats in their own range. Equal bit for
        bit to what ``quorvel denoise`` writes for the same image file.

    The GIL is released while the stages run; Ctrl-C stops the call between
    block rows (KeyboardInterrupt). Bad arguments raise ValueError or TypeError
    naming the argument.

    Examples
    --------
    >>> import imageio.v3 as iio, quorvel
    >>> noisy = iio.imread("noisy.png")                  # uint8, H x W x 3
    >>> clean = quorvel.denoise(noisy, 25)               # sigma on the 0-255 scale
    >>> clean = quorvel.denoise(noisy, "auto")           # sigma estimated
    >>> final, basic = quorvel.denoise(noisy, 25, return_basic=True)
    >>> clean = quorvel.denoise(raw, None, noise_model="poisson-gaussian")   # pairs estimated
    """
    view, alpha = _channels_last(image, channel_axis)
    _check_run_options(profile, color_space, threads, progress)
    _check_choice("noise_model", noise_model, ("gaussian", "poisson-gaussian"))
    pairs = []
    if noise_model == "poisson-gaussian":
        if sigma is not None:
            raise ValueError(f"sigma: got {sigma!r}; with noise_model='poisson-gaussian' give sigma=None "
                             "(the noise is described by sensor_noise)")
        try:
            pairs = [(float(gain), float(read)) for gain, read in (sensor_noise or [])]
        except (TypeError, ValueError):
            raise TypeError(f"sensor_noise: got {sensor_noise!r}; allowed: None or a list of (gain, read_sigma) "
                            "pairs") from None
    elif sensor_noise is not None:
        raise ValueError("sensor_noise: only with noise_model='poisson-gaussian'")
    if noise_model == "gaussian":
        sigma = _checked_sigma(sigma, view, alpha, image.dtype)
    final, basic, _ = _native.denoise(view, None if sigma is None else float(sigma), alpha, profile, color_space,
                                      bool(first_stage_only), bool(return_basic), int(threads), progress, pairs)
    final = _restore_layout(final, image, channel_axis)
    if return_basic:
        return final, _restore_layout(basic, image, channel_axis)
    return final


def _optional_quality(quality):
    if quality is None:
        return None
    if isinstance(quality, bool) or not isinstance(quality, (int, np.integer)):
        raise TypeError(f"quality: expected an integer 1 to 100 or None, got {type(quality).__name__}")
    return int(quality)


def denoise_file(input, output, sigma="auto", *, profile="auto", color_space="opponent", first_stage_only=False,
                 threads=0, overwrite=False, depth=None, quality=None, save_basic=None,
                 noise_model="gaussian", progress=None):
    """Denoise an image file into another, as ``quorvel denoise INPUT -o OUTPUT`` does.

    The rows stream through both stages: memory for the stages' bands, not
    the image, and the same bytes in ``output`` as the command line writes
    with the same options (``sigma``: ``--sigma``, "auto" or None for
    ``--sigma auto``, estimated from rows sampled over the whole image in a
    first pass; ``first_stage_only``: ``--basic-only``; ``depth``,
    ``quality``, ``save_basic``, ``overwrite``: the options
    of those names). Outputs are written into hidden temporaries beside
    their targets and renamed into place only when all are complete: on any
    error (or Ctrl-C, honoured between block rows as KeyboardInterrupt) no
    output is left and every target stays as it was. Only Gaussian noise
    (``noise_model="gaussian"``) streams; use ``denoise`` on
    ``read_image``'s array for the sensor model.

    Bad arguments raise ValueError or TypeError; unreadable or unwritable
    files RuntimeError naming the file (a missing input: MissingImageFile,
    both a FileNotFoundError and a RuntimeError).

    Returns a dict: ``sigma`` (0-255 scale), ``sigma_estimated``, ``profile``,
    ``thr_variant``, ``wiener_variant``, ``written_depth``, ``peak_bytes``
    (the most the stages allocate), ``first_pass_seconds``, ``thr_seconds``,
    ``wiener_seconds``, ``total_seconds``.

    >>> quorvel.denoise_file("noisy.tif", "clean.tif", 25)
    >>> quorvel.denoise_file("noisy.png", "clean.png", "auto")["sigma"]
    """
    _check_run_options(profile, color_space, threads, progress)
    _check_choice("noise_model", noise_model, ("gaussian",))
    if sigma is None or (isinstance(sigma, str) and sigma == "auto"):
        sigma = None
    elif isinstance(sigma, str):
        raise ValueError(f"sigma: got {sigma!r}; allowed: a number on the 0-255 scale, 'auto' or None")
    elif isinstance(sigma, (bool, np.bool_)) or not isinstance(sigma, (int, float, np.integer, np.floating)):
        raise TypeError(f"sigma: expected a number on the 0-255 scale, 'auto' or None, got {type(sigma).__name__}")
    elif not (np.isfinite(sigma) and sigma > 0):
        raise ValueError(f"sigma: got {sigma!r}; allowed: a positive finite number on the 0-255 scale or 'auto'")
    return _native.denoise_file(
        _existing_input(input), os.fspath(output), None if sigma is None else float(sigma), profile, color_space,
        bool(first_stage_only), int(threads), bool(overwrite), depth, _optional_quality(quality),
        None if save_basic is None else os.fspath(save_basic), progress)


def read_image(path):
    """Read an image file whole into an H x W x C array of the file's dtype.

    uint8, uint16 or float32 (half and float files); C is 1 (grayscale), 3
    (RGB), or 2 / 4 with alpha, the formats the command line reads. A
    missing file raises MissingImageFile (a FileNotFoundError), any other
    unreadable one RuntimeError naming the file.
    """
    pixels, _ = _native.read_image(_existing_input(path))
    return pixels


def write_image(path, array, *, overwrite=False, depth=None, quality=None):
    """Write an H x W or H x W x C array (C 1 to 4, 2 and 4 with alpha last) to an image file.

    The format follows the extension, as for the command line's outputs.
    ``depth`` ("uint8", "uint16", "half", "float") picks the stored samples;
    by default the array's dtype (uint8, uint16 or float32), which must be
    what the format then stores (a ValueError says otherwise). Written into
    a hidden temporary beside ``path`` and renamed into place when complete.
    Returns the stored sample type's name.
    """
    view, alpha = _channels_last(array, -1, "array")
    return _native.write_image(os.fspath(path), view, alpha, bool(overwrite), depth, _optional_quality(quality))


_STAGE_DOC = """

    Keywords are the MEX module's inputs in snake case (``ref_step``,
    ``block_size``, ``forward_matrix`` ...); integers are rounded half up as the
    MEX module rounds them, reals rounded to single. Indexing is NumPy's:
    ``noisy_image[r, c, k]`` is the MEX module's z(r+1, c+1, k+1) and a matrix
    ``m[i, j]`` is D(i+1, j+1), whatever the arrays' memory order.
    ``forward_stack_matrices``/``inverse_stack_matrices``: None for the
    built-in Haar transform, else sequences whose entry n - 1 is the n x n
    matrix for every power of two n <= max_group_size. ``threads``: 0 for
    every core (the default), same bits for any count.

    Returns (estimate as float32 of the image's shape, name of the processing
    variant that ran). On the same values the estimate equals the MEX
    module's bit for bit.
"""


def thr_color(noisy_image, *, ref_step, block_size, max_group_size, hard_threshold_factor, match_threshold,
              search_half_width, noise_sigma, wide_step_count, forward_matrix, inverse_matrix, threshold_weights,
              channel_noise_scale, aggregation_window, predictive_half_width=0, full_search_period=1,
              forward_stack_matrices=None, inverse_stack_matrices=None, threads=0):
    return _native.thr_color(
        noisy_image, ref_step=ref_step, block_size=block_size, max_group_size=max_group_size,
        hard_threshold_factor=hard_threshold_factor, match_threshold=match_threshold,
        search_half_width=search_half_width, noise_sigma=noise_sigma, wide_step_count=wide_step_count,
        forward_matrix=forward_matrix, inverse_matrix=inverse_matrix, threshold_weights=threshold_weights,
        channel_noise_scale=channel_noise_scale, aggregation_window=aggregation_window,
        predictive_half_width=predictive_half_width, full_search_period=full_search_period,
        forward_stack_matrices=forward_stack_matrices, inverse_stack_matrices=inverse_stack_matrices,
        threads=threads)


def wiener_color(noisy_image, basic_estimate, *, ref_step, block_size, max_group_size, match_threshold,
                 search_half_width, noise_sigma, forward_matrix, inverse_matrix, channel_noise_scale,
                 aggregation_window, predictive_half_width=0, full_search_period=1, forward_stack_matrices=None,
                 inverse_stack_matrices=None, threads=0):
    return _native.wiener_color(
        noisy_image, basic_estimate, ref_step=ref_step, block_size=block_size, max_group_size=max_group_size,
        match_threshold=match_threshold, search_half_width=search_half_width, noise_sigma=noise_sigma,
        forward_matrix=forward_matrix, inverse_matrix=inverse_matrix, channel_noise_scale=channel_noise_scale,
        aggregation_window=aggregation_window, predictive_half_width=predictive_half_width,
        full_search_period=full_search_period, forward_stack_matrices=forward_stack_matrices,
        inverse_stack_matrices=inverse_stack_matrices, threads=threads)


thr_color.__doc__ = ("The first stage (hard thresholding) as the MEX module quorvel_thr_color runs it.\n\n"
                     "    noisy_image: H x W or H x W x K array of doubles (converted)." + _STAGE_DOC)
wiener_color.__doc__ = ("The Wiener stage as the MEX module quorvel_wiener_color runs it, piloted by\n"
                        "    basic_estimate (the first stage's, converted to float32)." + _STAGE_DOC)
