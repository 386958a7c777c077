"""The peer tests' kit: what a test that drives a built program from outside needs, and one way for
every such test to fail, skip and report.

- runner: a test is a unittest.TestCase (PeerTest); peerkit.main() runs the module's tests and
  ends with 0 (all passed), 1 (a check failed) or 77 (something was skipped: ctest's
  SKIP_RETURN_CODE); check() notes a failure and goes on, require() ends the test there;
  time_left() is what remains of the test's own timeout.
- session: private network namespaces, the private PipeWire graph, Xvfb, programs started and
  stopped in a folder of the test's own, the fake account service.
- audio: tones written (or played until stopped), WAV files read (a recorder's that recorded nothing
  told apart), captured audio measured, late cycles the graph reports, the
  take's clients started at the graph's real-time priority (and those without one named), and the
  one rule by which every take is judged and taken again (judged).
- processor: the processor host (zhp-processor-host) driven through its stdin and stdout.
- desktop: a program's windows under Xvfb, and its popup menus clicked once they are on screen.
- services: the schema and UNIMPLEMENTED checks of the gRPC service bases.

Nothing here touches the machine's own network, graph or display."""

from .services import call_all, call_all_on_server, check_schema, expect_unimplemented, kind_of  # noqa: F401
from .runner import (PeerTest, SKIP, args, check, main, options, require, require_tools, skip,  # noqa: F401
                     time_left)
from .session import (LOOPBACK, Session, account_service_address, enter_audio_session,  # noqa: F401
                      enter_private_network, free_port, listening, stop, stop_account_service, wait_for,
                      wait_for_setup)
from .netns import (Namespace, namespaces_missing, serving_address, skip_unless_namespaces_work,  # noqa: F401
                    veth_pair)
from . import desktop  # noqa: F401
from .audio import (LateCycles, Unmeasurable, check_judged, endless_tone, judged, measure, onset,  # noqa: F401
                    read_wav, realtime, realtime_threads, recording, report_realtime, write_tone)
from .processor import ProcessorHost  # noqa: F401
