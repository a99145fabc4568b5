#!/usr/bin/env python3
"""Generate a large synthetic source tree for benchmarks.

Java sources go under OUT/java/, TypeScript sources under OUT/ts/; each side is spread over
directories nested DEPTH levels deep, about --per-dir files to a directory. Every Java file
holds one class with methods; every TypeScript file exports functions that call each other
and a shared `target` function in OUT/ts/shared.ts, so call-graph queries have callers.
The output is deterministic for given arguments.

Examples:
  bench/gen_tree.py --java 100000 /tmp/tree                # 100 000 Java files
  bench/gen_tree.py --java 20000 --ts 10000 --depth 6 OUT  # mixed project, 6 levels deep
  bench/gen_tree.py --java 500 --lines 2000 OUT            # fewer, longer files
"""

import argparse
import math
import os
import sys


def directory_of(index, count, depth, prefix):
    """The relative directory of the index-th of count directories, depth levels deep."""
    if depth == 0:
        return ""
    fan = max(2, math.ceil(count ** (1.0 / depth)))
    parts = []
    for _ in range(depth):
        parts.append(f"{prefix}{index % fan}")
        index //= fan
    return os.path.join(*reversed(parts))


def java_source(package, name, lines):
    out = [f"package {package};", "", f"public class {name} {{"]
    method = 0
    while len(out) < max(lines - 1, 4):
        out.append(f"    public int method{method}(int x) {{")
        out.append(f"        return helper{method}(x) + {method};")
        out.append("    }")
        out.append(f"    private static int helper{method}(int x) {{ return x * 2; }}")
        method += 1
    out.append("}")
    return "\n".join(out) + "\n"


def ts_source(module, shared_import, lines):
    out = [f'import {{ target }} from "{shared_import}";', ""]
    fn = 0
    while len(out) < max(lines, 3):
        previous = f"{module}_{fn - 1}(x)" if fn > 0 else "target(x)"
        out.append(f"export function {module}_{fn}(x: number): number {{")
        out.append(f"  return {previous} + 1;")
        out.append("}")
        fn += 1
    return "\n".join(out) + "\n"


def generate(out, kind, count, depth, per_dir, lines):
    dirs = max(1, math.ceil(count / per_dir))
    base = os.path.join(out, kind)
    for i in range(count):
        d = i % dirs
        rel = directory_of(d, dirs, depth, "j" if kind == "java" else "t")
        folder = os.path.join(base, rel)
        os.makedirs(folder, exist_ok=True)
        if kind == "java":
            package = ".".join(["bench"] + [p for p in rel.split(os.sep) if p])
            name = f"Class{i}"
            text = java_source(package, name, lines)
            path = os.path.join(folder, f"{name}.java")
        else:
            up = os.path.relpath(base, folder)
            shared = "./shared" if up == "." else f"{up}/shared"
            text = ts_source(f"mod{i}", shared, lines)
            path = os.path.join(folder, f"mod{i}.ts")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    if kind == "ts" and count > 0:
        with open(os.path.join(base, "shared.ts"), "w", encoding="utf-8") as f:
            f.write("export function target(x: number): number {\n  return x;\n}\n")


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out", metavar="OUT", help="directory to create (must not exist)")
    parser.add_argument("--java", type=int, default=0, metavar="N", help="Java files (default 0)")
    parser.add_argument("--ts", type=int, default=0, metavar="N",
                        help="TypeScript files (default 0)")
    parser.add_argument("--depth", type=int, default=4, metavar="D",
                        help="directory levels below OUT/java and OUT/ts (default 4)")
    parser.add_argument("--per-dir", type=int, default=20, metavar="K",
                        help="files per directory, about (default 20)")
    parser.add_argument("--lines", type=int, default=40, metavar="L",
                        help="lines per file, about (default 40)")
    args = parser.parse_args()
    if args.java < 0 or args.ts < 0 or args.depth < 0 or args.per_dir < 1 or args.lines < 1:
        parser.error("counts must be non-negative, --per-dir and --lines at least 1")
    if os.path.exists(args.out):
        parser.error(f"{args.out} exists; choose a new directory")
    os.makedirs(args.out)
    generate(args.out, "java", args.java, args.depth, args.per_dir, args.lines)
    generate(args.out, "ts", args.ts, args.depth, args.per_dir, args.lines)
    print(f"{args.out}: {args.java} Java and {args.ts} TypeScript files, depth {args.depth}",
          file=sys.stderr)


if __name__ == "__main__":
    main()
