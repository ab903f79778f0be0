#!/usr/bin/env python3
"""Builds the interactive fact page from a checked fact base."""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def build(base):
    with open(os.path.join(HERE, "..", "assets", "template.html"), encoding="utf-8") as f:
        template = f.read()
    # Inside a script element "</" would end it early.
    data = json.dumps(base, ensure_ascii=False).replace("</", "<\\/")
    return template.replace("__BASE_JSON__", data)


def main(argv):
    if len(argv) != 3:
        print("用法：build_page.py <base.json> <页面.html>", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        base = json.load(f)
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(build(base))
    print("已生成事实页面：%s" % argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
