#!/usr/bin/env python3
"""Runs the examples of a Markdown file and compares what they print.

    readme_examples.py FILE DIR

An example is a line starting with "$ " in a fenced code block; the lines
after it, up to the next such line or the end of the block, are what it
prints (standard output and standard error as a terminal shows them). Each
runs in DIR, in the order of the file, with the tools DIR/build/release
built on the PATH. The time and pace of a burst's summary are not compared.
"""
import os
import re
import subprocess
import sys

SUMMARY_TIME = re.compile(r"^(mimeburst: .*); [^;]*, [0-9]+ notes/s$")


def examples(text):
    """(command, expected lines, block) of each example, in order."""
    found = []
    in_block = False
    block = 0  # the number of the block, so that no output runs on past its end
    for line in text.splitlines():
        if line.startswith("```"):
            in_block = not in_block
            block += 1
            continue
        if not in_block:
            continue
        if line.startswith("$ "):
            found.append((line[2:], [], block))
        elif found and found[-1][2] == block:
            found[-1][1].append(line)
    return found


def normalised(lines):
    return [SUMMARY_TIME.sub(r"\1; TIME", line) for line in lines]


def main():
    path, directory = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as f:
        text = f.read()
    env = dict(os.environ)
    tools = os.path.join(directory, "build", "release", "tools")
    env["PATH"] = os.pathsep.join(
        [os.path.join(tools, "mimeburst"), os.path.join(tools, "mimecodec"), env["PATH"]])
    env["XDG_CONFIG_HOME"] = os.path.join(directory, ".no-config")
    failures = 0
    runs = examples(text)
    for command, expected, _ in runs:
        run = subprocess.run(["bash", "-c", command], cwd=directory, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        got = run.stdout.decode("utf-8", "replace").splitlines()
        if normalised(got) != normalised(expected) or run.returncode != 0:
            failures += 1
            print("README example differs: $ " + command)
            print("  exit status: %d" % run.returncode)
            print("  expected:\n    " + "\n    ".join(expected))
            print("  printed:\n    " + "\n    ".join(got))
    if not runs:
        print("no examples found in " + path)
        return 1
    if failures:
        return 1
    print("README examples: %d of %d print what the README says" % (len(runs), len(runs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
