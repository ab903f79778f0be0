#!/usr/bin/env python3
"""Collects dated sentences from the text files of a material folder into a fact base."""
import datetime
import json
import os
import re
import sys

DATE = re.compile(r"(\d{4})\s*[年.\-/]\s*(\d{1,2})\s*[月.\-/]\s*(\d{1,2})\s*日?")


def sentences(text):
    for line in text.splitlines():
        for part in re.split(r"(?<=[。！？；])", line):
            part = part.strip()
            if part:
                yield part


def first_date(sentence):
    """The first real calendar day the sentence names: a number such as 2023.12.345 is no date."""
    for m in DATE.finditer(sentence):
        try:
            return datetime.date(int(m.group(1)), int(m.group(2)), int(m.group(3))).isoformat()
        except ValueError:
            continue
    return None


def ingest(folder):
    events = []
    for dirpath, _, names in os.walk(folder):
        for name in sorted(names):
            if not name.lower().endswith((".txt", ".md")):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            rel = os.path.relpath(path, folder)
            for sentence in sentences(text):
                date = first_date(sentence)
                if not date:
                    continue
                events.append({"date": date, "text": sentence, "source": rel})
    events.sort(key=lambda e: (e["date"], e["source"]))
    return {"version": 1, "events": events}


def main(argv):
    if len(argv) != 3:
        print("用法：ingest.py <材料文件夹> <base.json>", file=sys.stderr)
        return 2
    base = ingest(argv[1])
    with open(argv[2], "w", encoding="utf-8") as f:
        json.dump(base, f, ensure_ascii=False, indent=2)
    print("已写入 %d 条事实：%s" % (len(base["events"]), argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
