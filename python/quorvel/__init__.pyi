from typing import Any, Callable, Literal, Sequence, overload

import numpy as np
import numpy.typing as npt

from . import dask as dask

Profile = Literal["auto", "normal", "high", "fast"]
ColorSpace = Literal["opponent", "ycbcr", "rgb"]
Progress = Callable[[int, int], Any]
NoiseModel = Literal["gaussian", "poisson-gaussian"]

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
