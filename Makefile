# The README's commands. Every target installs what it needs first.
BUILD ?= build
SAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# WERROR=ON turns compiler warnings into errors (CI sets it for every build).
WERROR ?= OFF

.PHONY: deps configure build test run bench asan-test tsan-test fuzz clean

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DQUILLON_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Tests under AddressSanitizer and UndefinedBehaviorSanitizer (no benchmarks).
asan-test: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DSANITIZE=address,undefined -DQUILLON_BENCH=OFF -DQUILLON_WERROR=$(WERROR)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# The tests of the concurrent modules under ThreadSanitizer.
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= core_base_fs_test foundation_concurrency_test foundation_event_test foundation_config_test foundation_logger_test \
  core_block_cache_test core_block_index_test server_registry_test core_bases_test core_engine_test core_catalogue_test \
  core_backup_test core_aggregates_test cobaltine_test \
  server_tcp_commands_test server_tcp_transport_test server_group_test server_tasks_test server_schedules_test server_frame_test server_service_test server_web_commands_test server_web_transport_test
tsan-test: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DSANITIZE=thread -DQUILLON_BENCH=OFF -DQUILLON_WERROR=$(WERROR)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	@for t in $(TSAN_TESTS); do f=$$(find $(TSAN_BUILD) -type f -name $$t -perm -u+x | head -n 1); \
	  echo "== $$t"; $$f --gtest_brief=1 || exit 1; done

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS,
# JOBS of them at a time (a fuzzer keeps one core busy); a failing one's
# output is printed.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_FUZZ=ON -DQUILLON_BENCH=OFF -DQUILLON_WERROR=$(WERROR)
	@targets=$$(ninja -C $(FUZZ_BUILD) -t targets all | sed -n 's/^\([a-z_]*_fuzz\): .*/\1/p' | grep -v '^cmake_' | sort -u); \
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $$targets && \
	printf '%s\n' $$targets | xargs -P $(JOBS) -I{} sh -c '\
	  f=$$(find $(FUZZ_BUILD) -type f -name {} -perm -u+x | head -n 1); mkdir -p $(FUZZ_BUILD)/corpus/{}; \
	  if $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 $(FUZZ_BUILD)/corpus/{} > $(FUZZ_BUILD)/{}.log 2>&1; \
	  then echo "== {}: ok"; else echo "== {}: FAILED"; tail -n 60 $(FUZZ_BUILD)/{}.log; exit 255; fi'

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b --benchmark_repetitions=5 --benchmark_report_aggregates_only=true; done

# Builds the server alone (no tests, no benchmarks); data root ./data/db, logs
# in ./data/log; in the foreground until Ctrl-C (or "q").
RUN_ROOT ?= $(CURDIR)/data
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target quillon
	@mkdir -p $(RUN_ROOT)/db $(RUN_ROOT)/log
	@test -f $(RUN_ROOT)/db/config.db.json || cp scripts/config.db.json $(RUN_ROOT)/db/config.db.json
	@echo "First user: admin; its password is VELTO_ADMIN_PASSWORD when set, else the file $(RUN_ROOT)/db/initial-admin-password (written at the first start)."
	VELTO_DB_ROOT=$(RUN_ROOT)/db ZTR_ROOT=$(RUN_ROOT) $(BUILD)/src/server/quillon/quillon

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
