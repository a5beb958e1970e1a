"""quorvel on a Dask cluster: whole collections of image files, one task per file.

Each task runs the command line ``quorvel denoise`` on its file, so reading,
writing and errors are exactly the command line's: atomic writes (an output
exists only once it is complete), depth, format and metadata kept, alpha
passed through. The program is ``$QUORVEL_CLI``, else ``quorvel`` on PATH,
on every worker.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

__all__ = ["denoise_array", "denoise_files"]

# Rows a strip needs beyond the rows it keeps: a kept pixel receives blocks of
# groups whose reference lies within h + N1 - 1 rows, and those references
# search h rows further, in each of the two stages (the Wiener stage's pilot
# must be exact where it reads it). h <= 19 and N1 <= 11 in every profile:
# 2 * (2 * 19 + 11) = 98 rows, rounded up to the reference-row grid.
_ROW_GRID = 60  # a multiple of every profile's reference step (3, 4, 5, 6)
_STRIP_MARGIN = 120

_OPTION_FLAGS = {"profile": "--profile", "color_space": "--color"}


def _program():
    program = os.environ.get("QUORVEL_CLI") or shutil.which("quorvel")
    if not program:
        raise RuntimeError("quorvel.dask: the quorvel program was not found (set QUORVEL_CLI or put it on PATH)")
    return program


def _denoise_one(input_path, output_path, sigma, options, task_threads):
    """One file on a worker: a row of the result table."""
    output = Path(output_path)
    if output.exists():
        return {"input": input_path, "output": output_path, "status": "skipped", "error": None}
    command = [_program(), "denoise", input_path, "-o", output_path, "--quiet", "--threads",
               str(task_threads or _threads_per_task())]
    if sigma != "auto":
        command += ["--sigma", repr(float(sigma))]
    for name, value in options.items():
        if name == "first_stage_only":
            command += ["--basic-only"] if value else []
        else:
            command += [_OPTION_FLAGS[name], str(value)]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        message = done.stderr.strip().splitlines()[-1] if done.stderr.strip() else f"exit code {done.returncode}"
        return {"input": input_path, "output": output_path, "status": "failed", "error": message}
    return {"input": input_path, "output": output_path, "status": "done", "error": None}


def _threads_per_task():
    """This worker's cores shared among the tasks it runs at once (its threads)."""
    from distributed import get_worker

    cores = len(os.sched_getaffinity(0))
    try:
        slots = get_worker().nthreads
    except ValueError:  # not on a worker
        slots = 1
    return max(1, cores // max(1, slots))


def denoise_files(inputs, output_dir, sigma, *, client=None, task_threads=None, **options):
    """Denoise image files on a dask.distributed client, one task per file.

    inputs: paths of image files; output_dir: folder of the outputs (same file
    names, created if missing); sigma: on the 0-255 scale, or "auto" (estimated
    per file). options: profile, color_space, first_stage_only as in
    quorvel.denoise. client: a distributed.Client (default: the current one).

    A file that fails (unreadable, corrupt, ...) is reported and does not stop
    the others. Outputs that exist are complete (they are renamed into place
    only when whole) and are skipped: rerunning after a crash does only the
    rest. Each task runs with the worker's cores divided by its task slots
    (nthreads), so a worker's cores are used once, not oversubscribed;
    task_threads sets the count instead (several workers on one host).

    Returns a list of dicts, one per input in order: input, output, status
    ("done", "skipped" or "failed") and error (the command line's message).
    """
    from distributed import default_client

    unknown = set(options) - set(_OPTION_FLAGS) - {"first_stage_only"}
    if unknown:
        raise TypeError(f"denoise_files: unknown option(s) {', '.join(sorted(unknown))}; "
                        "allowed: profile, color_space, first_stage_only (threads are chosen per worker)")
    if not (sigma == "auto" or (isinstance(sigma, (int, float)) and sigma > 0)):
        raise ValueError(f"sigma: got {sigma!r}; allowed: a positive number on the 0-255 scale or 'auto'")
    client = client or default_client()
    output_dir = Path(output_dir)
    output_dir.mkdir(parents=True, exist_ok=True)
    inputs = [str(p) for p in inputs]
    outputs = [str(output_dir / Path(p).name) for p in inputs]
    if len(set(outputs)) != len(outputs):
        raise ValueError("inputs: two inputs have the same file name; their outputs would collide in output_dir")
    futures = [client.submit(_denoise_one, i, o, sigma, dict(options), task_threads, key=f"quorvel-denoise-{n}-{o}",
                             pure=False)
               for n, (i, o) in enumerate(zip(inputs, outputs))]
    return client.gather(futures)


def _denoise_strip(strip, sigma, options):
    import quorvel

    return quorvel.denoise(strip, sigma, **options)


def denoise_array(array, sigma, *, profile="auto", color_space="opponent", threads=1):
    """Denoise a dask.array image too large for one worker, in strips of rows.

    array: H x W (grayscale) or H x W x C (channels last: 1, 3, or 2 / 4 with
    alpha), uint8 or uint16 (float images: values within [0, 1] plus their
    noise, whose range decides nothing). sigma: a number on the 0-255 scale.

    The image is rechunked to full-width strips of a multiple of 60 rows (at
    least 120; column and channel chunks become one chunk each: the first
    stage's positions chain along whole rows) and each strip is denoised with
    120 rows of its neighbours on either side, on the reference-row grid of
    the whole image and with its profile, so the result equals
    quorvel.denoise on the whole image bit for bit. threads: per task.
    Returns a lazy dask.array of the input's shape and dtype.
    """
    import numpy as np

    if isinstance(sigma, str) or not isinstance(sigma, (int, float, np.integer, np.floating)) or not sigma > 0:
        raise ValueError(f"sigma: got {sigma!r}; allowed: a positive number on the 0-255 scale "
                         "(estimate it on a part of the image with quorvel.estimate_sigma)")
    if array.ndim not in (2, 3):
        raise ValueError(f"array: has {array.ndim} dimensions; allowed: 2 or 3 (channels last)")
    if array.dtype.kind == "f":
        peak = float(array.max().compute())
        if peak > 1 + 4 * sigma / 255:
            raise ValueError(f"array: float values reach {peak:g}; in strips only images within [0, 1] plus "
                             "their noise (the range of a larger image is a property of the whole image)")
    if profile == "auto":
        profile = "high" if sigma > 40 else "normal"
    rows = max(_STRIP_MARGIN, -(-array.chunks[0][0] // _ROW_GRID) * _ROW_GRID)
    strips = array.rechunk({0: rows, **{axis: -1 for axis in range(1, array.ndim)}})
    options = dict(profile=profile, color_space=color_space, threads=threads)
    depth = {0: _STRIP_MARGIN, **{axis: 0 for axis in range(1, array.ndim)}}
    return strips.map_overlap(_denoise_strip, depth=depth, boundary="none", trim=True, dtype=array.dtype,
                              sigma=float(sigma), options=options)
