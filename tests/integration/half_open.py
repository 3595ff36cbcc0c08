"""Half-sent requests by the thousand. A fixture module: tests import its helpers, conftest
registers the `many_descriptors` fixture."""
import resource
import socket

import pytest

HALF_OPEN = 1500


@pytest.fixture
def many_descriptors():
    """Lifts this process's descriptor limit (the clients) and that of the program it starts."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, 65536) if hard != resource.RLIM_INFINITY else 65536
    if wanted < HALF_OPEN + 256:
        pytest.skip(f"the descriptor limit ({hard}) is below {HALF_OPEN + 256}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def open_half_requests(port, count):
    """Connections that each send the start of a header and then nothing."""
    held = []
    for _ in range(count):
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(b"POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le")
        except OSError:
            pass  # refused beyond the cap
        held.append(s)
    return held
