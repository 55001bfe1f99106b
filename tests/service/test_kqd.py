"""kqd on the simulated reader, over its real HTTP interface: every endpoint,
events across churn and across an unplug, Last-Event-ID resume, concurrent
writers, and the refusals at the edge (checked against KQ_TRACE: nothing
reaches the reader)."""
import json
import re
import socket
import threading
import time

import pytest

from kqd_harness import Kqd, Sse, kinds

T1, T2, T3, S4 = ("E004010000000001", "E004010000000002", "E004010000000003",
                  "E004010000000004")
FIELD = f"""
timing off
tag {T1}
tag {T2} 8 16
tag {T3}
sensor {S4} 128 00A1B2C3
data {T1} 0 HELLOKQD
"""


@pytest.fixture(scope="module")
def kqd():
    k = Kqd(FIELD)
    k.wait_for(lambda: len(k.field()) == 4,
               what="the scenario's four tags")
    yield k
    assert k.stop() == 0


# ---- Every endpoint -------------------------------------------------------

def test_readers_reader_and_field(kqd):
    status, body = kqd.json("GET", "/v1/readers")
    assert status == 200
    assert [r["serial"] for r in body["readers"]] == ["KQSIM0001"]
    r = body["readers"][0]
    assert r["state"] == "online"
    assert {t["uid"] for t in r["field"]} == {T1, T2, T3, S4}, "a field of four tags, whole"
    status, one = kqd.json("GET", "/v1/readers/KQSIM0001")
    assert status == 200 and one["serial"] == "KQSIM0001" and len(one["field"]) == 4
    status, field = kqd.json("GET", "/v1/readers/KQSIM0001/field")
    assert status == 200 and field["state"] == "online"
    assert all(t["since"].endswith("Z") and t["since_ms"] > 0 for t in field["field"])
    status, err = kqd.json("GET", "/v1/readers/NOSUCH")
    assert status == 404 and err["error"]["field"] == "serial"


def test_read_write_round_trip_with_lower_case_uid(kqd):
    status, body = kqd.json("POST", f"/v1/readers/KQSIM0001/tags/{T1}/read",
                            {"first": 0, "count": 2})
    assert status == 200, body
    assert body["text"] == "HELLOKQD" and body["name"] == "KQ_OK" and body["result"] == 0
    status, body = kqd.json("POST", f"/v1/readers/KQSIM0001/tags/{T3.lower()}/write",
                            {"first": 4, "text": "ABCDEFGHIJKL"})
    assert status == 200, body
    assert body["uid"] == T3 and body["count"] == 3 and body["verified"] is True
    status, body = kqd.json("POST", f"/v1/readers/KQSIM0001/tags/{T3}/read",
                            {"first": 4, "count": 3})
    assert body["text"] == "ABCDEFGHIJKL"
    status, body = kqd.json("POST", f"/v1/readers/KQSIM0001/tags/{T2}/write",
                            {"first": 0, "text": "12345678", "block_size": 8})
    assert status == 200, body


def test_sensor_beep_multi_read_command(kqd):
    status, body = kqd.json("POST", f"/v1/readers/KQSIM0001/tags/{S4}/sensor", {"channel": 0})
    assert status == 200, body
    assert 0 <= body["value"] <= 255 and body["channel"] == 0
    status, body = kqd.json("POST", "/v1/readers/KQSIM0001/beep", {"length": 1})
    assert status == 200 and body["length"] == 1
    status, body = kqd.json("POST", "/v1/readers/KQSIM0001/multi-read", {"first": 0, "count": 2})
    assert status == 200, body
    assert body["tag_count"] == 4
    by_uid = {t["uid"]: t for t in body["tags"]}
    assert by_uid[T1]["text"] == "HELLOKQD"
    status, body = kqd.json("POST", "/v1/readers/KQSIM0001/command", {"text": "R0"})
    # The simulated tag's default answer; a failure comes as the documented error.
    assert status in (200, 502), body
    assert ("reply" in body) if status == 200 else body["error"]["name"].startswith("KQ_ERR")


def test_tag_not_in_the_field_is_404(kqd):
    status, body = kqd.json("POST", "/v1/readers/KQSIM0001/tags/E0040100000000FF/read",
                            {"count": 1})
    assert status == 404, body
    assert body["error"]["result"] == 2


def test_healthz_and_metrics(kqd):
    assert kqd.json("POST", "/v1/readers/KQSIM0001/beep", {})[0] == 200
    status, body = kqd.json("GET", "/healthz")
    assert status == 200 and body["status"] == "ok" and body["readers_online"] == 1
    status, headers, text = kqd.get("/metrics")
    assert status == 200 and headers["content-type"].startswith("text/plain; version=0.0.4")
    text = text.decode()
    for name in ("kqd_readers_online 1", "kqd_inventories_total", "kqd_events_total",
                 'kqd_operations_total{result="KQ_OK"}', "kqd_sse_clients", "kqd_queue_depth",
                 "kqd_events_dropped_total", 'kqd_http_requests_total{status="200"}'):
        assert name in text, name
    sample = re.compile(r'^[a-z_]+(\{[a-z_]+="[^"\\\n]*"\})? [0-9]+(\.[0-9]+)?$')
    for line in text.splitlines():
        assert line.startswith("# HELP ") or line.startswith("# TYPE ") or sample.match(line), line


def test_event_stream_format_and_history(kqd):
    sse = Sse(kqd, last_event_id=0)
    events = sse.wait(lambda ev: len(ev) >= 5, what="the history")
    sse.close()
    assert sse.status == 200 and sse.headers["content-type"] == "text/event-stream"
    assert events[0]["event"] == "online" and "uid" not in events[0]["data"]
    assert sorted(e["data"]["uid"] for e in events[1:5]) == sorted([T1, T2, T3, S4])
    for e in events:
        assert e["id"] == e["data"]["seq"] and e["event"] == e["data"]["kind"]
        assert e["data"]["reader"] == "KQSIM0001" and e["data"]["time"].endswith("Z")
    assert [e["id"] for e in events] == list(range(1, len(events) + 1))


def test_head_and_unknown_paths(kqd):
    status, headers, body = kqd.request("HEAD", "/healthz")
    assert status == 200 and body == b"" and int(headers["content-length"]) > 0
    assert kqd.get("/v1/nothing")[0] == 404
    assert kqd.request("DELETE", "/v1/readers")[0] == 405


# ---- Security at the edge -------------------------------------------------

def test_rebinding_host_and_foreign_origin_get_nothing(kqd):
    status, _, body = kqd.get("/v1/readers", headers={"Host": f"attacker.example:{kqd.port}"})
    assert status == 403 and T1.encode() not in body
    status, _, body = kqd.get("/v1/readers/KQSIM0001/field",
                              headers={"Origin": "http://attacker.example"})
    assert status == 403 and T1.encode() not in body
    status, _, _ = kqd.request("POST", f"/v1/readers/KQSIM0001/tags/{T1}/write",
                               body={"text": "EVIL"}, headers={"Origin": "http://attacker.example"})
    assert status == 403
    status, _, _ = kqd.get("/v1/readers", headers={"Origin": f"http://127.0.0.1:{kqd.port}"})
    assert status == 200
    # The foreign write did not happen.
    status, body = kqd.json("POST", f"/v1/readers/KQSIM0001/tags/{T1}/read", {"count": 1})
    assert body["text"] == "HELL"
    # Rebinding on the event stream too.
    status, _, _ = kqd.get("/v1/events", headers={"Host": "attacker.example"})
    assert status == 403


def test_limits_body_header_url(kqd):
    status, _, _ = kqd.request("POST", "/v1/readers/KQSIM0001/beep",
                               raw_body=b"{" + b" " * 20000 + b"}",
                               headers={"Content-Type": "application/json"})
    assert status == 413
    status, _, _ = kqd.get("/v1/readers", headers={"X-Big": "a" * 20000})
    assert status == 431
    status, _, _ = kqd.get("/v1/" + "a" * 3000)
    assert status == 414
    status, _, _ = kqd.raw(b"NOT HTTP AT ALL\r\n\r\n")
    assert status == 400


# ---- Events across churn, unplug and resume -------------------------------

def test_events_across_churn_alternate_per_tag():
    k = Kqd(f"timing off\ntag {T1}\ntag {T2}\nchurn 400\n")
    try:
        sse = Sse(k, last_event_id=0)
        sse.wait(lambda ev: kinds(ev, T1).count("left") >= 3, timeout=20, what="three churns")
        sse.close()
        for uid in (T1, T2):
            seq = kinds(sse.events, uid)
            assert seq[0] == "arrived"
            assert all(a != b for a, b in zip(seq, seq[1:])), f"{uid}: {seq}"
        ids = [e["id"] for e in sse.events]
        assert ids == list(range(1, len(ids) + 1))
    finally:
        assert k.stop() == 0


def test_events_across_unplug_and_return():
    k = Kqd(f"timing off\ntag {T1}\nunplug 800\nreplug 1600\n")
    try:
        sse = Sse(k, last_event_id=0)
        events = sse.wait(lambda ev: kinds(ev).count("online") >= 2 and
                          kinds(ev).count("arrived") >= 2, timeout=20, what="the return")
        sse.close()
        assert kinds(events)[:6] == ["online", "arrived", "left", "offline", "online", "arrived"]
        status, body = k.json("GET", "/v1/readers/KQSIM0001")
        assert body["state"] == "online" and [t["uid"] for t in body["field"]] == [T1]
        status, body = k.json("POST", f"/v1/readers/KQSIM0001/tags/{T1}/read", {"count": 1})
        assert status == 200, body
    finally:
        assert k.stop() == 0


def test_offline_reader_refuses_operations_with_409():
    k = Kqd(f"timing off\ntag {T1}\nunplug 300\n")
    try:
        # A reader kqd has listed but not opened yet is offline too: the
        # unplug is the offline event after the first online.
        sse = Sse(k, last_event_id=0)
        sse.wait(lambda ev: "offline" in kinds(ev), what="the unplug")
        sse.close()
        assert k.reader().get("state") == "offline"
        status, body = k.json("POST", "/v1/readers/KQSIM0001/beep", {})
        assert status == 409 and body["error"]["name"] == "KQD_ERR_OFFLINE"
    finally:
        assert k.stop() == 0


def test_last_event_id_resume_loses_nothing():
    k = Kqd(f"timing off\ntag {T1}\ntag {T2}\nchurn 150\n", "--history", "10000")
    try:
        first = Sse(k)
        got = first.wait(lambda ev: len(ev) >= 6, what="first events")
        first.close()
        last = got[-1]["id"]
        time.sleep(0.8)  # events go on while the client is away
        second = Sse(k, last_event_id=last)
        more = second.wait(lambda ev: len(ev) >= 10, what="resumed events")
        second.close()
        assert more[0]["id"] == last + 1, "the first event after the one seen"
        ids = [e["id"] for e in more]
        assert ids == list(range(last + 1, last + 1 + len(ids))), "nothing lost, nothing twice"
        # The resumed events are the log's own (compare with a full replay).
        full = Sse(k, last_event_id=0)
        everything = full.wait(lambda ev: len(ev) >= ids[-1], what="the full history")
        full.close()
        by_id = {e["id"]: e for e in everything}
        for e in more:
            assert by_id[e["id"]] == e
    finally:
        assert k.stop() == 0


def test_resume_past_the_history_says_so():
    k = Kqd(f"timing off\ntag {T1}\ntag {T2}\nchurn 100\n", "--history", "5")
    try:
        k.wait_for(lambda: k.json("GET", "/healthz")[1]["last_event"] > 12, what="events")
        sse = Sse(k, last_event_id=1)
        events = sse.wait(lambda ev: len(ev) >= 3, what="events")
        sse.close()
        assert events[0]["id"] > 2
        assert any("no longer in the history" in c for c in sse.comments)
    finally:
        assert k.stop() == 0


# ---- Concurrency and refusals, checked in the driver's trace --------------

def test_ten_clients_write_different_tags_at_once():
    uids = [f"E00402000000000{i:X}" for i in range(10)]
    k = Kqd("timing off\n" + "".join(f"tag {u}\n" for u in uids), trace=True)
    try:
        k.wait_for(lambda: k.reader().get("state") == "online",
                   what="online")
        results = {}

        def write(i, uid):
            text = f"C{i:03d}" * 4
            results[uid] = (text, k.json("POST", f"/v1/readers/KQSIM0001/tags/{uid}/write",
                                         {"first": 0, "text": text}))

        threads = [threading.Thread(target=write, args=(i, u)) for i, u in enumerate(uids)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        for uid, (text, (status, body)) in results.items():
            assert status == 200 and body["verified"] is True, (uid, body)
            status, back = k.json("POST", f"/v1/readers/KQSIM0001/tags/{uid}/read",
                                  {"count": 4})
            assert back["text"] == text, uid
        assert len(results) == 10
        # One exchange at a time: every frame's reply follows it before the
        # next frame, and each write's read-back comes right after its write.
        frames = [f for f in k.writes() if not f.startswith(("\\x02LP", "\\x02GU"))]
        sw = [f for f in frames if f.startswith("\\x02SW")]
        assert len(sw) >= 10
        def uid_of(frame):
            m = re.search(r"E004[0-9A-F]{12}", frame)
            return m.group(0) if m else None

        for i, f in enumerate(frames):
            if f.startswith("\\x02SW"):
                after = frames[i + 1]
                assert after.startswith("\\x02SR") and uid_of(after) == uid_of(f), (f, after)
        threads_of_device = {line.split()[2] for line in k.trace_lines()
                             if "h=0x" in line and "FT_OpenEx" not in line}
        assert len(threads_of_device) == 1, "one owner thread talks to the reader"
    finally:
        assert k.stop() == 0


BAD = [
    ("POST", f"/v1/readers/KQSIM0001/tags/{T1[:-1]}Z/read", {"count": 1}, "uid"),
    ("POST", f"/v1/readers/KQSIM0001/tags/{T1[:15]}/read", {"count": 1}, "uid"),
    ("POST", f"/v1/readers/KQSIM0001/tags/{T1}/read", {"first": 250, "count": 7}, "count"),
    ("POST", f"/v1/readers/KQSIM0001/tags/{T1}/read", {"first": 0, "count": 0}, "count"),
    ("POST", f"/v1/readers/KQSIM0001/tags/{T1}/read", {"count": "4"}, "count"),
    ("POST", f"/v1/readers/KQSIM0001/tags/{T1}/write", {"text": "AB\x02D"}, "text"),
    ("POST", f"/v1/readers/KQSIM0001/tags/{T1}/write", {"text": "ABC\r"}, "text"),
    ("POST", f"/v1/readers/KQSIM0001/tags/{T1}/write", {"text": "ABC\n"}, "text"),
    ("POST", f"/v1/readers/KQSIM0001/tags/{T1}/write", {"text": "ABC\u00e9"}, "text"),
    ("POST", f"/v1/readers/KQSIM0001/tags/{T1}/write", {"text": "ABCDE"}, "text"),
    ("POST", f"/v1/readers/KQSIM0001/tags/{T1}/write", {"first": 255, "text": "ABCDABCD"}, "text"),
    ("POST", f"/v1/readers/KQSIM0001/tags/{T1}/write", {"text": "ABCD", "extra": 1}, "extra"),
    ("POST", f"/v1/readers/KQSIM0001/tags/{T1}/sensor", {"channel": 3}, "channel"),
    ("POST", "/v1/readers/KQSIM0001/command", {"text": "GU\r\nSW"}, "text"),
    ("POST", "/v1/readers/KQSIM0001/command", {"text": "A" * 36}, "text"),
    ("POST", "/v1/readers/KQSIM0001/beep", {"length": 255}, "length"),
    ("POST", "/v1/readers/KQSIM0001/multi-read", {"first": 0, "count": 300}, "count"),
]


def test_every_bad_input_is_refused_with_nothing_sent():
    # A long inventory interval: after the first inventories the reader hears
    # nothing unless an operation reaches it.
    k = Kqd(f"timing off\ntag {T1}\n", "--inventory-interval", "60000", trace=True)
    try:
        k.wait_for(lambda: k.field(),
                   what="the tag")
        time.sleep(0.2)
        before = len(k.writes())
        for method, path, body, field in BAD:
            status, reply = k.json(method, path, body)
            assert status == 400, (path, body, reply)
            assert reply["error"]["field"] == field, (path, body, reply)
            assert reply["error"]["name"] == "KQ_ERR_PARAM"
        for raw in (b"{not json", b"[1,2]", b"{\"count\":1,\"count\":{}}"):
            status, _, reply = k.request("POST", f"/v1/readers/KQSIM0001/tags/{T1}/read",
                                         raw_body=raw, headers={"Content-Type": "application/json"})
            assert status == 400 and json.loads(reply)["error"]["field"] == "body", raw
        status, _, _ = k.request("POST", f"/v1/readers/KQSIM0001/tags/{T1}/write",
                                 raw_body=json.dumps({"text": "ABCD"}),
                                 headers={"Content-Type": "text/plain"})
        assert status == 415
        status, _, _ = k.request("POST", f"/v1/readers/KQSIM0001/tags/{T1}/write",
                                 body={"text": "ABCD"}, headers={"Origin": "http://evil.example"})
        assert status == 403
        status, _, _ = k.request("POST", f"/v1/readers/KQSIM0001/tags/{T1}/write",
                                 body={"text": "ABCD"}, headers={"Host": "evil.example"})
        assert status == 403
        time.sleep(0.2)
        assert k.writes()[before:] == [], "a refused request reached the reader"
        # And a good one does reach it (the check above can fail).
        status, _ = k.json("POST", "/v1/readers/KQSIM0001/beep", {})
        assert status == 200
        assert any(f.startswith("\\x02BZ") for f in k.writes()[before:])
    finally:
        assert k.stop() == 0


# ---- Slow clients and bounds ----------------------------------------------

def test_slow_and_silent_clients_neither_stall_the_reader_nor_stay():
    k = Kqd(f"timing off\ntag {T1}\ntag {T2}\nchurn 200\n", "--request-timeout", "300",
            "--max-connections", "8")
    try:
        stuck = Sse(k, read=False)  # never reads a byte
        half = socket.create_connection(("127.0.0.1", k.port))
        half.sendall(b"GET /v1/readers HTTP/1.1\r\nHost: ")  # and never finishes
        live = Sse(k)
        live.wait(lambda ev: kinds(ev).count("left") >= 4, what="events beside a stuck client")
        status, body = k.json("POST", "/v1/readers/KQSIM0001/beep", {})
        assert status == 200, body
        half.settimeout(5)
        assert half.recv(100) == b"", "the half-sent request was not timed out"
        live.close()
        stuck.close()
        # Connections over the limit are closed at once.
        idle = [socket.create_connection(("127.0.0.1", k.port)) for _ in range(8)]
        extra = socket.create_connection(("127.0.0.1", k.port))
        extra.settimeout(5)
        try:
            assert extra.recv(10) == b""
        except ConnectionResetError:
            pass
        for s in idle + [extra]:
            s.close()
        text = k.wait_for(lambda: (lambda t: t if "kqd_http_connections_refused_total 0"
                                   not in t else None)(k.get("/metrics")[2].decode()),
                          what="the refusal counted")
        assert "kqd_http_timeouts_total 0" not in text
    finally:
        assert k.stop() == 0


def test_token_and_listen_rules():
    k = Kqd(f"timing off\ntag {T1}\n", "--token", "0123456789abcdef0123")
    try:
        assert k.get("/v1/readers")[0] == 401
        assert k.get("/v1/readers", headers={"Authorization": "Bearer 0123456789abcdef0123"})[0] == 200
        assert k.get("/healthz")[0] == 200
    finally:
        assert k.stop() == 0
