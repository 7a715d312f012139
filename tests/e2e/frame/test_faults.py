"""Fault recovery and the time-out layer over real HTTP, on the server's router with routes that misbehave."""
import os

import pytest

from helpers import Server

FRAME_SERVER = os.environ.get("SV_FRAME_SERVER")


@pytest.fixture(scope="module")
def frame():
    if not FRAME_SERVER:
        pytest.fail("SV_FRAME_SERVER is not set")
    s = Server(binary=FRAME_SERVER)
    yield s
    s.stop()


def test_a_fault_answers_500_with_no_body_and_the_connection_goes_on(frame):
    conn = frame.connect()
    r, body = frame.request("GET", "/test/fault", conn=conn)
    assert r.status == 500 and body == b""
    assert r.getheader("X-Frame-Options") == "DENY"
    r, body = frame.request("GET", "/api/nothing", conn=conn)
    assert r.status == 404
    assert frame.wait_for_log("a bug in a handler")


def test_overrunning_the_deadline_without_answering_is_504(frame):
    r, body = frame.request("GET", "/test/slow")
    assert r.status == 504 and body == b""


def test_an_answer_written_after_the_deadline_stands(frame):
    r, body = frame.request("GET", "/test/slow-answer")
    assert r.status == 200 and body == b"late but whole"
