"""Moved to the peer kit (tests/support/peerkit): this module only hands its names on."""

import os
import shutil  # noqa: F401  (tests reach it as apphelpers.shutil)
import subprocess  # noqa: F401
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from peerkit import (SKIP, Session, account_service_address, enter_audio_session, enter_private_network,  # noqa: E402,F401
                     free_port, measure, onset, read_wav, skip, stop, wait_for, write_tone)
from peerkit.session import HARNESS  # noqa: E402,F401
