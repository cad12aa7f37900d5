#!/usr/bin/env bash
# make test's report: ctest runs one test per core, each failing test gets a
# line and its reason, each skipped test a line with its reason, then a
# summary; ctest's status is make's. ctest stands in with a log of each kind
# of result and of each kind of failure: a GoogleTest assertion, a script's
# FAIL line, the board's verdict, a crash that gave neither.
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
3: Test command: /build/gdb_test "--gtest_filter=Packets/PacketTest.GetsItsReply/0"
3: [ RUN      ] Packets/PacketTest.GetsItsReply/0
3: sent \$g#67
3: /src/gdb_test.cpp:88: Failure
3: Expected equality of these values:
3:   reply
3:     Which is: "E01"
3:   "OK"
3: [  FAILED  ] Packets/PacketTest.GetsItsReply/0, where GetParam() = ? (1 ms)
3/7 Test  #3: vboard.gdb.Packets/PacketTest.GetsItsReply/0  # GetParam() = ? ...***Failed    0.02 sec
4/7 Test  #9: image.Fits ......   Passed    0.01 sec
20: --- stderr
20: build: the firmware
20: FAIL: the firmware image was not built
5/7 Test #20: scripts.make_run ...***Failed    0.30 sec
21: Test command: /build/vboard "--scenario" "readings.yaml"
21: vboard: scenario "readings": timeout at t=2.000000 s waiting for "\r1638\n\r"; last bytes: "0\n\r" (step 4, wait-serial at readings.yaml:9)
6/7 Test #21: scenario.readings ...***Failed    2.10 sec
22: starting
22: step 1
22: step 2
22: step 3
7/7 Test #22: vboard.crash ...***Exception: SegFault  0.05 sec

29% tests passed, 3 tests failed out of 7

Total Test time (real) =   0.42 sec

The following tests did not run:
	  7 - monitor.Skips.AsRoot (Skipped)
	 12 - vboard.signals.dump_decode (Skipped)

The following tests FAILED:
	  3 - vboard.gdb.Packets/PacketTest.GetsItsReply/0  # GetParam() = ? (Failed)
	 20 - scripts.make_run (Failed)
	 21 - scenario.readings (Failed)
	 22 - vboard.crash (SEGFAULT)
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
# Each failure's reason follows its line: EXPECTED is what the lines after it start with.
reason_of() {  # NAME: the indented lines after "test: FAILED NAME ..."
  awk -v name="$1" 'index($0, "test: FAILED " name " (") == 1 { taking = 1; next }
                    taking && /^test:   / { print substr($0, 9); next }
                    { taking = 0 }' "$work/stderr"
}
# name, then what its reason starts with
cases=(
  vboard.gdb.Packets/PacketTest.GetsItsReply/0
  $'/src/gdb_test.cpp:88: Failure\nExpected equality of these values:\n  reply\n    Which is: "E01"\n  "OK"'
  scripts.make_run 'FAIL: the firmware image was not built'
  scenario.readings 'vboard: scenario "readings": timeout at t=2.000000 s waiting for'
  vboard.crash $'step 1\nstep 2\nstep 3'
)
for (( i = 0; i < ${#cases[@]}; i += 2 )); do
  name=${cases[i]} expected=${cases[i + 1]}
  reason=$(reason_of "$name")
  [[ -n $reason && $reason == "$expected"* ]] || fail "the reason of $name: [$reason], not [$expected...]"
done
grep -qx 'test: skipped monitor.Skips.AsRoot: root opens any file' "$work/stderr" || fail "no reason for a GoogleTest skip"
grep -qx 'test: skipped vboard.signals.dump_decode: sigrok-cli is not on PATH' "$work/stderr" || fail "no reason for a script's skip"
grep -q '^test: 29% tests passed, 3 tests failed out of 7, 2 skipped, in 0.42 sec' "$work/stderr" || fail "no summary"
[[ -s $work/tree/build/test.log ]] || fail "no log in build/test.log"
echo "make test: a line per failure with its reason and per skip, a summary, the log kept"
