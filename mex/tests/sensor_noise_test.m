## sensor_noise_test (CASES_DIR): quorvel_stabilise, quorvel_unstabilise and
## quorvel_denoise with NoiseModel poisson-gaussian give the C++ results bit
## for bit on the cases sensor_noise_reference_cases wrote, and bad calls
## are rejected with their identifiers.
function sensor_noise_test (casesDir)
  failures = 0;
  pairs = reshape (read_raw (fullfile (casesDir, "pairs"), "double"), 2, []);
  values = read_raw (fullfile (casesDir, "values"), "double");
  stabilised = reshape (read_raw (fullfile (casesDir, "stabilised"), "double"), numel (values), []);
  inverseInput = read_raw (fullfile (casesDir, "inverse_input"), "double");
  inverse = reshape (read_raw (fullfile (casesDir, "inverse"), "double"), numel (inverseInput), []);
  for p = 1:columns (pairs)
    forward = quorvel_stabilise (values, pairs(1, p), pairs(2, p));
    back = quorvel_unstabilise (inverseInput, pairs(1, p), pairs(2, p));
    if (! isequal (forward, stabilised(:, p)) || ! isequal (back, inverse(:, p)))
      printf ("FAIL transform pair %d differs from the C++ one (forward %g, inverse %g)\n", p, ...
              max (abs (forward - stabilised(:, p))), max (abs (back - inverse(:, p))));
      failures++;
    endif
  endfor

  shape = [40, 48, 3];
  noise = reshape (read_raw (fullfile (casesDir, "image_pairs"), "double"), 2, 3);
  noisy = reshape (read_raw (fullfile (casesDir, "image_noisy"), "double"), shape);
  expected = reshape (read_raw (fullfile (casesDir, "image_final"), "single"), shape);
  expectedBasic = reshape (read_raw (fullfile (casesDir, "image_basic"), "single"), shape);
  expectedFirst = reshape (read_raw (fullfile (casesDir, "image_first_stage"), "single"), shape);
  [y, basic] = quorvel_denoise (noisy, [], "NoiseModel", "poisson-gaussian", "Gain", noise(1, :), ...
                                "ReadSigma", noise(2, :));
  if (! (isa (y, "single") && isequal (y, expected) && isequal (basic, expectedBasic)))
    printf ("FAIL the stabilised denoise differs from the C++ one (max difference %g)\n", ...
            max (abs (double (y(:)) - double (expected(:)))));
    failures++;
  endif
  first = quorvel_denoise (noisy, [], "NoiseModel", "poisson-gaussian", "Gain", 0.04, "ReadSigma", 0.01, ...
                           "NoiseUnits", "image", "FirstStageOnly", true, "Threads", 2);
  if (! isequal (first, expectedFirst))
    printf ("FAIL the stabilised first stage in image units differs from the C++ one\n");
    failures++;
  endif

  ## A fourth channel is alpha, handed back as it is.
  alpha = reshape (linspace (0, 1, 40 * 48), 40, 48);
  withAlpha = quorvel_denoise (cat (3, noisy, alpha), [], "NoiseModel", "poisson-gaussian", ...
                               "Gain", noise(1, :), "ReadSigma", noise(2, :));
  if (! isequal (withAlpha, cat (3, expected, single (alpha))))
    printf ("FAIL the alpha channel changes the result or is not handed back\n");
    failures++;
  endif

  ## The estimated model: the MEX fit and the denoise that uses it.
  noisy96 = reshape (read_raw (fullfile (casesDir, "estimated_noisy"), "double"), [80, 96, 3]);
  fitted = reshape (read_raw (fullfile (casesDir, "estimated_fit"), "double"), 3, 3)';
  estimated = reshape (read_raw (fullfile (casesDir, "estimated_final"), "single"), [80, 96, 3]);
  if (! isequal (quorvel_noise_model (noisy96), fitted))
    printf ("FAIL quorvel_noise_model differs from the C++ estimate\n");
    failures++;
  endif
  if (! isequal (quorvel_denoise (noisy96, [], "NoiseModel", "poisson-gaussian"), estimated))
    printf ("FAIL the denoise with the estimated model differs from the C++ one\n");
    failures++;
  endif

  pg = {"NoiseModel", "poisson-gaussian"};
  bad = {
    {"quorvel:denoise:sigma", noisy, 10, pg{:}, "Gain", 1, "ReadSigma", 1},
    {"quorvel:denoise:Gain", noisy, [], pg{:}, "Gain", 1},
    {"quorvel:noise_model:image", noisy, [], pg{:}},
    {"quorvel:denoise:Gain", noisy, [], pg{:}, "Gain", [1, 2], "ReadSigma", [1, 2]},
    {"quorvel:denoise:Gain", noisy, [], pg{:}, "Gain", -1, "ReadSigma", 1},
    {"quorvel:denoise:Gain", noisy, [], pg{:}, "Gain", NaN, "ReadSigma", 1},
    {"quorvel:denoise:ReadSigma", noisy, [], pg{:}, "Gain", 1, "ReadSigma", -1},
    {"quorvel:denoise:ReadSigma", noisy, [], pg{:}, "Gain", 1, "ReadSigma", Inf},
    {"quorvel:denoise:NoiseModel", noisy, [], "NoiseModel", "poisson"},
    {"quorvel:denoise:NoiseUnits", noisy, [], pg{:}, "Gain", 1, "ReadSigma", 1, "NoiseUnits", "8"},
  };
  for i = 1:numel (bad)
    call = bad{i};
    try
      quorvel_denoise (call{2:end});
      printf ("FAIL bad call %d accepted\n", i);
      failures++;
    catch err
      if (! strcmp (err.identifier, call{1}))
        printf ("FAIL bad call %d: identifier %s, expected %s (%s)\n", i, err.identifier, call{1}, err.message);
        failures++;
      endif
    end_try_catch
  endfor

  try
    quorvel_noise_model ("text");
    printf ("FAIL quorvel_noise_model accepted text\n");
    failures++;
  catch err
    if (! strcmp (err.identifier, "quorvel:noise_model:noisyImage"))
      printf ("FAIL quorvel_noise_model on text: identifier %s\n", err.identifier);
      failures++;
    endif
  end_try_catch

  if (failures > 0)
    error ("sensor_noise_test: %d failures", failures);
  endif
  printf ("sensor noise: all checks passed\n");
endfunction

function values = read_raw (path, type)
  fid = fopen (path, "r");
  values = fread (fid, Inf, ["*" type]);
  fclose (fid);
endfunction
