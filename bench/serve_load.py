#!/usr/bin/env python3
"""The full-size load on `lumenary serve`: 8 clients, 5,000 read commands and 500 creates/renames
against 100 profiles; prints the requests per second and the list_profiles latency percentiles.

    LUMENARY_CLI=build/ci/bin/lumenary bench/serve_load.py [--clients N --reads N --writes N --profiles N]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "serve"))
from serve_load import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
