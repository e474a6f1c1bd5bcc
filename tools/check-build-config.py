#!/usr/bin/env python3
"""Checks that the README's hand build and the build CI runs are the same configuration.

The README's "Building by hand" block configures one tree and builds every target of it. CI
(.ci/run, which runs tools/test.sh) configures its trees with `cmake -S . -B TREE ...` lines and
builds at least one of them whole. Each build option the top CMakeLists.txt declares
(`option(...)`, `set(... CACHE ...)`) takes, in every tree, the value its command line gives
or else its default. A tree CI builds whole must give every option the value the README's tree
gives it, except the sanitizers and the build type, which a test tree chooses for itself: a
difference in any other option (unity batches, tests or benchmarks left out) is a build that
CI never makes, and a fault only the README's users meet (a second definition of a helper that
links in one layout and not in the other). The unity setting must agree in every tree CI
configures, since it decides how the sources are grouped into objects.

Prints each difference and exits 1; exits 0 when the configurations agree.

Usage: check-build-config.py [--root CHECKOUT]
"""

import argparse
import os
import re
import shlex
import sys

# Options a test tree sets for itself; they change how the code is compiled, never which
# sources are compiled together or which targets exist.
OWN_TO_EACH_TREE = {"HALVIK_SANITIZE", "CMAKE_BUILD_TYPE", "HALVIK_FUZZ_SECONDS"}
# Options that must agree in every tree CI configures, also in those it builds in part.
IN_EVERY_TREE = {"HALVIK_UNITY"}


class CheckError(Exception):
    pass


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def declared_options(cmakelists):
    """Name -> default of the options the top CMakeLists.txt declares."""
    options = {}
    for match in re.finditer(r"^\s*option\(\s*(\w+)\s+\"[^\"]*\"\s*(\w+)?\s*\)", cmakelists, re.M):
        options[match.group(1)] = normalise(match.group(2) or "OFF")
    for match in re.finditer(r"^\s*set\(\s*(\w+)\s+(\"[^\"]*\"|\S+)\s+CACHE\s+\w+", cmakelists, re.M):
        options.setdefault(match.group(1), normalise(match.group(2).strip('"')))
    if not options:
        raise CheckError("CMakeLists.txt declares no options")
    return options


def normalise(value):
    """CMake's truth values as ON or OFF; any other value as written."""
    upper = value.upper()
    if upper in {"ON", "YES", "TRUE", "Y", "1"}:
        return "ON"
    if upper in {"OFF", "NO", "FALSE", "N", "0", ""} or upper.endswith("-NOTFOUND"):
        return "OFF"
    return value


def shell_lines(text):
    """The lines of a shell text with backslash continuations joined and comments dropped."""
    lines, current = [], ""
    for line in text.splitlines():
        if line.endswith("\\"):
            current += line[:-1] + " "
            continue
        lines.append(current + line)
        current = ""
    if current:
        lines.append(current)
    return [line.split(" #", 1)[0].strip() for line in lines if not line.strip().startswith("#")]


def words(line):
    """The words of a command line, environment assignments, nice and redirections left out."""
    try:
        tokens = shlex.split(line)
    except ValueError as error:
        raise CheckError("cannot read the command line %r: %s" % (line, error))
    while tokens and re.match(r"^\w+=", tokens[0]):
        tokens.pop(0)
    if tokens[:1] == ["nice"]:
        tokens.pop(0)
        while tokens and tokens[0].startswith("-"):
            tokens.pop(0)
            if tokens and re.match(r"^-?\d+$", tokens[0]):
                tokens.pop(0)
    return [t for t in tokens if not re.match(r"^\d?[<>]", t)]


def cmake_commands(text):
    """The configure commands (tree -> -D values) and the build commands (tree -> whole?) of a
    shell text."""
    configures, builds = {}, {}
    for line in shell_lines(text):
        tokens = words(line)
        if tokens[:1] != ["cmake"]:
            continue
        if "--build" in tokens:
            index = tokens.index("--build")
            if index + 1 >= len(tokens):
                raise CheckError("a build without a tree: %r" % line)
            tree = tokens[index + 1]
            builds[tree] = builds.get(tree, False) or ("--target" not in tokens and "-t" not in tokens)
            continue
        if "-B" not in tokens:
            continue
        index = tokens.index("-B")
        if index + 1 >= len(tokens):
            raise CheckError("a configure without a tree: %r" % line)
        tree, values = tokens[index + 1], {}
        it = iter(tokens)
        for token in it:
            definition = token[2:] if token.startswith("-D") else None
            if token == "-D":
                definition = next(it, "")
            if definition is None:
                continue
            name, _, value = definition.partition("=")
            values[name.split(":", 1)[0]] = normalise(value)
        configures[tree] = values
    return configures, builds


def readme_block(readme):
    """The commands of the README's "Building by hand" block."""
    section = re.search(r"^## Building by hand\s*$(.*?)^## ", readme, re.M | re.S)
    if section is None:
        raise CheckError('README.md has no "Building by hand" section')
    block = re.search(r"^```(?:sh|bash)?\s*$(.*?)^```", section.group(1), re.M | re.S)
    if block is None:
        raise CheckError('README.md\'s "Building by hand" has no command block')
    return block.group(1)


def effective(options, values):
    result = dict(options)
    result.update(values)
    return result


def check(root):
    options = declared_options(read(os.path.join(root, "CMakeLists.txt")))
    ci_entry = read(os.path.join(root, ".ci", "run"))
    if "tools/test.sh" not in ci_entry:
        raise CheckError(".ci/run does not run tools/test.sh")
    readme_configures, readme_builds = cmake_commands(readme_block(read(os.path.join(root, "README.md"))))
    if len(readme_configures) != 1:
        raise CheckError("the README's hand build configures %d trees, not one" % len(readme_configures))
    [(readme_tree, readme_values)] = readme_configures.items()
    if not readme_builds.get(readme_tree):
        raise CheckError("the README's hand build does not build every target of its tree %s" % readme_tree)
    ci_configures, ci_builds = cmake_commands(read(os.path.join(root, "tools", "test.sh")))
    whole = [tree for tree in ci_configures if ci_builds.get(tree)]
    if not whole:
        raise CheckError("tools/test.sh builds no tree whole (every target)")

    problems = []
    readme = effective(options, readme_values)
    for tree, values in sorted(ci_configures.items()):
        ci = effective(options, values)
        names = sorted(set(readme) | set(ci))
        compared = [n for n in names if n not in OWN_TO_EACH_TREE] if tree in whole else sorted(IN_EVERY_TREE)
        for name in compared:
            ours, theirs = readme.get(name, "(unset)"), ci.get(name, "(unset)")
            if ours != theirs:
                problems.append("%s is %s in the README's hand build but %s in CI's tree %s (tools/test.sh)"
                                % (name, ours, theirs, tree))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = parser.parse_args()
    try:
        problems = check(args.root)
    except (CheckError, OSError) as error:
        print("check-build-config: %s" % error, file=sys.stderr)
        return 1
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print("The README's hand build and CI's build must be one configuration: change both, or the "
              "option's default in CMakeLists.txt.", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
