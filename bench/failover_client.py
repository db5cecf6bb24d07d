#!/usr/bin/env python3
"""failover_client: steady platform-like load through a front, with the platform's retries.

Followers send text messages one after another (one in flight per follower). Each message is
sent up to three times, as the platform does: an attempt that fails or gets no answer within
5 s is sent again, the same bytes, until one answers with status 200. Followers listed as inside
a procedure must get the empty body (a non-empty one is the message answered as a command);
the others an answer; every tenth message of the others is the hand-over keyword.

Prints one line per second of progress and, at the end, the counts as KEY=VALUE lines.
"""
import argparse
import base64
import hashlib
import http.client
import json
import os
import random
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HANDOVER = "转接"


def sha1_sorted(*parts):
    return hashlib.sha1("".join(sorted(parts)).encode()).hexdigest()


class Account:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            c = json.load(f)
        self.token = c["Token"]
        self.appid = c["Appid"]
        self.account = c["PublicAccountID"]
        self.key = base64.b64decode(c["EncodingAESKey"] + "=")

    def encrypt(self, xml):
        body = xml.encode()
        plain = os.urandom(16) + struct.pack(">I", len(body)) + body + self.appid.encode()
        pad = 32 - len(plain) % 32
        plain += bytes([pad]) * pad
        enc = Cipher(algorithms.AES(self.key), modes.CBC(self.key[:16])).encryptor()
        return base64.b64encode(enc.update(plain) + enc.finalize()).decode()

    def request(self, openid, text, msg_id):
        xml = ("<xml><ToUserName><![CDATA[%s]]></ToUserName><FromUserName><![CDATA[%s]]>"
               "</FromUserName><CreateTime>%d</CreateTime><MsgType><![CDATA[text]]></MsgType>"
               "<Content><![CDATA[%s]]></Content><MsgId>%d</MsgId></xml>"
               % (self.account, openid, int(time.time()), text, msg_id))
        encrypt = self.encrypt(xml)
        ts, nonce = str(int(time.time())), str(random.randint(10**8, 10**9))
        target = ("/api?signature=%s&timestamp=%s&nonce=%s&openid=%s&encrypt_type=aes"
                  "&msg_signature=%s" % (sha1_sorted(self.token, ts, nonce), ts, nonce, openid,
                                         sha1_sorted(self.token, ts, nonce, encrypt)))
        body = ("<xml><ToUserName><![CDATA[%s]]></ToUserName><Encrypt><![CDATA[%s]]></Encrypt>"
                "</xml>" % (self.account, encrypt))
        return target, body.encode()


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.c = {k: 0 for k in ("sent", "answered", "answered_wrongly", "lost", "handovers",
                                 "attempts", "retried")}

    def add(self, **kv):
        with self.lock:
            for k, v in kv.items():
                self.c[k] += v


def follower(args, account, openid, inside, counts, stop, ids):
    conn = None
    n = 0
    while not stop.is_set():
        n += 1
        text = HANDOVER if (not inside and n % 10 == 0) else "hi %d" % n
        with ids[1]:
            ids[0] += 1
            msg_id = ids[0]
        target, body = account.request(openid, text, msg_id)
        counts.add(sent=1, handovers=int(text == HANDOVER))
        outcome = None
        for attempt in range(3):
            counts.add(attempts=1, retried=int(attempt > 0))
            started = time.monotonic()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=5)
                conn.request("POST", target, body, {"Content-Type": "text/xml"})
                r = conn.getresponse()
                data = r.read()
                if r.status == 200:
                    outcome = data
                    break
            except Exception:  # a dropped connection or a time-out: the platform tries again
                pass
            if conn is not None:
                conn.close()
                conn = None
            # The platform's next attempt comes 5 s after the first was sent.
            time.sleep(max(0.0, 5.0 - (time.monotonic() - started)))
        if outcome is None:
            counts.add(lost=1)
        elif inside:
            counts.add(answered=int(outcome == b""), answered_wrongly=int(outcome != b""))
        elif outcome == b"":
            counts.add(lost=1)  # the follower sees nothing
        else:
            counts.add(answered=1)
        time.sleep(args.pause)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--config", required=True)
    p.add_argument("--inside", required=True, help="file of the OpenIDs inside a procedure")
    p.add_argument("--plain", type=int, default=100, help="followers outside any procedure")
    p.add_argument("--duration", type=float, default=60)
    p.add_argument("--pause", type=float, default=0.02, help="seconds between two messages")
    args = p.parse_args()
    account = Account(args.config)
    with open(args.inside) as f:
        inside = [line.strip() for line in f if line.strip()]
    plain = ["plain-%04d" % i for i in range(args.plain)]
    counts, stop = Counts(), threading.Event()
    ids = [int(time.time()) * 1000, threading.Lock()]
    threads = [threading.Thread(target=follower,
                                args=(args, account, o, o in set(inside), counts, stop, ids),
                                daemon=True) for o in inside + plain]
    for t in threads:
        t.start()
    start = time.monotonic()
    while time.monotonic() - start < args.duration:
        time.sleep(1)
        c = dict(counts.c)
        print("t=%3ds sent=%d answered=%d wrongly=%d lost=%d retried=%d"
              % (time.monotonic() - start, c["sent"], c["answered"], c["answered_wrongly"],
                 c["lost"], c["retried"]), flush=True)
    stop.set()
    for t in threads:
        t.join(timeout=20)
    for k, v in counts.c.items():
        print("%s=%d" % (k.upper(), v))


if __name__ == "__main__":
    sys.exit(main())
