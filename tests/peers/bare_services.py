"""Moved to the peer kit (tests/support/peerkit): this module only hands its names on."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peerkit.services import (KINDS, call_all, call_all_on_server, check_schema, expect_unimplemented,  # noqa: E402,F401
                              kind_of)
