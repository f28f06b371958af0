#!/usr/bin/env python3
"""Latency from a browser request to the moment the viewer stand-in holds the whole findObject
request, over 200 requests spaced 50 ms apart. Prints p50 and p99 (goal: under 15 ms and 30 ms,
the 10 ms hand-over timer included).

Usage: bench/open_study_latency.py [build-folder]   (default: build)
Runs the real binary from <build-folder>/app/vestrak in a temporary folder. As root it re-runs
itself in a private network namespace so that port 3000 of the machine is left alone.
"""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

COUNT = 200
SPACING = 0.050


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
    os.environ["VESTRAK_BIN"] = os.path.abspath(os.path.join(build, "app", "vestrak"))
    if os.geteuid() == 0 and not os.environ.get("VESTRAK_BENCH_NETNS"):
        os.environ["VESTRAK_BENCH_NETNS"] = "1"
        cmd = "ip link set lo up && exec %s %s %s" % (sys.executable, os.path.abspath(__file__), build)
        sys.exit(subprocess.call(["unshare", "-n", "sh", "-c", cmd]))

    from horos_standin import HorosStandIn
    from vestrak_harness import Vestrak, get

    horos = HorosStandIn()
    latencies = []
    with Vestrak() as v:
        v.write_ini("[horos]\nhost=127.0.0.1\nport=%d\nnode=N\n" % horos.port)
        v.start()
        for i in range(COUNT):
            before = len(horos.calls)
            sent = time.monotonic()
            get("/?studyUID=1.2.3.%d" % i)
            calls = horos.wait_calls(before + 1, timeout=5)
            if len(calls) <= before:
                print("no findObject arrived for request %d" % i)
                return 1
            latencies.append((calls[before].time - sent) * 1000)
            time.sleep(max(0.0, SPACING - (time.monotonic() - sent)))
        errors = v.error_lines()
        v.stop()
    horos.close()
    latencies.sort()
    p50 = statistics.median(latencies)
    p99 = latencies[int(len(latencies) * 0.99) - 1]
    print("requests  %d (spaced %d ms)" % (COUNT, SPACING * 1000))
    print("p50       %.2f ms   (goal < 15 ms)" % p50)
    print("p99       %.2f ms   (goal < 30 ms)" % p99)
    print("max       %.2f ms" % latencies[-1])
    print("errors    %d" % len(errors))
    print("verdict   %s" % ("PASS" if p50 < 15 and p99 < 30 and not errors else "FAIL"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
