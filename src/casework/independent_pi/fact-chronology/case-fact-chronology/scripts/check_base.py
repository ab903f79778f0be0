#!/usr/bin/env python3
"""Checks a fact base: every event has a valid date, a text and a source."""
import datetime
import json
import sys


def problems(base):
    found = []
    if not isinstance(base, dict) or not isinstance(base.get("events"), list):
        return ["底稿必须是带 events 列表的对象"]
    for i, e in enumerate(base["events"], 1):
        if not isinstance(e, dict):
            found.append("第 %d 条不是对象" % i)
            continue
        try:
            datetime.date.fromisoformat(str(e.get("date", "")))
        except ValueError:
            found.append("第 %d 条日期无效：%r" % (i, e.get("date")))
        if not str(e.get("text", "")).strip():
            found.append("第 %d 条没有事实内容" % i)
        if not str(e.get("source", "")).strip():
            found.append("第 %d 条没有出处" % i)
    return found


def main(argv):
    if len(argv) != 2:
        print("用法：check_base.py <base.json>", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        base = json.load(f)
    found = problems(base)
    for p in found:
        print(p)
    if found:
        return 1
    print("底稿检查通过：%d 条事实" % len(base["events"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
