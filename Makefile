# Thin entry points over scripts/.
.PHONY: run test build fuzz bench clean

run:
	scripts/run.sh

test:
	scripts/test.sh

build:
	scripts/build.sh

fuzz:
	scripts/fuzz.sh long

bench:
	bench/run-all.sh

clean:
	rm -rf build build-*
