# make run   - install what is missing, build (Release), run the service in the foreground
# make test  - install what is missing, build, run every test
# make test-asan, make bench, make fuzz, make lint, make install, make clean

BUILD      ?= build/release
ASAN_BUILD ?= build/asan
FUZZ_BUILD ?= build/fuzz
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
RUN_ARGS   ?= --config packaging/tessellor.yaml

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSELLOR_TESTS=ON -DTESSELLOR_BENCH=ON

.PHONY: deps configure build run test test-asan bench fuzz lint install clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) > /dev/null

build: configure
	@cmake --build $(BUILD) -- -j$(JOBS)

run: build
	@mkdir -p var/log
	$(BUILD)/tessellor $(RUN_ARGS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTESSELLOR_SANITIZE=ON -DTESSELLOR_BENCH=OFF > /dev/null
	@cmake --build $(ASAN_BUILD) -- -j$(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j$(JOBS)

bench: build
	@scripts/run-bench $(BUILD)

fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTESSELLOR_FUZZ=ON \
	  -DTESSELLOR_TESTS=OFF > /dev/null
	@cmake --build $(FUZZ_BUILD) -- -j$(JOBS)
	@scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

lint: build
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
	@git ls-files 'src/*.cpp' | xargs clang-tidy -p $(BUILD) --quiet \
	  --extra-arg=-Wno-unknown-warning-option

# PREFIX (default /usr) and DESTDIR are honoured; see scripts/install for the layout.
install: build
	@scripts/install $(BUILD)

clean:
	rm -rf build
