% QUORVEL_NOISE_MODEL  Poisson-Gaussian noise model of an image.
%
%   fit = quorvel_noise_model(noisyImage)
%
%   noisyImage: double, real, M x N x K (M x N for one channel), values in
%   their own units (integer images scaled to [0, 1] first).
%
%   fit: K x 3 double, one row per channel: gain, readSigma and the fit's
%   residual, in the image's units, for var(z | y) = gain * y + readSigma^2.
%   A gain of 0 or below means the noise does not grow with the signal;
%   a residual above 0.3 that the image does not follow the model (for
%   example a gamma-encoded or compressed image).
%
%   The fit is the one quorvel_denoise (NoiseModel "poisson-gaussian"
%   without Gain and ReadSigma) and the C++ quorvel::denoise make: means and
%   noise variances of the flattest 8x8 blocks of each range of values,
%   fitted by weighted least squares with outlier levels left out; or, where
%   single photons stand out of the read noise, both measured on the lattice
%   of photon counts.
%
%   Errors: quorvel:noise_model:noisyImage (not a real double array,
%   values not finite), quorvel:noise_model:image (too few blocks),
%   quorvel:noise_model:inputCount, quorvel:noise_model:outputCount.
