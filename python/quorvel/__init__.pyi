import os
from typing import Any, Callable, Literal, Sequence, TypedDict, overload

import numpy as np
import numpy.typing as npt

from . import dask as dask

Profile = Literal["auto", "normal", "high", "fast"]
ColorSpace = Literal["opponent", "ycbcr", "rgb"]
Progress = Callable[[int, int], Any]
NoiseModel = Literal["gaussian", "poisson-gaussian"]
Depth = Literal["uint8", "uint16", "half", "float", "8", "16"]
Path = str | os.PathLike[str]

class MissingImageFile(FileNotFoundError, RuntimeError): ...

class FileDenoiseInfo(TypedDict):
    sigma: float
    sigma_estimated: bool
    profile: str | None
    thr_variant: str
    wiener_variant: str | None
    written_depth: str
    peak_bytes: int
    first_pass_seconds: float
    thr_seconds: float
    wiener_seconds: float
    total_seconds: float

def denoise_file(input: Path, output: Path, sigma: float | Literal["auto"] | None = ..., *, profile: Profile = ...,
                 color_space: ColorSpace = ..., first_stage_only: bool = ..., threads: int = ...,
                 overwrite: bool = ..., depth: Depth | None = ..., quality: int | None = ...,
                 save_basic: Path | None = ..., noise_model: Literal["gaussian"] = ...,
                 progress: Progress | None = ...) -> FileDenoiseInfo: ...
def read_image(path: Path) -> npt.NDArray[Any]: ...
def write_image(path: Path, array: npt.NDArray[Any], *, overwrite: bool = ..., depth: Depth | None = ...,
                quality: int | None = ...) -> str: ...

def estimate_sigma(image: npt.NDArray[Any], *, channel_axis: int = ...) -> float: ...
@overload
def denoise(image: npt.NDArray[Any], sigma: float | Literal["auto"] | None, *, profile: Profile = ...,
            color_space: ColorSpace = ..., channel_axis: int = ..., first_stage_only: bool = ...,
            return_basic: Literal[False] = ..., threads: int = ..., progress: Progress | None = ...,
            noise_model: NoiseModel = ..., sensor_noise: Sequence[tuple[float, float]] | None = ...) -> npt.NDArray[Any]: ...
@overload
def denoise(image: npt.NDArray[Any], sigma: float | Literal["auto"] | None, *, profile: Profile = ...,
            color_space: ColorSpace = ..., channel_axis: int = ..., first_stage_only: bool = ...,
            return_basic: Literal[True], threads: int = ..., progress: Progress | None = ...,
            noise_model: NoiseModel = ...,
            sensor_noise: Sequence[tuple[float, float]] | None = ...) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]: ...
def thr_color(noisy_image: npt.ArrayLike, *, ref_step: float, block_size: float, max_group_size: float,
              hard_threshold_factor: float, match_threshold: float, search_half_width: float, noise_sigma: float,
              wide_step_count: float, forward_matrix: npt.ArrayLike, inverse_matrix: npt.ArrayLike,
              threshold_weights: npt.ArrayLike, channel_noise_scale: npt.ArrayLike,
              aggregation_window: npt.ArrayLike, predictive_half_width: float = ..., full_search_period: float = ...,
              forward_stack_matrices: Sequence[npt.ArrayLike | None] | None = ...,
              inverse_stack_matrices: Sequence[npt.ArrayLike | None] | None = ...,
              threads: int = ...) -> tuple[npt.NDArray[np.float32], str]: ...
def wiener_color(noisy_image: npt.ArrayLike, basic_estimate: npt.ArrayLike, *, ref_step: float, block_size: float,
                 max_group_size: float, match_threshold: float, search_half_width: float, noise_sigma: float,
                 forward_matrix: npt.ArrayLike, inverse_matrix: npt.ArrayLike, channel_noise_scale: npt.ArrayLike,
                 aggregation_window: npt.ArrayLike, predictive_half_width: float = ...,
                 full_search_period: float = ...,
                 forward_stack_matrices: Sequence[npt.ArrayLike | None] | None = ...,
                 inverse_stack_matrices: Sequence[npt.ArrayLike | None] | None = ...,
                 threads: int = ...) -> tuple[npt.NDArray[np.float32], str]: ...
