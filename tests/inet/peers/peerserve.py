"""The running of a test peer's aiosmtpd controller, shared by the SMTP
peers of the tests (tests/inet/peers, tests/server/peers)."""
import time


def serve_until_stopped(controller):
    """Starts the controller, prints "ready" once it listens and serves
    until the test ends the process; the controller is stopped on the way
    out."""
    controller.start()
    print("ready", flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()
