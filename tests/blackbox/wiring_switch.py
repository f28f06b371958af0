"""The switch for tests of endpoint checks that the program does not make yet: the study UID
rule, the peer user rule, the page origin list and the escaping of every non-ASCII host byte.
They run when VESTRAK_ISSUE14_WIRED=1 is set and are skipped otherwise."""
import os
import unittest

WIRED = os.environ.get("VESTRAK_ISSUE14_WIRED") == "1"

needs_wiring = unittest.skipUnless(
    WIRED, "the endpoint checks of issue 14 are not wired yet (set VESTRAK_ISSUE14_WIRED=1)")
