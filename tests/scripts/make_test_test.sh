#!/usr/bin/env bash
# make test's report: ctest runs one test per core, each failing test gets a
# line, each skipped test a line with its reason, then a summary; ctest's
# status is make's. ctest stands in with a log of each kind of result.
# Usage: make_test_test.sh SOURCE_DIR WORKDIR
source "$(dirname "$0")/stubs.sh" "$1" "$2"

stub ctest 'cat <<LOG
test 7
    Start 7: monitor.Skips.AsRoot
7: Test command: /build/monitor_test "--gtest_filter=Skips.AsRoot"
7: [ RUN      ] Skips.AsRoot
7: /src/monitor_test.cpp:40: Skipped
7: root opens any file
7: [  SKIPPED ] Skips.AsRoot (0 ms)
1/4 Test  #7: monitor.Skips.AsRoot ......   Passed    0.01 sec
12: sigrok-cli is not on PATH
2/4 Test #12: vboard.signals.dump_decode ...***Skipped   0.01 sec
3: Expected equality of these values:
3/4 Test  #3: vboard.gdb.Packets/PacketTest.GetsItsReply/0  # GetParam() = ? ...***Failed    0.02 sec
4/4 Test  #9: image.Fits ......   Passed    0.01 sec

50% tests passed, 1 tests failed out of 4

Total Test time (real) =   0.42 sec

The following tests did not run:
	  7 - monitor.Skips.AsRoot (Skipped)
	 12 - vboard.signals.dump_decode (Skipped)

The following tests FAILED:
	  3 - vboard.gdb.Packets/PacketTest.GetsItsReply/0  # GetParam() = ? (Failed)
Errors while running CTest
LOG
exit 8'
status=0
bash "$work/tree/scripts/test" > "$work/stdout" 2> "$work/stderr" || status=$?
echo "--- stderr"; cat "$work/stderr"; echo "--- ctest calls"; cat "$calls"

(( status == 8 )) || fail "exit $status, not ctest's 8"
[[ ! -s $work/stdout ]] || fail "output on stdout"
grep -q -- "-j $(nproc)" "$calls" || fail "ctest not run one test per core"
grep -qx 'test: FAILED vboard.gdb.Packets/PacketTest.GetsItsReply/0 (Failed)' "$work/stderr" || fail "no line for the failure"
grep -qx 'test: skipped monitor.Skips.AsRoot: root opens any file' "$work/stderr" || fail "no reason for a GoogleTest skip"
grep -qx 'test: skipped vboard.signals.dump_decode: sigrok-cli is not on PATH' "$work/stderr" || fail "no reason for a script's skip"
grep -q '^test: 50% tests passed, 1 tests failed out of 4, 2 skipped, in 0.42 sec' "$work/stderr" || fail "no summary"
[[ -s $work/tree/build/test.log ]] || fail "no log in build/test.log"
echo "make test: a line per failure and skip, a summary, the log kept"
