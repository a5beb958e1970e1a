function demo_two_stages(imagePath, mexDir)
  % DEMO_TWO_STAGES  Denoises a colour image with quorvel_thr_color and then
  % quorvel_wiener_color, and prints the PSNR of the noisy input, the basic
  % estimate and the final estimate.
  %
  %   demo_two_stages                     fixtures/astronaut.ppm, build/mex
  %   demo_two_stages(imagePath)          another binary PPM (P6, 8 bit)
  %   demo_two_stages(imagePath, mexDir)  modules from another directory
  %
  % Gaussian noise of sigma 25/255 (seeded) is added to the image.
  here = fileparts(mfilename('fullpath'));
  if nargin < 1 || isempty(imagePath)
    imagePath = fullfile(here, '..', 'fixtures', 'astronaut.ppm');
  end
  if nargin < 2 || isempty(mexDir)
    mexDir = fullfile(here, '..', 'build', 'mex');
  end
  addpath(mexDir);

  clean = read_ppm(imagePath);
  sigma = 25 / 255;
  randn('state', 2026);
  noisy = clean + sigma * randn(size(clean));
  channels = size(clean, 3);

  blockSize = 8;
  dct = single(dct_matrix(blockSize));         % orthonormal: forward = inverse
  window = kaiser_window(blockSize, 2);
  window = window * window';                   % outer product
  weights = ones(blockSize, 'single');
  noiseScale = ones(channels, 1);

  tic;
  basic = quorvel_thr_color(noisy, {}, 3, blockSize, 16, [], 2.7, 2500 * 64 / 255^2, 19, sigma, 8, ...
                            dct, dct, {}, weights, [], [], noiseScale, window, 0, 1);
  firstSeconds = toc;
  tic;
  final = quorvel_wiener_color(noisy, basic, {}, 3, blockSize, 32, [], 400 * 64 / 255^2, 19, sigma, [], ...
                               dct, dct, {}, [], [], noiseScale, window, 0, 1);
  secondSeconds = toc;

  printf('image %s: %dx%dx%d, sigma 25/255\n', imagePath, size(clean, 1), size(clean, 2), channels);
  printf('PSNR noisy input:    %.2f dB\n', psnr_db(clean, noisy));
  printf('PSNR basic estimate: %.2f dB  (quorvel_thr_color, %.2f s)\n', psnr_db(clean, basic), firstSeconds);
  printf('PSNR final estimate: %.2f dB  (quorvel_wiener_color, %.2f s)\n', psnr_db(clean, final), secondSeconds);
end

function value = psnr_db(clean, estimate)
  value = 10 * log10(1 / mean((clean(:) - double(estimate(:))) .^ 2));
end

% Orthonormal DCT-II: D(k, n) = c_k cos(pi (2n + 1) k / (2 len)).
function d = dct_matrix(len)
  [n, k] = meshgrid(0:len - 1, 0:len - 1);
  d = sqrt(2 / len) * cos(pi * (2 * n + 1) .* k / (2 * len));
  d(1, :) = d(1, :) / sqrt(2);
end

function w = kaiser_window(len, beta)
  x = 2 * (0:len - 1)' / (len - 1) - 1;
  w = besseli(0, beta * sqrt(1 - x .^ 2)) / besseli(0, beta);
end

% A binary PPM (P6) with values up to 255, as doubles in [0, 1], rows x cols x 3.
function image = read_ppm(path)
  fid = fopen(path, 'r');
  if fid < 0
    error('demo_two_stages: cannot open %s', path);
  end
  cleanup = onCleanup(@() fclose(fid));
  magic = fread(fid, 2, 'uint8=>char')';
  if ~strcmp(magic, 'P6')
    error('demo_two_stages: %s is not a binary PPM (P6)', path);
  end
  header = zeros(1, 3);
  for i = 1:3
    header(i) = read_header_number(fid);
  end
  [cols, rows, maxValue] = deal(header(1), header(2), header(3));
  if maxValue > 255
    error('demo_two_stages: %s has 16-bit samples, only 8-bit PPM is read', path);
  end
  data = fread(fid, 3 * cols * rows, 'uint8=>double');
  if numel(data) ~= 3 * cols * rows
    error('demo_two_stages: %s is truncated', path);
  end
  image = permute(reshape(data, 3, cols, rows), [3 2 1]) / maxValue;
end

% A header number after whitespace and comments; consumes the single
% whitespace that follows it.
function value = read_header_number(fid)
  c = fread(fid, 1, 'uint8=>char');
  while isspace(c) || c == '#'
    if c == '#'
      fgetl(fid);
    end
    c = fread(fid, 1, 'uint8=>char');
  end
  digits = '';
  while ~isempty(c) && c >= '0' && c <= '9'
    digits(end + 1) = c;
    c = fread(fid, 1, 'uint8=>char');
  end
  value = str2double(digits);
end
