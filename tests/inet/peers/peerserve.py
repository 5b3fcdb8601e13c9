"""The running of a test peer's aiosmtpd controller, shared by the SMTP
peers of the tests (tests/inet/peers, tests/server/peers)."""
import time


def serve_until_stopped(controller, started=None):
    """Starts the controller, prints "ready" once it listens and serves
    until the test ends the process; the controller is stopped on the way
    out.  started, when given, is called once the controller has started
    (after the connection it makes to check its own server)."""
    controller.start()
    if started is not None:
        started()
    print("ready", flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()
