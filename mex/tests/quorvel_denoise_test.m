## quorvel_denoise_test (CASES_DIR): quorvel_denoise gives the C++
## quorvel::denoise results bit for bit on every case that
## denoise_reference_cases wrote, and rejects bad calls with its identifiers.
function quorvel_denoise_test (casesDir)
  failures = 0;
  fid = fopen (fullfile (casesDir, "manifest.txt"), "r");
  lines = {};
  while (true)
    line = fgetl (fid);
    if (! ischar (line))
      break;
    endif
    lines{end + 1} = line;
  endwhile
  fclose (fid);
  for i = 1:numel (lines)
    f = strsplit (lines{i}, " ");
    name = f{1};
    shape = [str2double(f{2}), str2double(f{3}), str2double(f{4})];
    sigma = str2double (f{5});
    noisy = reshape (read_raw (fullfile (casesDir, [name ".noisy"]), "double"), shape);
    expected = reshape (read_raw (fullfile (casesDir, [name ".final"]), "single"), shape);
    expectedBasic = reshape (read_raw (fullfile (casesDir, [name ".basic"]), "single"), shape);
    lastwarn ("");
    [y, basic] = quorvel_denoise (noisy, sigma, "Profile", f{6}, "ColorSpace", f{7}, ...
                                  "FirstStageOnly", str2double (f{8}) != 0);
    [~, warned] = lastwarn ();
    ## Only the image on the 0-255 scale is warned about.
    if (strcmp (warned, "quorvel:denoise:scale") != strcmp (name, "gray_255_scale"))
      printf ("FAIL %s: scale warning '%s'\n", name, warned);
      failures++;
    endif
    if (! (isa (y, "single") && isequal (y, expected) && isequal (basic, expectedBasic)))
      printf ("FAIL %s: differs from the C++ result (max difference %g)\n", name, ...
              max (abs (double (y(:)) - double (expected(:)))));
      failures++;
    else
      printf ("ok   %s\n", name);
    endif
  endfor

  ## Every thread count gives the same result.
  noisy = reshape (read_raw (fullfile (casesDir, "opponent_normal.noisy"), "double"), [40, 48, 3]);
  one = quorvel_denoise (noisy, 25, "Threads", 1);
  if (! isequal (one, quorvel_denoise (noisy, 25, "Threads", 3)) || ! isequal (one, quorvel_denoise (noisy, 25)))
    printf ("FAIL the result depends on the thread count\n");
    failures++;
  endif

  ## Integer images are scaled to [0, 1].
  z = uint8 (reshape (0:(40 * 48 * 3 - 1), 40, 48, 3));
  a = quorvel_denoise (z, 10);
  b = quorvel_denoise (double (z) / 255, 10);
  if (! isequal (a, b))
    printf ("FAIL uint8 input is not scaled by 1/255\n");
    failures++;
  endif

  image = rand (40, 48, 3);
  bad = {
    {"quorvel:denoise:sigma", image, 0},
    {"quorvel:denoise:sigma", image, Inf},
    {"quorvel:denoise:sigma", image, -5},
    {"quorvel:denoise:image", [], 10},
    {"quorvel:denoise:image", rand(4, 4, 3, 2), 10},
    {"quorvel:denoise:image", [image(:, :, 1:2), NaN(40, 1, 2)], 10},
    {"quorvel:denoise:image", rand(6, 6), 10},
    {"quorvel:denoise:Profile", image, 10, "Profile", "slow"},
    {"quorvel:denoise:ColorSpace", image, 10, "ColorSpace", "lab"},
    {"quorvel:denoise:arguments", image, 10, "Colour", "rgb"},
    {"quorvel:denoise:Threads", image, 10, "Threads", -1},
    {"quorvel:denoise:FirstStageOnly", image, 10, "FirstStageOnly", "yes"},
    {"quorvel:denoise:Profile", image, 10, "Profile", {1}},
    {"quorvel:denoise:image", [image(:, :, 1:2), 1e300 * ones(40, 1, 2)], 10},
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

  if (failures > 0)
    error ("quorvel_denoise_test: %d failures", failures);
  endif
  printf ("quorvel_denoise: all checks passed\n");
endfunction

function values = read_raw (path, type)
  fid = fopen (path, "r");
  values = fread (fid, Inf, ["*" type]);
  fclose (fid);
endfunction
