function mex_gateway_test(check, casesDir)
  % Tests of the MEX modules against the C++ entry points.
  %   check 'outputs': every case written by mex_reference_cases gives,
  %                    through the module, the C++ result bit for bit;
  %   check 'errors':  bad calls raise their identifiers, and a good call
  %                    afterwards still gives the C++ result;
  %   check 'help':    the help texts are found and list the arguments.
  cases = load_cases(casesDir);
  switch check
    case 'outputs'
      [passed, failed] = check_outputs(cases);
    case 'errors'
      [passed, failed] = check_errors(cases);
    case 'help'
      [passed, failed] = check_help();
    otherwise
      error('mex_gateway_test: unknown check %s', check);
  end
  printf('%d passed, %d failed\n', passed, failed);
  if failed > 0
    error('mex_gateway_test: %d of %d %s checks failed', failed, passed + failed, check);
  end
end

function [passed, failed] = check_outputs(cases)
  passed = 0;
  failed = 0;
  if numel(cases) ~= 13
    printf('FAIL expected 13 cases, found %d\n', numel(cases));
    failed = failed + 1;
  end
  for i = 1:numel(cases)
    c = cases(i);
    ok = report_equal(c.name, feval(c.module, c.args{:}), c.expected);
    passed = passed + ok;
    failed = failed + ~ok;
  end

  % Any array whose larger dimension is zero selects the Haar path, and the
  % inverse transforms are then not read; scalars may be of any real class.
  c = find_case(cases, 'thr_haar8_color');
  args = with(with(c.args, 2, zeros(0, 0, 'single')), 14, struct('unused', 1));
  args = with(with(args, 9, int32(5)), 10, single(c.args{10}));
  ok = report_equal('thr_haar8_color, other empty and scalar classes', ...
                    quorvel_thr_color(args{:}), c.expected);
  passed = passed + ok;
  failed = failed + ~ok;
  c = find_case(cases, 'wiener_haar8_color');
  args = with(with(c.args, 3, {}), 14, 'not read');
  ok = report_equal('wiener_haar8_color, an empty cell as empty transforms', ...
                    quorvel_wiener_color(args{:}), c.expected);
  passed = passed + ok;
  failed = failed + ~ok;

  % An optional last input spreads the run over threads; the result stays
  % the same bit for bit (0: every core).
  for name = {'thr_haar8_color', 'thr_bior_color', 'wiener_dct8_color', 'wiener_matrix8_color'}
    c = find_case(cases, name{1});
    for threads = [0, 3]
      ok = report_equal(sprintf('%s with %d threads', name{1}, threads), ...
                        feval(c.module, c.args{:}, threads), c.expected);
      passed = passed + ok;
      failed = failed + ~ok;
    end
  end

  % The two modules one after the other, as a script uses them: the first
  % module's output is the second one's pilot.
  t = find_case(cases, 'thr_haar8_color');
  w = find_case(cases, 'wiener_haar8_color');
  basic = quorvel_thr_color(t.args{:});
  args = with(w.args, 2, basic);
  final = quorvel_wiener_color(args{:});
  ok = isequal(size(final), size(basic)) && strcmp(class(final), 'single') && all(isfinite(final(:)));
  report('two stages in a row give a finite single estimate', ok);
  passed = passed + ok;
  failed = failed + ~ok;
end

function [passed, failed] = check_errors(cases)
  thr = find_case(cases, 'thr_haar8_color');      % 40x48x3, blockSize 8
  thrM = find_case(cases, 'thr_matrix8_color');   % maxGroupSize 16: 16 cells
  wie = find_case(cases, 'wiener_dct8_color');    % 40x48x3, blockSize 8
  wieM = find_case(cases, 'wiener_matrix8_color'); % maxGroupSize 32: 32 cells
  t = thr.args;
  img = t{1};
  tF = thrM.args{2};
  tG = thrM.args{14};
  w = wie.args;
  wF = wieM.args{3};
  wG = wieM.args{14};
  fwd = t{12};
  nanImage = img;
  nanImage(3, 4, 2) = NaN;
  infMatrix = fwd;
  infMatrix(2, 3) = Inf;

  % {label, module, arguments, number of outputs, identifier}; argument
  % numbers in `with` are 1-based (input i is with(..., i + 1, ...)).
  T = 'quorvel_thr_color';
  W = 'quorvel_wiener_color';
  table = {
    'too few inputs',                 T, t(1:20),                          1, 'inputCount'
    'too many inputs',                T, [t, {0, 0}],                      1, 'inputCount'
    'thread count -2 rounds to -1',   T, [t, {-2}],                        1, 'threads'
    'thread count NaN',               W, [w, {NaN}],                       1, 'threads'
    'two outputs',                    T, t,                                2, 'outputCount'
    'image single',                   T, with(t, 1, single(img)),          1, 'noisyImage'
    'image complex',                  T, with(t, 1, complex(img, img)),    1, 'noisyImage'
    'image sparse',                   T, with(t, 1, sparse(img(:, :, 1))), 1, 'noisyImage'
    'image 4-D',                      T, with(t, 1, reshape(img, [40 48 1 3])), 1, 'noisyImage'
    'image empty',                    T, with(t, 1, zeros(0, 0)),          1, 'noisyImage'
    'image uint8',                    T, with(t, 1, uint8(img * 255)),     1, 'noisyImage'
    'blockSize char',                 T, with(t, 4, '8'),                  1, 'blockSize'
    'blockSize empty',                T, with(t, 4, []),                   1, 'blockSize'
    'blockSize NaN',                  T, with(t, 4, NaN),                  1, 'blockSize'
    'blockSize complex',              T, with(t, 4, 8 + 1i),               1, 'blockSize'
    'blockSize above the image',      T, with(t, 4, 41),                   1, 'blockSize'
    'blockSize 0.4 rounds to 0',      T, with(t, 4, 0.4),                  1, 'blockSize'
    'refStep above blockSize',        T, with(t, 3, 9),                    1, 'refStep'
    'refStep infinite',               T, with(t, 3, Inf),                  1, 'refStep'
    'maxGroupSize 0',                 T, with(t, 5, 0),                    1, 'maxGroupSize'
    'maxGroupSize beyond int',        T, with(t, 5, 1e10),                 1, 'maxGroupSize'
    'searchHalfWidth above Q',        T, with(t, 9, 34),                   1, 'searchHalfWidth'
    'searchHalfWidth -2 rounds to -1', T, with(t, 9, -2),                  1, 'searchHalfWidth'
    'predictiveHalfWidth -2',         T, with(t, 20, -2),                  1, 'predictiveHalfWidth'
    'fullSearchPeriod 0',             T, with(t, 21, 0),                   1, 'fullSearchPeriod'
    'noiseSigma infinite',            T, with(t, 10, Inf),                 1, 'noiseSigma'
    'hardThresholdFactor NaN',        T, with(t, 7, NaN),                  1, 'hardThresholdFactor'
    'matchThreshold logical',         T, with(t, 8, true),                 1, 'matchThreshold'
    'wideStepCount sparse',           T, with(t, 11, sparse(8)),           1, 'wideStepCount'
    'forwardMatrix double',           T, with(t, 12, double(fwd)),         1, 'forwardMatrix'
    'forwardMatrix 7x7',              T, with(t, 12, fwd(1:7, 1:7)),       1, 'forwardMatrix'
    'inverseMatrix complex',          T, with(t, 13, complex(fwd)),        1, 'inverseMatrix'
    'thresholdWeights 7x7',           T, with(t, 15, single(ones(7))),     1, 'thresholdWeights'
    'channelNoiseScale of 2 for 3',   T, with(t, 18, [1 1]),               1, 'channelNoiseScale'
    'channelNoiseScale single',       T, with(t, 18, single([1 1 1])),     1, 'channelNoiseScale'
    'aggregationWindow 7x7',          T, with(t, 19, ones(7)),             1, 'aggregationWindow'
    'aggregationWindow single',       T, with(t, 19, single(ones(8))),     1, 'aggregationWindow'
    'stack transforms not a cell',    T, with(t, 2, single(eye(8))),       1, 'forwardStackMatrices'
    'stack transforms 0x5 cell',      T, with(t, 2, cell(0, 5)),           1, 'forwardStackMatrices'
    'forward cell of 8 for 16',       T, with(thrM.args, 2, tF(1:8)),      1, 'forwardStackMatrices'
    'forward element double',         T, with(thrM.args, 2, with(tF, 4, double(tF{4}))), 1, 'forwardStackMatrices'
    'forward element empty',          T, with(thrM.args, 2, with(tF, 2, [])), 1, 'forwardStackMatrices'
    'forward element complex',        T, with(thrM.args, 2, with(tF, 16, complex(tF{16}))), 1, 'forwardStackMatrices'
    'inverse element 4x4 for 8',      T, with(thrM.args, 14, with(tG, 8, single(eye(4)))), 1, 'inverseStackMatrices'
    'inverse cell of 4 for 16',       T, with(thrM.args, 14, tG(1:4)),     1, 'inverseStackMatrices'
    'inverse transforms missing',     T, with(thrM.args, 14, []),          1, 'inverseStackMatrices'
    'too few inputs',                 W, w(1:19),                          1, 'inputCount'
    'two outputs',                    W, w,                                2, 'outputCount'
    'noiseSigma zero',                W, with(w, 10, 0),                   1, 'noiseSigma'
    'noiseSigma negative',            W, with(w, 10, -0.1),                1, 'noiseSigma'
    'a channel scale zero',           W, with(w, 17, [1; 0; 1]),           1, 'noiseSigma'
    'basic estimate one row short',   W, with(w, 2, w{2}(1:end - 1, :, :)), 1, 'basicEstimate'
    'basic estimate double',          W, with(w, 2, double(w{2})),         1, 'basicEstimate'
    'basic estimate complex',         W, with(w, 2, complex(w{2})),        1, 'basicEstimate'
    'image 4-D',                      W, with(w, 1, reshape(w{1}, [40 48 1 3])), 1, 'noisyImage'
    'image complex',                  W, with(w, 1, complex(w{1})),        1, 'noisyImage'
    'searchHalfWidth above Q',        W, with(w, 9, 34),                   1, 'searchHalfWidth'
    'refStep above blockSize',        W, with(w, 4, 9),                    1, 'refStep'
    'blockSize NaN',                  W, with(w, 5, NaN),                  1, 'blockSize'
    'forwardMatrix 7x7',              W, with(w, 12, w{12}(1:7, 1:7)),     1, 'forwardMatrix'
    'channelNoiseScale of 2 for 3',   W, with(w, 17, [1 1]),               1, 'channelNoiseScale'
    'aggregationWindow 7x7',          W, with(w, 18, ones(7)),             1, 'aggregationWindow'
    'fullSearchPeriod 0',             W, with(w, 20, 0),                   1, 'fullSearchPeriod'
    'forward cell of 16 for 32',      W, with(wieM.args, 3, wF(1:16)),     1, 'forwardStackMatrices'
    'maxGroupSize 64 with 32 cells',  W, with(wieM.args, 6, 64),           1, 'forwardStackMatrices'
    'inverse element double',         W, with(wieM.args, 14, with(wG, 32, double(wG{32}))), 1, 'inverseStackMatrices'
    'inverse transforms not a cell',  W, with(wieM.args, 14, single(eye(8))), 1, 'inverseStackMatrices'
    'image NaN',                      T, with(t, 1, nanImage),             1, 'noisyImage'
    'image of 1e19',                  W, with(w, 1, w{1} * 1e19),          1, 'noisyImage'
    'basic estimate of 1e19',         W, with(w, 2, w{2} * 1e19),          1, 'basicEstimate'
    'forwardMatrix infinite entry',   T, with(t, 12, infMatrix),           1, 'forwardMatrix'
    'matchThreshold NaN',             W, with(w, 8, NaN),                  1, 'matchThreshold'
    'aggregationWindow all zero',     T, with(t, 19, zeros(8)),            1, 'aggregationWindow'
    'aggregationWindow NaN',          W, with(w, 18, NaN(8)),              1, 'aggregationWindow'
  };

  passed = 0;
  failed = 0;
  for i = 1:rows(table)
    [label, module, args, outputs, argument] = table{i, :};
    expected = ['quorvel:' module(9:end) ':' argument];
    [identifier, message] = call_failing(module, args, outputs);
    % The message names the argument and, for inputs, its position.
    ok = strcmp(identifier, expected) && ~isempty(strfind(message, argument));
    if ok && ~any(strcmp(argument, {'inputCount', 'outputCount'}))
      ok = ~isempty(regexp(message, [argument ' \(input \d+\)'], 'once'));
    end
    if ~ok
      printf('FAIL %s %s: expected %s, got "%s": %s\n', module, label, expected, identifier, message);
    end
    passed = passed + ok;
    failed = failed + ~ok;
  end

  % The widest predictive window reaches no further than one as wide as the
  % band, and a huge thread count runs with the threads the image can use.
  widest = with(with(t, 20, 2147483647), 21, 2);
  ok = report_equal('predictiveHalfWidth 2^31 - 1', feval(T, widest{:}), feval(T, with(widest, 20, 48){:}));
  ok = report_equal('100000 threads', feval(T, t{:}, 100000), thr.expected) && ok;
  passed = passed + ok;
  failed = failed + ~ok;

  % Octave carries on: a good call after all the errors still matches.
  for name = {'thr_matrix8_color', 'wiener_dct8_color'}
    c = find_case(cases, name{1});
    ok = report_equal([name{1} ' after the bad calls'], feval(c.module, c.args{:}), c.expected);
    passed = passed + ok;
    failed = failed + ~ok;
  end
end

function [passed, failed] = check_help()
  passed = 0;
  failed = 0;
  modules = {'quorvel_thr_color', 21, 'thresholdWeights'; 'quorvel_wiener_color', 20, 'basicEstimate'};
  for i = 1:rows(modules)
    [module, inputs, specific] = modules{i, :};
    text = evalc(['help ' module]);
    [~, ~, extension] = fileparts(which(module));
    names = {'noisyImage', 'blockSize', 'searchHalfWidth', 'refStep', 'maxGroupSize', 'matchThreshold', ...
             'noiseSigma', 'forwardMatrix', 'inverseMatrix', 'channelNoiseScale', 'aggregationWindow', ...
             'predictiveHalfWidth', 'fullSearchPeriod', 'forwardStackMatrices', 'inverseStackMatrices', ...
             specific, sprintf('All %d inputs', inputs), ['quorvel:' module(9:end) ':']};
    missing = names(cellfun(@(name) isempty(strfind(text, name)), names));
    % The module itself, not its help file, is what a call runs.
    ok = isempty(missing) && strcmp(extension, '.mex');
    if ~ok
      printf('FAIL help %s (runs %s): missing %s\n', module, which(module), strjoin(missing, ', '));
    end
    passed = passed + ok;
    failed = failed + ~ok;
  end
end

function [identifier, message] = call_failing(module, args, outputs)
  identifier = '(no error)';
  message = '';
  try
    if outputs == 2
      [a, b] = feval(module, args{:});
    else
      a = feval(module, args{:});
    end
  catch err
    identifier = err.identifier;
    message = err.message;
  end
end

function ok = report_equal(label, actual, expected)
  ok = strcmp(class(actual), 'single') && isequal(size(actual), size(expected)) && isequal(actual, expected);
  if ~ok && isequal(size(actual), size(expected))
    difference = abs(double(actual(:)) - double(expected(:)));
    printf('FAIL %s: %d of %d values differ, largest difference %g\n', label, nnz(difference ~= 0), ...
           numel(difference), max(difference));
  elseif ~ok
    printf('FAIL %s: got a %s %s array, expected single %s\n', label, mat2str(size(actual)), class(actual), ...
           mat2str(size(expected)));
  end
end

function report(label, ok)
  if ~ok
    printf('FAIL %s\n', label);
  end
end

function a = with(a, index, value)
  a{index} = value;
end

function c = find_case(cases, name)
  index = find(strcmp({cases.name}, name));
  if isempty(index)
    error('mex_gateway_test: case %s not found', name);
  end
  c = cases(index);
end

function cases = load_cases(casesDir)
  files = dir(fullfile(casesDir, '*.bin'));
  cases = struct('module', {}, 'name', {}, 'args', {}, 'expected', {});
  for i = 1:numel(files)
    fid = fopen(fullfile(casesDir, files(i).name), 'r', 'ieee-le');
    if fid < 0
      error('mex_gateway_test: cannot open %s', files(i).name);
    end
    v = read_value(fid);
    fclose(fid);
    cases(end + 1) = struct('module', v{1}, 'name', v{2}, 'args', {v{3}}, 'expected', v{4});
  end
end

% The format of mex_reference_cases: kind, dimension count, dimensions, data.
function v = read_value(fid)
  kind = fread(fid, 1, 'uint32');
  dims = fread(fid, fread(fid, 1, 'uint32'), 'uint64')';
  n = prod(dims);
  switch kind
    case 1
      v = reshape(fread(fid, n, 'double=>double'), dims);
    case 2
      v = reshape(fread(fid, n, 'single=>single'), dims);
    case 3
      v = reshape(char(fread(fid, n, 'uint8=>uint8')), dims);
    case 4
      v = cell(dims);
      for i = 1:n
        v{i} = read_value(fid);
      end
    otherwise
      error('mex_gateway_test: unknown value kind %d', kind);
  end
end
