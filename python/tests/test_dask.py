"""quorvel.dask.denoise_files on a LocalCluster of two worker processes."""
import os

import numpy as np
import pytest

from test_module import read_with_oiio


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=None, worker_dashboard_address=None)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def test_a_batch_with_a_corrupt_file(client, cli, tmp_path):
    from conftest import FIXTURES

    import quorvel.dask

    if "QUORVEL_CLI" not in os.environ:
        pytest.skip("QUORVEL_CLI not set")
    inputs = []
    for n, depth in enumerate(["uint8", "uint16", "float"]):
        path = tmp_path / f"in{n}.tif"
        cli("add-noise", FIXTURES / "astronaut_crop48x40.ppm", "-o", path, "--sigma", 20, "--seed", n,
            "--depth", depth)
        inputs.append(path)
    corrupt = tmp_path / "corrupt.png"
    corrupt.write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 40)
    inputs.insert(1, corrupt)

    table = quorvel.dask.denoise_files(inputs, tmp_path / "out", 20, client=client)
    assert [row["status"] for row in table] == ["done", "failed", "done", "done"]
    assert "corrupt.png" in table[1]["error"]
    for n, source in enumerate(p for p in inputs if p != corrupt):
        expected = tmp_path / f"cli{n}.tif"
        cli("denoise", source, "-o", expected, "--sigma", 20)
        assert np.array_equal(read_with_oiio(tmp_path / "out" / source.name), read_with_oiio(expected))
        assert read_with_oiio(expected).dtype == read_with_oiio(source).dtype

    # A rerun skips the complete outputs and tries the failed file again.
    again = quorvel.dask.denoise_files(inputs, tmp_path / "out", 20, client=client)
    assert [row["status"] for row in again] == ["skipped", "failed", "skipped", "skipped"]


def test_chunked_array_equals_the_whole_image(client, noisy_crop):
    da = pytest.importorskip("dask.array")
    import quorvel
    import quorvel.dask

    # 610 x 48: five strips of 120 rows (the last shorter), the middle one
    # cut on both sides.
    image = np.ascontiguousarray(np.tile(noisy_crop, (8, 1, 1))[:610, :48])
    lazy = da.from_array(image, chunks=(50, 20, 3))
    result = client.compute(quorvel.dask.denoise_array(lazy, 20)).result()
    assert np.array_equal(result, quorvel.denoise(image, 20, threads=1))
