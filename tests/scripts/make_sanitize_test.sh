#!/usr/bin/env bash
# make sanitize's report: scripts/test --preset sanitize runs ctest on that
# preset and fails on a sanitizer report left in build/sanitize/sanitizer-reports
# even when every test passed (a child's report under a test that expected it
# to fail), showing the report's first lines; a report of an earlier run is
# not counted. ctest stands in, passing, and leaves an ASan report and a
# UBSan one (its abort's stack, as ASan writes it).
# Usage: make_sanitize_test.sh SOURCE_DIR WORKDIR
source "$(dirname "$0")/stubs.sh" "$1" "$2"

stub ctest 'cat > build/sanitize/sanitizer-reports/report.4242 <<REPORT

=================================================================
==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000011
READ of size 1 at 0x602000000011 thread T0
    #0 0x55d0 in parse /src/monitor/line_parser.cpp:42
REPORT
cat > build/sanitize/sanitizer-reports/report.4343 <<REPORT
==4343==ERROR: AddressSanitizer: ABRT on unknown address 0x0000000010f7 (pc 0x7f00 bp 0x7f01 sp 0x7f02 T0)
    #0 0x7f00 in __pthread_kill_implementation nptl/pthread_kill.c:44
    #1 0x7f03 in __GI_raise ../sysdeps/posix/raise.c:26
    #2 0x7f04 in __GI_abort stdlib/abort.c:79
    #3 0x7f05 in __sanitizer::Abort() ../../../../src/libsanitizer/sanitizer_common/sanitizer_posix_libcdep.cpp:143
    #4 0x7f06 in __ubsan_handle_add_overflow_abort ../../../../src/libsanitizer/ubsan/ubsan_handlers.cpp:243
    #5 0x55d1 in vboard::Timer::reload() /src/vboard/models/timer.cpp:77
REPORT
cat <<LOG
1/1 Test  #1: adcmon.Parses ......   Passed    0.01 sec

100% tests passed, 0 tests failed out of 1

Total Test time (real) =   0.05 sec
LOG'
mkdir -p "$work/tree/build/sanitize/sanitizer-reports"
echo "an old run's report" > "$work/tree/build/sanitize/sanitizer-reports/report.1"
status=0
bash "$work/tree/scripts/test" --preset sanitize > "$work/stdout" 2> "$work/stderr" || status=$?
echo "--- stderr"; cat "$work/stderr"; echo "--- ctest calls"; cat "$calls"

(( status != 0 )) || fail "a sanitizer report, yet exit 0"
[[ ! -s $work/stdout ]] || fail "output on stdout"
grep -q -- "--preset sanitize" "$calls" || fail "ctest not run on the sanitize preset"
grep -q 'report.4242:$' "$work/stderr" || fail "the report not named"
grep -q '^test:   ==4242==ERROR: AddressSanitizer: heap-buffer-overflow' "$work/stderr" || fail "the report's error line not shown"
grep -q '^test:       #0 0x55d0 in parse /src/monitor/line_parser.cpp:42' "$work/stderr" || fail "the report's first frame not shown"
grep -q '^test:   UndefinedBehaviorSanitizer' "$work/stderr" || fail "a UBSan abort not named as such"
grep -q '^test:       #5 0x55d1 in vboard::Timer::reload() /src/vboard/models/timer.cpp:77' "$work/stderr" ||
  fail "the frame that met the undefined behaviour not shown"
! grep -qE 'libsanitizer|stdlib/abort.c' "$work/stderr" || fail "the runtime's own frames shown"
! grep -q "report.1\b" "$work/stderr" || fail "an earlier run's report counted"
grep -q '^test: 2 sanitizer report(s)' "$work/stderr" || fail "no count of the reports"
[[ -s $work/tree/build/test-sanitize.log ]] || fail "no log in build/test-sanitize.log"
[[ ! -e $work/tree/build/test.log ]] || fail "make test's log written"

# Without a report, the run's status is ctest's.
stub ctest 'echo "100% tests passed, 0 tests failed out of 1"'
status=0
bash "$work/tree/scripts/test" --preset sanitize > /dev/null 2> "$work/stderr" || status=$?
(( status == 0 )) || { cat "$work/stderr"; fail "exit $status with no report"; }
echo "make sanitize: a report fails the run and is shown, an old one is not counted"
