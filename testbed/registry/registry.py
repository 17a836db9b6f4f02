#!/usr/bin/env python3
"""Test double of the maker's registry web service (HTTPS, JSON), python3 standard library only.

Started by `run` inside a network namespace of its own. Serves every registry host of the test
world on one address and routes by the Host header and the path. Certificates come from the test
PKI (testbed/pki/make-pki); requests are signed with its make-cert.

The state folder (--state) is how a test watches and steers it:
  control.json   read again whenever it changes; see DEFAULT_CONTROL for the members
  requests.jsonl one JSON line per request (host, method, path, query, route, headers, body, status)
  counts.json    requests per route, rewritten after every request
  ready          written once the server listens
"""

import argparse
import base64
import copy
import email.utils
import hashlib
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_CONTROL = {
    # How reply bodies are framed: "length" (Content-Length), "chunked" (size lines split across
    # writes) or "close" (no length; the body ends when the connection closes).
    "body": "length",
    # Route -> number of requests of that route still to be answered 404, counted down.
    "fail404": {},
    # Value of a "Set-Cookie: PHPSESSID=<value>; path=/" line on every reply; empty for none.
    "cookie": "",
    # Seconds added to the server's clock in the Date header, "issuedAt" and "requestsigned".
    "dateSkew": 0,
    # Fingerprint checks: secure name -> "1" (valid), "0" (revoked) or any other reply text.
    # Names not listed answer "1" when the fingerprint is one of a certificate the double knows.
    "fingerprints": {},
    # Registrar -> registry host of the registrar lookup; others answer "API endpoint does not exist".
    "registrars": None,
    # Certificate replies: name (or "signer" for the signer route) -> the reply text given
    # instead of the double's own certificates.
    "certs": {},
    "toplevel": ["tcom", "tnet"],
    "vpnAddresses": ["198.19.0.0/20", "198.19.16.0/20"],
    # Accounts of region "us": user name -> record.
    "users": {
        "alice": {"password": "alice-pass", "orgShortName": "acme", "orgId": 4711, "next": 0,
                  "email": "alice@acme.tcom", "firstName": "Alice", "lastName": "Archer",
                  "identities": ["laptop.alice.acme.tcom", "phone.alice.acme.tcom"]},
        "bob": {"password": "bob-pass", "mfaCode": "424242", "orgShortName": "acme", "orgId": 4711,
                "next": 0, "email": "bob@acme.tcom", "firstName": "Bob", "lastName": "Baker",
                "identities": ["laptop.bob.acme.tcom"]},
        "carol": {"otp": "135790", "orgShortName": "acme", "orgId": 4711, "next": 1,
                  "email": "carol@acme.tcom", "firstName": "Carol", "lastName": "Cole",
                  "identities": ["laptop.carol.acme.tcom"]},
        "dave": {"password": "dave-pass", "mfaCode": "999999", "yubikey": True, "orgShortName": "acme",
                 "orgId": 4711, "next": 0, "email": "dave@acme.tcom", "firstName": "Dave",
                 "lastName": "Dale", "identities": []},
    },
    # Identities blocked from activating new devices (user names).
    "blocked": [],
    # Server-product records: server name -> record; resources of a secure name.
    "servers": {},
    "resources": {},
    "serverOwner": {"userName": "alice", "availableSdn": "server.alice.acme.tcom"},
}

TOKEN_LIFE = 3600


def http_date(t):
    return email.utils.formatdate(t, usegmt=True)


def jwt_date(t):
    return time.strftime("%Y-%m-%d %H:%M:%S GMT", time.gmtime(t))


class State:
    """What the double knows: the PKI, the control file, tokens, counters and signed certificates."""

    def __init__(self, pki, state_dir):
        self.pki = pki
        self.dir = state_dir
        self.lock = threading.Lock()
        self.names = dict(line.strip().split("=", 1) for line in open(os.path.join(pki, "names")) if "=" in line)
        self.control = copy.deepcopy(DEFAULT_CONTROL)
        self.control_mtime = None
        self.fail404 = {}
        self.counts = {}
        self.tokens = {}       # token -> user name
        self.certs = {}        # secure name -> PEM of its current certificate
        self.pending = {}      # secure name -> PEM public key of its last request
        self.metadata = {}     # device id -> metadata text
        self.serial = 0
        for f in sorted(os.listdir(pki)):
            if f.endswith(".pem") and not f.endswith("-chain.pem") and f != "platform-ca.pem":
                pem = open(os.path.join(pki, f)).read()
                cn = self.subject_field(pem, "commonName")
                if cn and f.startswith(("id-", "connect", "relay")):
                    self.certs[cn.lower()] = pem
        self.log = open(os.path.join(state_dir, "requests.jsonl"), "a", buffering=1)

    @staticmethod
    def subject_field(pem, field):
        out = openssl(["x509", "-noout", "-subject", "-nameopt", "sep_multiline,lname"], pem.encode())
        for line in out.decode(errors="replace").splitlines():
            line = line.strip()
            if line.startswith(field + "="):
                return line[len(field) + 1:]
        return ""

    def refresh_control(self):
        path = os.path.join(self.dir, "control.json")
        try:
            st = os.stat(path)
            mtime = (st.st_mtime_ns, st.st_ino, st.st_size)  # a file renamed into place is new
        except FileNotFoundError:
            return
        if mtime == self.control_mtime:
            return
        try:
            with open(path) as f:
                changes = json.load(f)
        except (OSError, ValueError):
            return  # a half-written file; the next request reads it again
        control = copy.deepcopy(DEFAULT_CONTROL)
        control.update(changes)
        self.control = control
        self.control_mtime = mtime
        self.fail404 = dict(control.get("fail404") or {})

    def count(self, route):
        self.counts[route] = self.counts.get(route, 0) + 1
        tmp = os.path.join(self.dir, ".counts.json.tmp")
        with open(tmp, "w") as f:
            json.dump(self.counts, f)
        os.replace(tmp, os.path.join(self.dir, "counts.json"))

    def now(self):
        return time.time() + float(self.control.get("dateSkew", 0))

    def pem(self, name):
        return open(os.path.join(self.pki, name + ".pem")).read()


def openssl(args, data=None):
    r = subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return r.stdout if r.returncode == 0 else b""


def sha256_fingerprint(pem):
    """The SHA-256 fingerprint (lower-case hex) of the first certificate of the PEM text, as
    `openssl x509 -fingerprint -sha256` gives it; empty when there is none. Computed here rather
    than by a program per certificate: a check answers in the time of a real registry's."""
    m = re.search(r"-----BEGIN CERTIFICATE-----[^-]*-----END CERTIFICATE-----", pem)
    if not m:
        return ""
    try:
        return hashlib.sha256(ssl.PEM_cert_to_DER_cert(m.group(0))).hexdigest()
    except ValueError:
        return ""


def verify_signature(pubkey_or_cert_pem, message, sig_hex):
    """True when sig_hex is a SHA-256 signature of message by the key of the certificate or key."""
    try:
        sig = bytes.fromhex(sig_hex)
    except ValueError:
        return False
    with tempfile.TemporaryDirectory() as d:
        key = os.path.join(d, "key.pem")
        if "BEGIN CERTIFICATE" in pubkey_or_cert_pem:
            pub = openssl(["x509", "-noout", "-pubkey"], pubkey_or_cert_pem.encode())
        else:
            pub = pubkey_or_cert_pem.encode()
        if not pub:
            return False
        open(key, "wb").write(pub)
        open(os.path.join(d, "sig"), "wb").write(sig)
        open(os.path.join(d, "msg"), "wb").write(message.encode() if isinstance(message, str) else message)
        r = subprocess.run(["openssl", "dgst", "-sha256", "-verify", key, "-signature", os.path.join(d, "sig"),
                            os.path.join(d, "msg")], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return r.returncode == 0


class Reply(Exception):
    """A reply; JSON bodies are written compactly, as the real service writes them (the client
    looks for texts such as {"message":"Unauthorized"} at the start of a reply)."""

    def __init__(self, status, body, ctype="application/json", headers=None):
        super().__init__(status)
        self.status = status
        self.body = body if isinstance(body, bytes) else (
            json.dumps(body, separators=(",", ":")) if not isinstance(body, str) else body).encode()
        self.ctype = ctype
        self.headers = headers or []


def error(status, message, reason=""):
    e = {"message": message}
    if reason:
        e["reason"] = reason
    return Reply(status, {"errors": [e]})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TavoriaRegistryDouble"
    state = None  # set by main

    def log_message(self, fmt, *args):
        pass

    # One request per connection, as the platform's client makes them.
    def do_GET(self):
        self.handle_request()

    def do_POST(self):
        self.handle_request()

    def do_PUT(self):
        self.handle_request()

    def do_PATCH(self):
        self.handle_request()

    def handle_request(self):
        st = self.state
        self.close_connection = True
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        url = urllib.parse.urlsplit(self.path)
        host = (self.headers.get("Host") or "").split(":")[0].lower()
        form = urllib.parse.parse_qs(raw.decode(errors="replace"), keep_blank_values=True) \
            if "json" not in (self.headers.get("Content-Type") or "") else {}
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        with st.lock:
            st.refresh_control()
            control = st.control
        route, fn = self.route(host, self.command, url.path)
        with st.lock:
            st.count(route)
            left = st.fail404.get(route, 0)
            if left > 0:
                st.fail404[route] = left - 1
        try:
            if left > 0:
                raise Reply(404, "Not Found", "text/plain")
            if fn is None:
                raise Reply(404, "API endpoint does not exist", "text/plain")
            fn(self, host, url.path, query, form, raw)
            raise Reply(200, {})
        except Reply as r:
            reply = r
        except Exception as e:  # a fault of the double itself: say so plainly
            reply = Reply(500, {"errors": [{"message": "registry double error", "reason": repr(e)}]})
        with st.lock:
            st.log.write(json.dumps({
                "time": time.time(), "host": host, "method": self.command, "path": url.path,
                "query": url.query, "route": route, "headers": dict(self.headers.items()),
                "body": raw.decode(errors="replace"), "status": reply.status}) + "\n")
        self.send(reply, control)

    def send(self, reply, control):
        mode = control.get("body", "length")
        self.send_response_only(reply.status)
        self.send_header("Date", http_date(self.state.now()))
        self.send_header("Content-Type", reply.ctype)
        if control.get("cookie"):
            self.send_header("Set-Cookie", "PHPSESSID=%s; path=/" % control["cookie"])
        for k, v in reply.headers:
            self.send_header(k, v)
        if mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif mode != "close":
            self.send_header("Content-Length", str(len(reply.body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        body = reply.body
        if mode == "chunked":
            # Chunks of up to 7 bytes, each size line and each chunk's CR LF split across writes.
            pieces = [body[i:i + 7] for i in range(0, len(body), 7)] + [b""]
            for p in pieces:
                size = b"%x" % len(p)
                for part in (size[:1], size[1:] + b"\r", b"\n" + p, b"\r", b"\n"):
                    if part:
                        self.wfile.write(part)
                        self.wfile.flush()
                        time.sleep(0.002)
        else:
            self.wfile.write(body)
            self.wfile.flush()

    # ------------------------------------------------------------------------------------------
    # Routing. Each host of the test world serves its own routes.

    def route(self, host, method, path):
        n = self.state.names
        root, regreg, registrar = n["root_registry"], n["registrar_registry"], n["registrar"]
        # A regional registry is one label (the region) before the service domain.
        service = n["service"]
        regional = host if host.endswith("." + service) and host.count(".") == service.count(".") + 1 \
            and host != root else ""
        api = "/api/v1/"
        table = [
            # (hosts, method, path pattern, route name, handler)
            ((root,), "GET", r"/api/v1/pub/registrar/[^/]+/registry", "pub/registrar/registry", Handler.registrar_lookup),
            ((root, regreg), "POST", r"/registry/getcerts/pem", "registry/getcerts/pem", Handler.getcerts),
            ((registrar,), "GET", r"/api/v1/system/signer\.[^/]+/cert", "system/signer/cert", Handler.signer_certs),
            ((regreg,), "POST", r"/registry/checkfingerprint", "registry/checkfingerprint", Handler.checkfingerprint),
            ((registrar,), "POST", r"/api/v1/checkfingerprint", "checkfingerprint", Handler.checkfingerprint),
            ((root,), "GET", r"/api/v1/domains/toplevel", "domains/toplevel", Handler.toplevel),
            ((regreg, root, regional), "GET", r"/api/v1/vpn/ip-addresses", "vpn/ip-addresses", Handler.vpn_addresses),
            ((regional,), "GET", r"/api/v1/lookup", "lookup", Handler.lookup),
            ((regional,), "POST", r"/api/v1/passwordless/start", "passwordless/start", Handler.passwordless),
            ((regional,), "POST", r"/api/v1/authenticate", "authenticate", Handler.authenticate),
            ((regional,), "POST", r"/api/v1/authenticate/sdn", "authenticate/sdn", Handler.authenticate_sdn),
            ((regional,), "POST", r"/api/v1/signup", "signup", Handler.signup),
            ((regional,), "GET", r"/api/v1/identities", "identities", Handler.identities),
            ((regional,), "PUT", r"/api/v1/users/[^/]+/password", "users/password", Handler.change_password),
            ((regional,), "POST", r"/api/v1/sign", "sign", Handler.sign),
            ((regional,), "POST", r"/api/v1/requestsigned", "requestsigned", Handler.requestsigned),
            ((regional,), "POST", r"/api/v1/signsig", "signsig", Handler.signsig),
            ((regional,), "PATCH", r"/api/v1/devices/[^/]+/metadata", "devices/metadata", Handler.metadata),
            ((regional,), "GET", r"/api/v1/resource/server/owner", "resource/server/owner", Handler.server_owner),
            ((regional,), "POST", r"/api/v1/resource/server", "resource/server", Handler.server_create),
            ((regional,), "GET", r"/api/v1/resources/sdn/[^/]+", "resources/sdn", Handler.server_apps),
            ((regional,), "GET", r"/api/v1/resource/server/[^/]+", "resource/server/get", Handler.server_get),
            ((regional,), "PATCH", r"/api/v1/resource/server/[^/]+", "resource/server/patch", Handler.server_patch),
        ]
        for hosts, m, pattern, name, fn in table:
            if method == m and re.fullmatch(pattern, path) and host in hosts:
                return name, fn
        rest = path[len(api):] if path.startswith(api) else path.lstrip("/")
        return "unknown:" + method + " " + rest, None

    # ------------------------------------------------------------------------------------------
    # Helpers of the handlers.

    def control(self):
        return self.state.control

    def field(self, form, name):
        v = form.get(name)
        return v[0] if v else ""

    def token_user(self):
        auth = self.headers.get("Authorization") or ""
        if not auth.startswith("Bearer "):
            raise Reply(401, {"message": "Unauthorized"})
        token = auth[len("Bearer "):].strip()
        with self.state.lock:
            entry = self.state.tokens.get(token)
        if not entry or entry[1] < time.time():
            raise Reply(401, {"message": "Unauthorized"})
        return entry[0]

    def user(self, name):
        u = self.control()["users"].get((name or "").lower())
        if u is None:
            raise error(404, "User not found")
        return u

    def issue_token(self, user_name):
        token = base64.urlsafe_b64encode(os.urandom(24)).decode().rstrip("=")
        with self.state.lock:
            self.state.tokens[token] = (user_name, time.time() + TOKEN_LIFE)
        now = self.state.now()
        u = self.control()["users"].get(user_name, {})
        return {
            "accessToken": token,
            "issuedAt": jwt_date(now),
            "expiresAt": jwt_date(now + TOKEN_LIFE),
            "user": {"id": "u-" + user_name, "userName": user_name, "firstName": u.get("firstName", ""),
                     "lastName": u.get("lastName", ""), "email": u.get("email", ""),
                     "displayName": (u.get("firstName", "") + " " + u.get("lastName", "")).strip(),
                     "active": "true", "organization_name": u.get("orgShortName", "")},
        }

    def user_of_sdn(self, sdn):
        for name, u in self.control()["users"].items():
            if sdn.lower() in [i.lower() for i in u.get("identities", [])]:
                return name
        parts = sdn.lower().split(".")
        return parts[1] if len(parts) >= 4 else ""

    def cert_of(self, sdn):
        with self.state.lock:
            return self.state.certs.get(sdn.lower(), "")

    def sign_csr(self, csr_pem, sdn=None):
        csr_pem = csr_pem.replace("\r\n", "\n")
        if "BEGIN CERTIFICATE REQUEST" not in csr_pem:
            raise error(400, "Invalid certificate request")
        cn = State.subject_field_csr(csr_pem, "commonName")
        if not cn or (sdn is not None and cn.lower() != sdn.lower()):
            raise error(400, "Invalid certificate request", "common name does not match")
        pub = openssl(["req", "-noout", "-pubkey"], csr_pem.encode())
        with tempfile.TemporaryDirectory(dir=self.state.dir) as d:
            csr = os.path.join(d, "req.csr")
            open(csr, "w").write(csr_pem)
            r = subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pki", "make-cert"),
                                "--dir", self.state.pki, "--name", "signed-" + os.path.basename(d), "--csr", csr,
                                "--issuer", "signer"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if r.returncode != 0:
                raise error(400, "Could not sign the request", r.stderr.decode(errors="replace")[-200:])
            path = os.path.join(self.state.pki, "signed-" + os.path.basename(d) + ".pem")
            pem = open(path).read()
            os.unlink(path)
        with self.state.lock:
            self.state.certs[cn.lower()] = pem
            self.state.pending[cn.lower()] = pub.decode()
        return pem

    # ------------------------------------------------------------------------------------------
    # Certificates and fingerprints.

    def registrar_lookup(self, host, path, query, form, raw):
        name = path.split("/")[5]
        table = self.control().get("registrars")
        if table is None:
            table = {self.state.names["registrar"]: self.state.names["registrar_registry"]}
        if name not in table:
            raise Reply(404, "API endpoint does not exist", "text/plain")
        raise Reply(200, table[name], "text/plain")

    def getcerts(self, host, path, query, form, raw):
        name = self.field(form, "name").lower()
        override = (self.control().get("certs") or {}).get(name)
        if override is not None:
            raise Reply(200, override, "text/plain")
        n = self.state.names
        if name in ("root", n["service"], n["root_registry"]):
            raise Reply(200, self.state.pem("root") + "\n", "text/plain")
        if name == n["registrar"]:
            raise Reply(200, self.state.pem("regroot") + "\n", "text/plain")
        raise Reply(200, "0", "text/plain")

    def signer_certs(self, host, path, query, form, raw):
        registrar = path.split("/")[4][len("signer."):]
        override = (self.control().get("certs") or {}).get("signer")
        if override is not None:
            raise Reply(200, override, "text/plain")
        if registrar != self.state.names["registrar"] or query.get("format") != ["pem"]:
            raise Reply(200, "0", "text/plain")
        raise Reply(200, self.state.pem("signer") + "\n", "text/plain")

    def checkfingerprint(self, host, path, query, form, raw):
        name = self.field(form, "name").lower()
        fp = self.field(form, "fingerprint").lower()
        table = self.control().get("fingerprints") or {}
        if name in table:
            raise Reply(200, str(table[name]), "text/plain")
        known = set()
        with self.state.lock:
            pems = list(self.state.certs.values())
        for f in ("root", "regroot", "signer"):
            pems.append(self.state.pem(f))
        for pem in pems:
            known.add(sha256_fingerprint(pem))
        raise Reply(200, "1" if fp in known else "0", "text/plain")

    def toplevel(self, host, path, query, form, raw):
        raise Reply(200, {"toplevel": self.control()["toplevel"]})

    def vpn_addresses(self, host, path, query, form, raw):
        raise Reply(200, {"vpn-addresses": self.control()["vpnAddresses"]})

    # ------------------------------------------------------------------------------------------
    # Accounts.

    def lookup(self, host, path, query, form, raw):
        user_name = (query.get("username") or [""])[0].lower()
        short = (query.get("orgShortName") or [""])[0].lower()
        u = self.user(user_name)
        if short and short != u.get("orgShortName"):
            raise error(404, "Organization not found")
        raise Reply(200, {"next": u.get("next", 0), "orgId": u.get("orgId", 0)})

    def passwordless(self, host, path, query, form, raw):
        address = self.field(form, "email").lower()
        if not any(u.get("email") == address for u in self.control()["users"].values()):
            raise error(404, "User not found")
        raise Reply(200, {"sent": True})

    def authenticate(self, host, path, query, form, raw):
        user_name = self.field(form, "username").lower()
        u = self.control()["users"].get(user_name)
        if u is None:
            raise error(401, "Unauthorized", "unknown user")
        password, otp, mfa = self.field(form, "password"), self.field(form, "otp"), self.field(form, "mfaCode")
        first = (password and password == u.get("password")) or (otp and otp == u.get("otp"))
        if not first:
            raise error(401, "Unauthorized", "wrong password or code")
        if u.get("mfaCode"):
            if not mfa:
                text = "YubiKey code required" if u.get("yubikey") else "Multi-factor code required"
                raise error(428, text)
            if mfa != u["mfaCode"]:
                raise error(401, "Unauthorized", "wrong multi-factor code")
        raise Reply(200, self.issue_token(user_name))

    def signup(self, host, path, query, form, raw):
        address = self.field(form, "email").lower()
        if not address or not self.field(form, "otp"):
            raise error(400, "Missing information")
        user_name = address.split("@")[0]
        users = self.control()["users"]
        if user_name in users:
            raise error(409, "User exists")
        users[user_name] = {"password": self.field(form, "password"), "otp": self.field(form, "otp"),
                            "orgShortName": "acme", "orgId": 4711, "next": 0, "email": address,
                            "firstName": self.field(form, "given_name"), "lastName": self.field(form, "family_name"),
                            "identities": []}
        raise Reply(200, self.issue_token(user_name))

    def identities(self, host, path, query, form, raw):
        user_name = self.token_user()
        if user_name in self.control().get("blocked", []):
            raise Reply(403, {"message": "User is blocked from activating new devices"})
        ids = self.control()["users"].get(user_name, {}).get("identities", [])
        raise Reply(200, {"timestamp": str(int(self.state.now())), "identities": [{"sdn": i} for i in ids]})

    def change_password(self, host, path, query, form, raw):
        user_name = self.token_user()
        body = json.loads(raw or b"{}")
        if path.split("/")[4] != "u-" + user_name:
            raise error(403, "Forbidden")
        if not body.get("password") or body.get("password") != body.get("confirmPassword"):
            raise error(400, "Passwords do not match")
        self.control()["users"][user_name]["password"] = body["password"]
        raise Reply(200, {"result": "ok"})

    # ------------------------------------------------------------------------------------------
    # Identities: sign-in by signature, enrolment, renewal, metadata.

    def authenticate_sdn(self, host, path, query, form, raw):
        message, signature = self.field(form, "message"), self.field(form, "signature")
        try:
            sdn = json.loads(message)["sdn"].lower()
        except (ValueError, KeyError, TypeError, AttributeError):
            raise error(400, "Invalid message")
        cert = self.cert_of(sdn)
        if not cert:
            raise error(400, "Unknown identity", sdn)
        if not verify_signature(cert, message, signature):
            raise error(400, "Invalid signature", "signature does not verify")
        raise Reply(200, self.issue_token(self.user_of_sdn(sdn)))

    def sign(self, host, path, query, form, raw):
        user_name = self.token_user()
        sdn = self.field(form, "sdn").lower()
        if sdn not in [i.lower() for i in self.control()["users"].get(user_name, {}).get("identities", [])]:
            raise error(403, "Identity not allowed", sdn)
        raise Reply(200, self.sign_csr(self.field(form, "request"), sdn), "text/plain")

    def requestsigned(self, host, path, query, form, raw):
        name, sig = self.field(form, "name").lower(), self.field(form, "sig")
        cert = self.cert_of(name)
        with self.state.lock:
            pending = self.state.pending.get(name, "")
        if not cert or not (verify_signature(cert, name, sig) or (pending and verify_signature(pending, name, sig))):
            raise Reply(200, "", "text/plain")
        user = self.control()["users"].get(self.user_of_sdn(name), {})
        raise Reply(200, "%s,%s,%d" % (name, user.get("email", ""), int(self.state.now())), "text/plain")

    def signsig(self, host, path, query, form, raw):
        request, sig = self.field(form, "request"), self.field(form, "sig")
        cn = State.subject_field_csr(request.replace("\r\n", "\n"), "commonName").lower()
        cert = self.cert_of(cn)
        with self.state.lock:
            pending = self.state.pending.get(cn, "")
        if not cn or not cert or not (verify_signature(cert, request, sig) or
                                      (pending and verify_signature(pending, request, sig))):
            raise Reply(200, "0", "text/plain")
        raise Reply(200, self.sign_csr(request, cn), "text/plain")

    def metadata(self, host, path, query, form, raw):
        self.token_user()
        message, signature = self.field(form, "message"), self.field(form, "signature")
        try:
            sdn = json.loads(message)["sdn"].lower()
        except (ValueError, KeyError, TypeError, AttributeError):
            raise error(400, "Invalid message")
        cert = self.cert_of(sdn)
        if not cert or not verify_signature(cert, message, signature):
            raise error(400, "Invalid signature")
        with self.state.lock:
            self.state.metadata[path.split("/")[4]] = message
        raise Reply(200, {"result": "ok"})

    # ------------------------------------------------------------------------------------------
    # Server-product records.

    def server_owner(self, host, path, query, form, raw):
        self.token_user()
        raise Reply(200, self.control()["serverOwner"])

    def server_create(self, host, path, query, form, raw):
        self.token_user()
        body = json.loads(raw or b"{}")
        if not body.get("sdn"):
            raise error(400, "Missing sdn")
        self.control()["servers"][body["sdn"].lower()] = body
        raise Reply(200, body)

    def server_apps(self, host, path, query, form, raw):
        self.token_user()
        name = path.split("/")[5].lower()
        raise Reply(200, self.control()["resources"].get(name, []))

    def server_get(self, host, path, query, form, raw):
        self.token_user()
        name = path.split("/")[5].lower()
        record = self.control()["servers"].get(name)
        if record is None:
            raise error(404, "Server not found")
        # The registry answers a server record as a list of one.
        raise Reply(200, [record])

    def server_patch(self, host, path, query, form, raw):
        self.token_user()
        name = path.split("/")[5].lower()
        record = self.control()["servers"].get(name)
        if record is None:
            raise error(404, "Server not found")
        body = json.loads(raw or b"{}")
        cert = self.cert_of(name)
        if not cert or not verify_signature(cert, name, body.get("appsInstallSignature", "")):
            raise error(400, "Invalid signature")
        for k in ("appsInstall", "appsPending", "TV1Pending"):
            if k in body:
                record[k] = body[k]
        raise Reply(200, record)


def _subject_field_csr(pem, field):
    out = openssl(["req", "-noout", "-subject", "-nameopt", "sep_multiline,lname"], pem.encode())
    for line in out.decode(errors="replace").splitlines():
        line = line.strip()
        if line.startswith(field + "="):
            return line[len(field) + 1:]
    return ""


State.subject_field_csr = staticmethod(_subject_field_csr)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, handler, context):
        super().__init__(addr, handler)
        self.context = context

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs on the request's own thread, so a slow client holds up no other.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass  # failed handshakes (a client that refuses the certificate) are part of the tests


def die_with_parent():
    """The server ends when the process that started it ends, however that ends."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pki", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--port", type=int, default=443)
    p.add_argument("--address", default="0.0.0.0")
    p.add_argument("--temporary-state", action="store_true", help="remove the state folder on exit")
    a = p.parse_args()
    die_with_parent()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    os.makedirs(a.state, exist_ok=True)
    Handler.state = State(os.path.abspath(a.pki), os.path.abspath(a.state))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(a.pki, "web.pem"), os.path.join(a.pki, "web.key"))
    server = Server((a.address, a.port), Handler, ctx)
    with open(os.path.join(a.state, "ready"), "w") as f:
        f.write("%d\n" % os.getpid())
    try:
        server.serve_forever()
    finally:
        server.server_close()
        if a.temporary_state:
            shutil.rmtree(a.state, ignore_errors=True)


if __name__ == "__main__":
    main()
