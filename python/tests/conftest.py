import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

FIXTURES = Path(os.environ.get("QUORVEL_FIXTURES", Path(__file__).resolve().parents[2] / "fixtures"))


def read_ppm(path):
    """An 8-bit binary PPM (P6) as an H x W x 3 uint8 array."""
    data = Path(path).read_bytes()
    fields = data.split(maxsplit=4)
    assert fields[0] == b"P6" and fields[3] == b"255"
    width, height = int(fields[1]), int(fields[2])
    return np.frombuffer(fields[4][: width * height * 3], np.uint8).reshape(height, width, 3)


@pytest.fixture(scope="session")
def clean_crop():
    """96 x 80 RGB, uint8."""
    return read_ppm(FIXTURES / "astronaut_crop96x80.ppm")


@pytest.fixture(scope="session")
def noisy_crop(clean_crop):
    rng = np.random.default_rng(2026)
    noisy = clean_crop / 255.0 + rng.normal(0, 20 / 255.0, clean_crop.shape)
    return np.clip(np.round(noisy * 255), 0, 255).astype(np.uint8)


@pytest.fixture(scope="session")
def cli():
    path = os.environ.get("QUORVEL_CLI")
    if not path:
        pytest.skip("QUORVEL_CLI not set (ctest sets it)")

    def run(*args):
        subprocess.run([path, *map(str, args)], check=True, capture_output=True)

    return run
