# Everything a fresh machine needs is installed by these targets: Debian packages, the Python
# environment in .venv (PyTorch, CUTLASS/CuTe headers, build tools), then the three builds.
#   make demo       one decode step on the best available device, checked against a reference
#   make bench      time decode steps over a table of batch sizes and cached keys, the cache
#                   writer and sparse steps (into build/bench; make bench-readme refreshes the README's figures in
#                   benchmarks/)
#   make resources  registers, stack, shared memory and spills of every kernel of the sm90 build
#   make profile    per attention instance and key block: the emulated device's counts, the block
#                   loops of the SASS and a performance model's clocks; the model's decode steps
#   make test       the whole test suite
#   make setup      install and build, nothing else
#   make lint       check the formatting of the C++ and Python code; make format applies it

VENV := $(CURDIR)/.venv
# ccache leaves the build directory out of its hash: the builds of one tree share their objects.
export CCACHE_NOHASHDIR := 1
PYTHON := $(VENV)/bin/python
export PATH := $(VENV)/bin:$(PATH)

BUILDS := sm90 emulated emulated-asan
CONFIGURE_sm90 := -DVOREL_DEVICE=sm90
CONFIGURE_emulated := -DVOREL_DEVICE=emulated
CONFIGURE_emulated-asan := -DVOREL_DEVICE=emulated -DVOREL_SANITIZE=ON

# The sanitizer runtimes must come first in a process whose interpreter is not instrumented.
SANITIZER_PRELOAD = $(shell gcc -print-file-name=libasan.so) $(shell gcc -print-file-name=libubsan.so)
SANITIZER_ENV = LD_PRELOAD="$(SANITIZER_PRELOAD)" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

PYTEST := $(PYTHON) -m pytest -q -p no:cacheprovider
# Parallel compile jobs of each build (ninja's default, all cores, when empty).
JOBS ?=
NINJA := ninja $(if $(JOBS),-j $(JOBS))

.PHONY: setup deps demo bench bench-readme resources profile lint format test test-resources test-emulator test-python test-racecheck test-conflicts test-install bench-emulator $(addprefix build-,$(BUILDS))

setup: deps $(addprefix build-,$(BUILDS))

deps:
	@bash scripts/setup_system.sh
	@bash scripts/setup_venv.sh
	@echo "$(CURDIR)/python" > "$$($(PYTHON) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/vorel_mla_dev.pth"

# Configured once; ninja re-runs the configuration itself when a CMake file changes. The builds
# show ninja's steps as they finish (and a line now and then during a long one); their whole
# output is in build-<build>.log, printed when they fail.
BUILD_PROGRESS := $(PYTHON) scripts/build_progress.py
$(addprefix build-,$(BUILDS)): build-%: deps
	@rm -f build-$*.log
	@test -f build/$*/build.ninja || $(BUILD_PROGRESS) "configuring build/$*" build-$*.log \
	  cmake -S . -B build/$* -G Ninja $(CONFIGURE_$*) -DPython_EXECUTABLE=$(PYTHON) \
	  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_CUDA_COMPILER_LAUNCHER=ccache
	@$(BUILD_PROGRESS) build/$* build-$*.log $(NINJA) -C build/$*
	@rm -f build-$*.log
	@echo "built build/$*"

test: setup lint test-resources test-emulator test-python test-racecheck test-conflicts test-install

# The habits of .clang-format and of the ruff configuration in pyproject.toml.
CLANG_FORMAT := clang-format-14
CXX_SOURCES = $(shell find emulated_device torch-ext vorel_mla tests -name '*.cpp' -o -name '*.h' -o -name '*.cu')
lint: deps
	@$(CLANG_FORMAT) --dry-run --Werror $(CXX_SOURCES)
	@$(VENV)/bin/ruff check --quiet .
	@echo "lint: the C++, CUDA and Python sources keep their habits"

format: deps
	@$(CLANG_FORMAT) -i $(CXX_SOURCES)
	@$(VENV)/bin/ruff check --quiet --fix .

# The sm90 kernels keep everything in registers and shared memory: no spills, no local memory;
# the attention kernel's block loops stay pipelined (scripts/sass_pipeline.py). The device-layer
# probe must also really hold the warpgroup MMAs (a wrong architecture flag compiles them into
# traps without a word), and the cache writer's 8-bit layouts the e4m3 conversion instruction.
test-resources: build-sm90
	$(PYTHON) scripts/kernel_resources.py --check --check-pipeline --require-sass HGMMA@vorel_fwd_splitkv_mla_kernel \
	  --require-sass STSM@vorel_fwd_splitkv_mla_kernel --require-sass 'F2FP@cache_write_kernel<.*CacheLayout\)[12]>'
	$(PYTHON) scripts/kernel_resources.py build/sm90/tests/device/libhopper_ops_probe.so --check --require-sass HGMMA --require-sass STSM

resources: build-sm90
	$(PYTHON) scripts/kernel_resources.py --tables

# The counts come from the race-checking build (built with the emulated one), the block loops
# from the sm90 build's SASS.
profile: build-sm90 build-emulated
	$(PYTHON) scripts/profile_blocks.py
	$(PYTHON) scripts/perf_model.py

# The emulated device's own tests and those of the attention block's device layer, plain and
# under the sanitizers.
test-emulator: build-emulated build-emulated-asan
	build/emulated/emulated_device/emulated_device_tests --gtest_brief=1
	build/emulated-asan/emulated_device/emulated_device_tests --gtest_brief=1
	build/emulated/tests/device/vorel_device_tests --gtest_brief=1
	build/emulated-asan/tests/device/vorel_device_tests --gtest_brief=1

# The operators on every build: the emulated device runs the kernels; the sm90 module is
# imported and inspected (it runs kernels only where a Hopper GPU is present).
test-python: setup
	VOREL_MLA_BUILD=emulated $(PYTEST) tests
	VOREL_MLA_BUILD=emulated-asan $(SANITIZER_ENV) $(PYTEST) tests
	VOREL_MLA_BUILD=sm90 $(PYTEST) tests

# The kernels' tests with every launch checked by the emulated device's race detector, under the
# plain schedule and under perturbed ones. The reports go straight to the terminal: a failed
# launch ends the process.
RACECHECK_SEEDS := 0 1 2 3
test-racecheck: build-emulated
	for seed in $(RACECHECK_SEEDS); do \
	  echo "test-racecheck: schedule seed $$seed (seeds $(RACECHECK_SEEDS))"; \
	  VOREL_MLA_BUILD=emulated-racecheck $(PYTEST) --capture=sys --schedule-seed=$$seed tests/test_attention.py tests/test_attention_e4m3.py tests/test_metadata.py tests/test_cache_writer.py tests/test_sparse_attention.py || exit 1; \
	done

# Every attention instance's block loop serves its shared-memory traffic without bank conflicts,
# as the counting mode of the race-checking build costs it.
test-conflicts: build-emulated
	VOREL_MLA_BUILD=emulated-racecheck $(PYTEST) tests/test_shared_conflicts.py

# The package as pip installs it, for each device, into a fresh environment (build/install-venv);
# JOBS= limits the compile jobs of the wheel's builds too.
test-install: deps
	$(if $(JOBS),CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS)) bash scripts/test_install.sh

demo: setup
	$(PYTHON) demo/decode_step.py

# The table and the plot go to build/bench; bench-readme rewrites the README's (benchmarks/).
bench: setup
	$(PYTHON) benchmarks/decode_bench.py
	$(PYTHON) benchmarks/cache_write_bench.py
	$(PYTHON) benchmarks/sparse_bench.py

bench-readme: setup
	$(PYTHON) benchmarks/decode_bench.py --output benchmarks
	$(PYTHON) benchmarks/cache_write_bench.py --output benchmarks
	$(PYTHON) benchmarks/sparse_bench.py --output benchmarks

bench-emulator: build-emulated
	build/emulated/emulated_device/emulated_device_bench
	build/emulated/emulated_device/emulated_device_dense_bench
