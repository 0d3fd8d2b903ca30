#!/usr/bin/env python3
"""The deepest stack paths of the library's public calls, from the call
graphs GCC writes with -fstack-usage -fcallgraph-info=su.

  cmake -S . -B build-su -DQEL_BUILD_BENCH=OFF \
        "-DCMAKE_CXX_FLAGS=-fstack-usage -fcallgraph-info=su"
  cmake --build build-su --target qel
  scripts/stack-depth.py build-su [count]

Prints the largest frames, then for each public call the deepest path
through the library's own functions, with the bytes of each frame. Calls
through pointers (callbacks, the table of readers) and into libc are not
counted: the figures are a floor, and the test that runs every call on a
32 KiB thread is the proof.
"""
import os
import re
import sys

NODE = re.compile(r'node: \{ title: "([^"]+)" label: "((?:[^"\\]|\\.)*)"')
EDGE = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
BYTES = re.compile(r'\\n(\d+) bytes \(')


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else 'build-su'
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    frames, names, edges = {}, {}, {}
    for d, _, files in os.walk(root):
        for f in files:
            if not f.endswith('.ci') or '/tests/' in d or '/tools/' in d or '/bench/' in d or '/fuzz/' in d:
                continue
            text = open(os.path.join(d, f), errors='replace').read()
            for title, label in NODE.findall(text):
                m = BYTES.search(label)
                if m is None:
                    continue
                symbol = title.split(':')[-1]
                frames[symbol] = int(m.group(1))
                names[symbol] = label.split('\\n')[0]
            for source, target in EDGE.findall(text):
                edges.setdefault(source.split(':')[-1], set()).add(target.split(':')[-1])

    deepest = {}

    def depth(symbol, path=()):
        if symbol in deepest:
            return deepest[symbol]
        if symbol in path:  # recursion: counted once
            return 0, []
        best, via = 0, []
        for callee in edges.get(symbol, ()):
            if callee in frames:
                d, p = depth(callee, path + (symbol,))
                if d > best:
                    best, via = d, p
        deepest[symbol] = (frames[symbol] + best, [symbol] + via)
        return deepest[symbol]

    print('Largest frames:')
    for symbol in sorted(frames, key=frames.get, reverse=True)[:count]:
        print(f'  {frames[symbol]:6d}  {names[symbol]}')
    calls = [s for s in frames if re.fullmatch(r'qel[A-Z]\w*', s)]
    print('\nDeepest path of each public call:')
    for symbol in sorted(calls, key=lambda s: depth(s)[0], reverse=True):
        total, path = depth(symbol)
        print(f'  {total:6d}  {symbol}')
        for step in path[1:]:
            print(f'            {frames[step]:6d}  {names[step]}')


if __name__ == '__main__':
    main()
