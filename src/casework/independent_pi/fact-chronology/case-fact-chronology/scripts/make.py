#!/usr/bin/env python3
"""Runs ingest, check and build in one go."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import build_page  # noqa: E402
import check_base  # noqa: E402
import ingest  # noqa: E402


def main(argv):
    if len(argv) != 3:
        print("用法：make.py <材料文件夹> <工作文件夹>", file=sys.stderr)
        return 2
    work = argv[2]
    os.makedirs(work, exist_ok=True)
    base_path = os.path.join(work, "base.json")
    if ingest.main(["ingest.py", argv[1], base_path]) != 0:
        return 1
    if check_base.main(["check_base.py", base_path]) != 0:
        return 1
    return build_page.main(["build_page.py", base_path, os.path.join(work, "事实梳理.html")])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
