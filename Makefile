# Newcomer entry points: `make run` and `make test`. Both install missing Debian packages first.
BUILD      ?= build
JOBS       ?= $(shell nproc)
# Tests run at once by `make test`; `.ci/run` runs twice its build jobs, since most tests wait on
# their simulated devices and networks, not on a core.
TEST_JOBS  ?= $(JOBS)
CMAKE_ARGS ?=
SUDO       ?= $(shell [ "$$(id -u)" = 0 ] || echo sudo)
DEPS_LOCK  ?= /var/lock/jt-deps.lock

.PHONY: all deps deps-extra configure build build-extra build-tool run test test-asan test-tsan bench screenshot screenshot-upgrade screenshot-maintenance clean

all: build

# PACKAGES names the lists to install from; `deps-extra` adds what only benchmarks and screenshots use.
PACKAGES ?= packages.txt

deps:
	@missing=$$(cat $(PACKAGES) | grep -v '^\s*#' | grep -v '^\s*$$' | while read -r p; do \
	    dpkg-query -W -f='$${Status}' "$$p" 2>/dev/null | grep -q 'install ok installed' || echo "$$p"; done); \
	if [ -n "$$missing" ]; then \
	    echo "Installing:" $$missing; \
	    $(SUDO) flock $(DEPS_LOCK) sh -c 'apt-get update -qq && \
	      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$$@"' deps $$missing; \
	fi

deps-extra:
	$(MAKE) deps PACKAGES="packages.txt packages-extra.txt"

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# What the default build leaves out, built but not run: every benchmark and the screenshot
# programs (`.ci/run` builds them so that none rots unseen). Their packages are installed before
# the build tree is configured, so that the configure step finds them.
build-extra: deps-extra configure
	cmake --build $(BUILD) -j $(JOBS) --target benches screenshot_programs

# What `make run` needs: the tool and the simulated devices of its test bed.
build-tool: configure
	cmake --build $(BUILD) -j $(JOBS) --target JTDeviceTool devsim

run: build-tool
	scripts/run-tool.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

# Sanitizer builds live in their own trees so the main build stays incremental.
test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS="-DJT_SANITIZE=ON -DJT_BUILD_BENCH=OFF"

test-tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_ARGS="-DJT_TSAN=ON -DJT_BUILD_BENCH=OFF"

screenshot: deps-extra build
	scripts/screenshot.sh $(BUILD)
	scripts/player-screenshot.sh $(BUILD)

# The upgrade page mid-run, per-cent progress in its rows (offscreen, devsim on loopback).
screenshot-upgrade: configure
	cmake --build $(BUILD) -j $(JOBS) --target upgrade_page_shot
	$(BUILD)/tests/app/upgrade_page_shot $(BUILD)/upgrade-page.png app/Language/ENU.xml

# The reboot, restore, password, name and type, developer and initialisation pages after a
# finished run (offscreen, devsim on loopback), one PNG each in the build folder.
screenshot-maintenance: configure
	cmake --build $(BUILD) -j $(JOBS) --target maintenance_pages_shot
	$(BUILD)/tests/app/maintenance_pages_shot $(BUILD) app/Language/ENU.xml

bench: deps-extra configure
	cmake --build $(BUILD) -j $(JOBS) --target benches
	scripts/bench.sh $(BUILD)

clean:
	rm -rf build build-asan build-tsan
