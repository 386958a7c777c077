"""Moved to the peer kit (tests/support/peerkit): this module only hands its names on."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from peerkit import SKIP  # noqa: E402,F401
from peerkit.netns import CLONE_NEWNET, Namespace, _ip_tool, skip_unless_namespaces_work, veth_pair  # noqa: E402,F401
