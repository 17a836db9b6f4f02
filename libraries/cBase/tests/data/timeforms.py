#!/usr/bin/env python3
"""Reference text forms of instants, from python's datetime, in the zone of $TZ.

Usage:
  timeforms.py forms SECONDS...     one line per instant:
      seconds|local date-time|date|24h time|12h time|SQL date-time|Zulu
  timeforms.py local TEXT...        epoch seconds of each "MM/DD/YYYY - hh:mm:ss" local text
  timeforms.py utc FORMAT TEXT...   epoch seconds of each text parsed with FORMAT as UTC
  timeforms.py zone                 minus the local offset from UTC now, in seconds
"""
import calendar
import sys
import time
from datetime import datetime, timezone


def forms(t):
    d = datetime.fromtimestamp(t)
    h12 = 12 if d.hour % 12 == 0 else d.hour % 12
    z = datetime.fromtimestamp(t, timezone.utc)
    return "|".join([
        str(t),
        "%02d/%02d/%04d - %02d:%02d:%02d" % (d.month, d.day, d.year, d.hour, d.minute, d.second),
        "%d/%d/%d" % (d.month, d.day, d.year),
        "%02d:%02d:%02d" % (d.hour, d.minute, d.second),
        "%d:%02d:%02d %s" % (h12, d.minute, d.second, "am" if d.hour < 12 else "pm"),
        "%04d-%02d-%02d %02d:%02d:%02d" % (d.year, d.month, d.day, d.hour, d.minute, d.second),
        z.strftime("%Y-%m-%dT%H:%M:%SZ"),
    ])


def main():
    time.tzset()
    mode = sys.argv[1]
    if mode == "forms":
        for a in sys.argv[2:]:
            print(forms(int(a)))
    elif mode == "local":
        for a in sys.argv[2:]:
            print(int(datetime.strptime(a, "%m/%d/%Y - %H:%M:%S").timestamp()))
    elif mode == "utc":
        fmt = sys.argv[2]
        for a in sys.argv[3:]:
            print(calendar.timegm(time.strptime(a, fmt)))
    elif mode == "zone":
        print(-int(datetime.now().astimezone().utcoffset().total_seconds()))


main()
