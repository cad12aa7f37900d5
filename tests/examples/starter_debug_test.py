#!/usr/bin/env python3
"""The starter's VS Code set-up: launch.json and tasks.json parsed (comments
stripped) and held to what they must name (the board's executable, its GDB
port, the ELF the build writes, the SVD the board writes), then the task's
command run on the freshly built board and gdb-multiarch given the GDB
commands the launch configuration makes cortex-debug send: the board stops in
main, then in SysTick_Handler, and GDB reads a peripheral register the SVD lists.

Usage: starter_debug_test.py STARTER_DIR VBOARD
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what)


def jsonc(path):
    """VS Code's JSON with comments: // and /* */ outside strings."""
    text = open(path, encoding="utf-8").read()
    out, i, in_string = [], 0, False
    while i < len(text):
        c = text[i]
        if in_string:
            out.append(c)
            if c == "\\":
                out.append(text[i + 1])
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
            out.append(c)
        elif text.startswith("//", i):
            i = text.find("\n", i)
            i = len(text) if i < 0 else i
            continue
        elif text.startswith("/*", i):
            i = text.index("*/", i) + 2
            continue
        else:
            out.append(c)
        i += 1
    return json.loads("".join(out))


def main():
    starter, vboard = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="starter-debug-test.")
    board = None
    try:
        folder = os.path.join(work, "starter")
        shutil.copytree(starter, folder, ignore=shutil.ignore_patterns("build"))
        build = subprocess.run(["cmake", "--workflow", "--preset", "starter"], cwd=folder,
                               capture_output=True, text=True)
        if build.returncode != 0:
            print(build.stdout[-3000:], build.stderr[-3000:])
            return 1

        launch = jsonc(os.path.join(folder, ".vscode", "launch.json"))
        tasks = jsonc(os.path.join(folder, ".vscode", "tasks.json"))
        configs = [c for c in launch["configurations"] if c.get("type") == "cortex-debug"]
        check(len(configs) == 1, "one cortex-debug configuration")
        config = configs[0]
        check(config.get("request") == "launch", "request: launch")
        check(config.get("servertype") == "external", "servertype: external (the board is the GDB server)")
        check(config.get("gdbPath") == "gdb-multiarch", "gdbPath: gdb-multiarch, Debian's GDB for ARM")
        by_label = {t["label"]: t for t in tasks["tasks"]}
        server = by_label.get(config.get("preLaunchTask"))
        check(server is not None, "preLaunchTask names a task")
        if server is None:
            return 1
        check(server.get("command") == "vboard", "the task runs vboard")
        args = server["args"]
        check("--gdb" in args, "the task serves GDB")
        port = args[args.index("--gdb") + 1]
        check(config.get("gdbTarget") == "localhost:" + port, "gdbTarget is the task's --gdb port " + port)
        check(config.get("executable") == args[-1], "the task runs the ELF the configuration debugs")
        check(config.get("executable") == "${workspaceFolder}/build/starter.elf", "the ELF the build writes")
        check("--svd" in args and config.get("svdFile") == args[args.index("--svd") + 1],
              "svdFile is the file the task's --svd writes")
        check(server.get("isBackground") is True, "the server task runs in the background")
        check(by_label.get(server.get("dependsOn")) is not None, "the server task builds first")

        # The task's command as VS Code runs it, but on a port of the system's
        # choosing (tests run side by side) and on this build of the board.
        expand = lambda a: a.replace("${workspaceFolder}", folder)
        run_args = [expand(a) for a in args]
        run_args[run_args.index("--gdb") + 1] = "0"
        run_args[run_args.index("--serial") + 1] = "file:" + os.path.join(work, "serial.out")
        err_path = os.path.join(work, "vboard.err")
        err = open(err_path, "w")
        board = subprocess.Popen([vboard, "--no-realtime"] + run_args, stderr=err)
        background = server["problemMatcher"]["background"]
        actual_port = None
        for _ in range(300):
            text = open(err_path).read()
            m = re.search(r"waiting for GDB on 127\.0\.0\.1:(\d+)", text)
            if m:
                actual_port = m.group(1)
                break
            if board.poll() is not None:
                break
            time.sleep(0.05)
        text = open(err_path).read()
        check(actual_port is not None, "vboard serves GDB: " + text)
        if actual_port is None:
            return 1
        # The task's end pattern is what tells VS Code the server is ready.
        check(any(re.search(background["endsPattern"], line) for line in text.splitlines()),
              "the task's endsPattern matches the board's line: " + text)

        svd = ET.parse(expand(config["svdFile"])).getroot()
        gpiof = [p for p in svd.iter("peripheral") if p.findtext("name") == "GPIOF"][0]
        gpiodir = [r for r in gpiof.iter("register") if r.findtext("name") == "GPIODIR"][0]
        dir_address = int(gpiof.findtext("baseAddress"), 0) + int(gpiodir.findtext("addressOffset"), 0)

        # What cortex-debug sends for this configuration: the target, the
        # launch commands given (MI "interpreter-exec console" = the console
        # command), runToEntryPoint's temporary breakpoint and continue.
        commands = ["set pagination off", "set confirm off",
                    "target extended-remote " + config["gdbTarget"].replace(port, actual_port)]
        for command in config.get("overrideLaunchCommands", []):
            m = re.fullmatch(r'interpreter-exec console "(.*)"', command)
            commands.append(m.group(1) if m else "-" + command)
        commands += ["tbreak " + config["runToEntryPoint"], "continue",
                     'echo in main\\n',
                     "break SysTick_Handler", "continue",
                     'print greeting',
                     'printf "GPIODIR=0x%%x\\n", *(unsigned *)0x%x' % dir_address,
                     "delete", "detach"]
        script = os.path.join(work, "session.gdb")
        open(script, "w").write("\n".join(commands) + "\n")
        gdb = subprocess.run(["gdb-multiarch", "--batch", "-nx", "-x", script, expand(config["executable"])],
                             capture_output=True, text=True, timeout=120)
        print(gdb.stdout)
        print(gdb.stderr)
        check(gdb.returncode == 0, "gdb-multiarch ended with %d" % gdb.returncode)
        check("Temporary breakpoint 1, main ()" in gdb.stdout, "stops at main")
        check("Breakpoint 2, SysTick_Handler ()" in gdb.stdout, "stops in SysTick_Handler")
        check('= "hello from the starter\\r\\n"' in gdb.stdout, ".data copied before main")
        check("GPIODIR=0x4" in gdb.stdout, "GPIODIR read through the board: PF2 an output")
        # After detach the board runs on; it ends at once on SIGTERM.
        board.terminate()
        code = board.wait(timeout=5)
        err.close()
        print(open(err_path).read())
        check(code == 0, "vboard ended with %s after SIGTERM" % code)
        check("detached; the board runs on" in open(err_path).read(), "the detach was seen")
        serial = open(os.path.join(work, "serial.out"), "rb").read()
        check(serial.startswith(b"hello from the starter\r\n"), "the greeting reached UART0: %r" % serial[:40])
    finally:
        if board is not None and board.poll() is None:
            board.kill()
            board.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("starter debug: " + ("FAILED: " + "; ".join(failures) if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
