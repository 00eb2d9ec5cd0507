"""What every test that interrupts a child interpreter with SIGINT puts first in
the child's code.

A job started in the background by a shell script begins with SIGINT ignored,
and Python then keeps it ignored: the child would never see the signal, and a
test run started that way would fail. The child installs Python's default
handler itself, so that SIGINT raises KeyboardInterrupt wherever the tests run.
"""

DEFAULT_SIGINT_HANDLER = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"


def interruptible(code):
    """The child's code, with SIGINT raising KeyboardInterrupt from its first line on."""
    return DEFAULT_SIGINT_HANDLER + code
