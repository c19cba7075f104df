"""firmware update --wait: the story of a BMC's answers to Get Device ID
after the update, told with a clock of the test's own, and the verdict."""

import pytest

from conftest import IANA, ok


def device_id(major, minor):
    return bytes([0x20, 0x01, major, minor, 0x02, 0x8D, 0x01, 0xFF, 0x7F, 0x1D, 0x00])


class Story:
    """The BMC's answers to each Get Device ID in turn (None: no answer)."""

    def __init__(self, tool, answers, limit=30.0):
        self.tool = tool
        self.answers = list(answers)
        self.now = 0.0
        self.events = []
        inv = tool.parser.parse_command_line(["--wait", "--wait-limit", str(limit), "firmware",
                                       "update", "10.0.0.1", "fw.tar"], {})
        self.ctx = tool.commands.Context(inv, self.send, lambda name, f: self.events.append(name))

    def send(self, request):
        assert (request.netfn, request.cmd) == (0x06, 0x01)
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if answer is None:
            raise self.tool.errors.TransportError("no answer")
        return self.tool.protocol.Response(0, answer) if isinstance(answer, bytes) else \
            self.tool.protocol.Response(answer, b"")

    def sleep(self, seconds):
        self.now += seconds

    def follow(self):
        return self.tool.commands.follow_update(self.ctx, {}, "1.02", clock=lambda: self.now,
                                       sleep=self.sleep)


OLD, NEW = device_id(1, 0x02), device_id(2, 0x10)


@pytest.mark.parametrize("answers, verdict, status, events", [
    ([OLD, None, None, 0xFF, NEW], "updated", 0, ["accepted", "away", "back", "updated"]),
    ([NEW], "updated", 0, ["accepted", "updated"]),
    # Back from its restart on the same revision: said at once, not at the limit.
    ([OLD, None, OLD, NEW], "same-firmware", 1, ["accepted", "away", "back"]),
    ([OLD], "not-updated", 1, ["accepted"]),
    ([OLD, None], "unreachable", 3, ["accepted", "away"]),
])
def test_the_verdict_follows_the_bmcs_answers(tool, answers, verdict, status, events):
    story = Story(tool, answers)
    outcome = story.follow()
    assert (outcome.fields["verdict"], outcome.status, story.events) == (verdict, status, events)
    assert 0 < story.now <= 30.0
    if verdict == "updated":
        assert outcome.lines == ["Firmware updated: 1.02 -> 2.10"]
        assert story.now < 30.0
        return
    assert "tarvexctl does not reset" in outcome.message
    if verdict == "same-firmware":
        assert "came back with the same firmware 1.02" in outcome.message
        assert outcome.fields["firmware_after"] == "1.02"
        assert story.now < 30.0


def test_a_quick_restart_on_the_same_firmware_is_seen_at_the_default_limit(tool):
    # Away for one second, 3 s after the request: the first minute's probes
    # are a second apart.
    story = Story(tool, [OLD, OLD, None, OLD], limit=900.0)
    outcome = story.follow()
    assert (outcome.fields["verdict"], story.now) == ("same-firmware", 4.0)


@pytest.mark.parametrize("limit, elapsed, every", [
    (900, None, 5.0), (900, 0.0, 1.0), (900, 59.0, 1.0), (900, 60.0, 5.0), (15, 0.0, 0.5),
    (15, 100.0, 0.5),
])
def test_probes_are_a_second_apart_in_the_first_minute(tool, limit, elapsed, every):
    assert tool.commands.wait_poll_seconds(limit, elapsed) == every


@pytest.mark.parametrize("data, text", [
    (device_id(1, 0x02), "1.02"),
    (device_id(0x82, 0x10), "2.10"),
    (device_id(3, 0x00) + b"\x00\x01\x02\x03", "3.00 (aux 00 01 02 03)"),
    (device_id(3, 0x00) + b"\x00\x00\x00\x00", "3.00"),
])
def test_firmware_revision_as_ipmitool_shows_it(tool, data, text):
    assert tool.protocol.decode_firmware_revision(data) == text


def test_wait_sends_get_device_id_then_the_update_then_follows(run, fake):
    fake.answer(ok(device_id(1, 0x02)), ok(IANA + b"\x00\x00"), ok(device_id(2, 0x10)))
    result = run("--no-tftp-check", "--wait", "--wait-limit", "5", "firmware", "update",
                 "10.0.0.1", "fw.tar")
    assert result.status == 0, result.err
    requests = fake.raw_requests()
    assert requests[0] == (0x06, 0x01, b"") and requests[1][:2] == (0x2E, 0x05)
    assert all(r == (0x06, 0x01, b"") for r in requests[2:])
    assert result.out.splitlines()[-1] == "Firmware updated: 1.02 -> 2.10"
    assert "update accepted; firmware 1.02 before" in result.out


@pytest.mark.parametrize("option", [["--wait"], ["--wait-limit", "5"], ["--no-tftp-check"]])
def test_firmware_options_elsewhere_are_usage_errors(run, fake, option):
    result = run(*option, "power", "get")
    assert result.status == 2 and fake.calls() == []
    assert "%s is for firmware update" % option[0] in result.err


def test_wait_says_it_is_still_waiting_while_nothing_happens(tool):
    import io
    import time

    inv = tool.parser.parse_command_line(["--wait", "--wait-limit", "60", "firmware", "update",
                                          "10.0.0.1", "fw.tar"], {})
    out = io.StringIO()
    events = tool.cli.UpdateEvents(inv, out, every=0.3)
    events("accepted", {"firmware_before": "1.02"})
    time.sleep(1.0)
    events("away", {})
    time.sleep(0.6)
    events.stop()
    lines = out.getvalue().splitlines()
    assert "update accepted" in lines[0]
    said = [line.split("] ", 1)[1].split(";")[0] for line in lines[1:]]
    away = said.index("the BMC went away")
    assert away >= 2 and set(said[:away]) == {"still waiting (firmware 1.02)"}
    assert len(said) > away + 1 and set(said[away + 1:]) == {"still waiting (no answer)"}
    # A line at least every 15 s with the tool's own spacing.
    assert tool.commands.WAIT_TICK_SECONDS < 15


def test_a_fleet_wait_says_how_many_bmcs_it_still_follows(tool):
    import io
    import threading
    import time

    out = io.StringIO()
    lock = threading.Lock()
    progress = tool.fleet.Progress(out, 3, lock)
    progress.done = 1
    ticker = tool.fleet.WaitTicker(out, lock, progress, 3, 900, every=0.2)
    ticker.start()
    time.sleep(0.5)
    ticker.stop()
    lines = out.getvalue().splitlines()
    assert len(lines) >= 2
    assert lines[0] == "tarvexctl: still waiting for 2 of 3 BMCs after 0.2 s (limit 900 s each)"
