"""A local OAuth 2.0 authorization server for tests, with all its state in memory.

Usage:
  oauth_server.py --cert CERT KEY [--options JSON]
      Serves HTTPS on 127.0.0.1 on a free port and prints "PORT <n>" once ready; JSON holds
      options as the "options" command takes them.
  oauth_server.py --control URL --ca CAFILE [--out FILE] COMMAND [JSON]
      Sends one control command to a running server (URL is its base address) and writes the
      answer to FILE (or standard output); exits 0 when the server accepted it.

By default it behaves as a working authorization server: discovery metadata (RFC 8414 and
OpenID) under /.well-known/, /authorize with a sign-in form, /token (authorization code with
PKCE S256, refresh token with optional rotation), /register (RFC 7591), /revoke (RFC 7009),
/userinfo and /introspect (RFC 7662). /authorize serves clients that registered or that the
"client" command named, and only their redirects (a loopback one with any port).

Control commands (POST /control/COMMAND with a JSON body, except "log"):
  log       GET: every request received outside /control/, in order, as
            [{"method", "path", "query", "headers": {lower-case name: value}, "body"}]
  script    {"route": "POST /token", "answers": [{"status", "headers", "body"}]}: the route's
            next requests get these answers in order (a body that isn't text is sent as JSON),
            then the route behaves as usual again
  options   any of {"issuer", "expires_in", "rotate_refresh_tokens", "user"}; answers them all.
            "user" is the address the sign-in form is filled with (a login_hint wins)
  client    {"client_id", "redirect_uris"}: a client known without registration
  issue     {"user", "scope"}: tokens for the user as the token endpoint gives them
  revoke    {"token"}: as /revoke does
"""

import base64
import collections
import hashlib
import html
import http.server
import json
import secrets
import ssl
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

WELL_KNOWN = ("/.well-known/oauth-authorization-server", "/.well-known/openid-configuration")
LOOPBACK_HOSTS = ("127.0.0.1", "::1", "localhost")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def new_token(prefix):
    return prefix + secrets.token_urlsafe(24)


def subject_of(user):
    return "user-" + hashlib.sha256(user.encode("utf-8")).hexdigest()[:16]


def redirect_matches(registered, given):
    """Exact, except that a loopback redirect may use any port (RFC 8252, section 7.3)."""
    if registered == given:
        return True
    a, b = urllib.parse.urlsplit(registered), urllib.parse.urlsplit(given)
    same = (a.scheme, a.hostname, a.path, a.query) == (b.scheme, b.hostname, b.path, b.query)
    return same and a.scheme == "http" and a.hostname in LOOPBACK_HOSTS


def with_query(uri, params):
    parts = urllib.parse.urlsplit(uri)
    extra = urllib.parse.urlencode(params)
    query = parts.query + "&" + extra if parts.query else extra
    return urllib.parse.urlunsplit(parts._replace(query=query))


class OAuthError(Exception):
    def __init__(self, status, error, description):
        super().__init__(description)
        self.status, self.error, self.description = status, error, description


class State:
    """Everything the server knows; one lock guards it all."""

    def __init__(self):
        self.lock = threading.Lock()
        self.base = ""
        self.options = {
            "issuer": "",
            "expires_in": 3600,
            "rotate_refresh_tokens": True,
            "user": "alice@example.org",
        }
        self.clients = {}
        self.pending = {}  # sign-in form id -> the authorization request
        self.codes = {}
        self.grants = {}  # grant id -> {"user", "scope", "client_id", "revoked"}
        self.refresh_tokens = {}  # token -> grant id
        self.access_tokens = {}  # token -> {"grant", "expires"}
        self.scripts = collections.defaultdict(collections.deque)
        self.log = []

    def issuer(self):
        return self.options["issuer"] or self.base

    def set_options(self, given):
        for name, value in given.items():
            if name not in self.options:
                raise OAuthError(400, "invalid_request", "no option " + name)
            self.options[name] = value
        return dict(self.options)

    def new_grant(self, user, scope, client_id):
        grant = secrets.token_hex(8)
        self.grants[grant] = {"user": user, "scope": scope, "client_id": client_id, "revoked": False}
        return grant

    def token_answer(self, grant, refresh_token, nonce=None, with_id_token=False):
        info = self.grants[grant]
        access = new_token("at-")
        lifetime = int(self.options["expires_in"])
        self.access_tokens[access] = {"grant": grant, "expires": time.time() + lifetime}
        answer = {
            "access_token": access,
            "token_type": "Bearer",
            "expires_in": lifetime,
            "refresh_token": refresh_token,
            "scope": info["scope"],
        }
        if with_id_token:
            now = int(time.time())
            claims = {
                "iss": self.issuer(),
                "aud": info["client_id"],
                "sub": subject_of(info["user"]),
                "email": info["user"],
                "iat": now,
                "exp": now + lifetime,
            }
            if nonce:
                claims["nonce"] = nonce
            header = {"alg": "none", "typ": "JWT"}
            answer["id_token"] = ".".join(
                b64url(json.dumps(part).encode("utf-8")) for part in (header, claims)
            ) + "." + b64url(b"unsigned")
        return answer

    def issue(self, user, scope, client_id, nonce=None):
        grant = self.new_grant(user, scope, client_id)
        refresh = new_token("rt-")
        self.refresh_tokens[refresh] = grant
        return self.token_answer(grant, refresh, nonce, with_id_token=True)

    def revoke(self, token):
        """A refresh token takes its whole grant with it, access tokens included."""
        grant = self.refresh_tokens.get(token)
        if grant is not None:
            self.grants[grant]["revoked"] = True
            self.refresh_tokens = {k: g for k, g in self.refresh_tokens.items() if g != grant}
            self.access_tokens = {
                k: v for k, v in self.access_tokens.items() if v["grant"] != grant
            }
        self.access_tokens.pop(token, None)

    def live_access(self, token):
        entry = self.access_tokens.get(token)
        if entry is None or entry["expires"] <= time.time():
            return None
        info = self.grants[entry["grant"]]
        return None if info["revoked"] else dict(info, expires=int(entry["expires"]))


STATE = State()


def page(title, body):
    return (
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>%s</title></head>\n"
        "<body>\n<h1>%s</h1>\n%s</body></html>\n" % (html.escape(title), html.escape(title), body)
    )


def sign_in_page(request_id, pending, user, notice=""):
    note = "<p id=\"notice\">%s</p>\n" % html.escape(notice) if notice else ""
    return page(
        "Sign in",
        "<p>%s asks to reach your mail (%s).</p>\n%s"
        "<form method=\"post\" action=\"/authorize\">\n"
        "<input type=\"hidden\" name=\"request\" value=\"%s\">\n"
        "<label for=\"user\">User name</label>\n"
        "<input id=\"user\" name=\"user\" value=\"%s\" autocomplete=\"username\">\n"
        "<button type=\"submit\" id=\"allow\" name=\"decision\" value=\"allow\">Allow</button>\n"
        "<button type=\"submit\" id=\"deny\" name=\"decision\" value=\"deny\">Deny</button>\n"
        "</form>\n"
        % (
            html.escape(pending["client_id"]),
            html.escape(pending["scope"] or "no scope"),
            note,
            html.escape(request_id),
            html.escape(user),
        ),
    )


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        # The TLS handshake runs here, in the connection's own thread, so that a client that
        # never finishes it holds up no one else.
        self.request.settimeout(60)
        try:
            self.request.do_handshake()
        except (OSError, ssl.SSLError):
            self.handshake_failed = True
        else:
            self.handshake_failed = False
        super().setup()

    def handle(self):
        if self.handshake_failed:
            return
        try:
            super().handle()
        except (OSError, ssl.SSLError):
            pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def do_DELETE(self):
        self.serve()

    def send(self, status, body, content_type="application/json", headers=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        elif not isinstance(body, bytes):
            body = json.dumps(body).encode("utf-8")
        self.send_response(status)
        headers = dict(headers or {})
        if not any(name.lower() == "content-type" for name in headers):
            headers["Content-Type"] = content_type
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_error_json(self, failure):
        headers = {"Cache-Control": "no-store"}
        if failure.error == "invalid_token":
            headers["WWW-Authenticate"] = 'Bearer error="invalid_token"'
        self.send(
            failure.status,
            {"error": failure.error, "error_description": failure.description},
            headers=headers,
        )

    def serve(self):
        split = urllib.parse.urlsplit(self.path)
        path, query = split.path, split.query
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        text = body.decode("utf-8", "replace")
        if path.startswith("/control/"):
            try:
                self.control(path[len("/control/"):], text)
            except (OAuthError, ValueError, KeyError, TypeError) as failure:
                self.send(400, {"error": "bad_control", "error_description": str(failure)})
            return
        route = self.command + " " + path
        with STATE.lock:
            STATE.log.append(
                {
                    "method": self.command,
                    "path": path,
                    "query": query,
                    "headers": {name.lower(): value for name, value in self.headers.items()},
                    "body": text,
                }
            )
            scripted = STATE.scripts[route].popleft() if STATE.scripts.get(route) else None
        if scripted is not None:
            answer_body = scripted.get("body", "")
            self.send(
                int(scripted.get("status", 200)),
                answer_body,
                "text/plain; charset=utf-8" if isinstance(answer_body, str) else "application/json",
                scripted.get("headers"),
            )
            return
        query_params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        form = dict(urllib.parse.parse_qsl(text, keep_blank_values=True))
        try:
            self.route(path, query_params, form, text)
        except OAuthError as failure:
            self.send_error_json(failure)

    def route(self, path, query, form, text):
        method = self.command
        if path.startswith(WELL_KNOWN) or path.endswith(WELL_KNOWN[1]):
            if method != "GET":
                raise OAuthError(405, "invalid_request", "GET only")
            return self.metadata()
        handlers = {
            ("GET", "/authorize"): lambda: self.authorize_get(query),
            ("POST", "/authorize"): lambda: self.authorize_post(form),
            ("POST", "/token"): lambda: self.token(form),
            ("POST", "/register"): lambda: self.register(text),
            ("POST", "/revoke"): lambda: self.revoke(form),
            ("GET", "/userinfo"): self.userinfo,
            ("POST", "/introspect"): lambda: self.introspect(form),
        }
        handler = handlers.get((method, path))
        if handler is not None:
            return handler()
        if any(known_path == path for _, known_path in handlers):
            raise OAuthError(405, "invalid_request", method + " is not served here")
        raise OAuthError(404, "not_found", path + " is not served here")

    def metadata(self):
        base = STATE.base
        with STATE.lock:
            issuer = STATE.issuer()
        self.send(
            200,
            {
                "issuer": issuer,
                "authorization_endpoint": base + "/authorize",
                "token_endpoint": base + "/token",
                "registration_endpoint": base + "/register",
                "revocation_endpoint": base + "/revoke",
                "userinfo_endpoint": base + "/userinfo",
                "introspection_endpoint": base + "/introspect",
                "response_types_supported": ["code"],
                "grant_types_supported": ["authorization_code", "refresh_token"],
                "token_endpoint_auth_methods_supported": ["none"],
                "code_challenge_methods_supported": ["S256"],
                "authorization_response_iss_parameter_supported": True,
            },
        )

    def redirect(self, uri, params):
        self.send(302, b"", "text/plain", {"Location": with_query(uri, params)})

    def authorize_get(self, query):
        client_id = query.get("client_id", "")
        with STATE.lock:
            client = STATE.clients.get(client_id)
            issuer = STATE.issuer()
            prefill = STATE.options["user"]
        # Without a known client and one of its redirects there is nowhere safe to send an
        # error: the user is told on the page instead (RFC 6749, section 4.1.2.1).
        if client is None:
            return self.send(400, page("Unknown client", "<p id=\"error\">unknown client</p>\n"),
                             "text/html; charset=utf-8")
        redirect_uri = query.get("redirect_uri")
        if redirect_uri is None and len(client["redirect_uris"]) == 1:
            redirect_uri = client["redirect_uris"][0]
        if redirect_uri is None or not any(
            redirect_matches(known, redirect_uri) for known in client["redirect_uris"]
        ):
            return self.send(
                400,
                page("Bad redirect", "<p id=\"error\">redirect_uri is not registered</p>\n"),
                "text/html; charset=utf-8",
            )
        failure = None
        if query.get("response_type") != "code":
            failure = ("unsupported_response_type", "only the code response type is served")
        elif not query.get("code_challenge"):
            failure = ("invalid_request", "code_challenge is missing")
        elif query.get("code_challenge_method") != "S256":
            failure = ("invalid_request", "code_challenge_method must be S256")
        elif not query.get("state"):
            failure = ("invalid_request", "state is missing")
        if failure is not None:
            params = {"error": failure[0], "error_description": failure[1]}
            if query.get("state"):
                params["state"] = query["state"]
            params["iss"] = issuer
            return self.redirect(redirect_uri, params)
        pending = {
            "client_id": client_id,
            "redirect_uri": redirect_uri,
            "state": query["state"],
            "code_challenge": query["code_challenge"],
            "scope": query.get("scope") or client["scope"],
            "nonce": query.get("nonce"),
        }
        request_id = secrets.token_urlsafe(12)
        with STATE.lock:
            STATE.pending[request_id] = pending
        user = query.get("login_hint") or prefill
        self.send(200, sign_in_page(request_id, pending, user), "text/html; charset=utf-8")

    def authorize_post(self, form):
        request_id = form.get("request", "")
        user = form.get("user", "").strip()
        deny = form.get("decision") == "deny"
        with STATE.lock:
            pending = STATE.pending.get(request_id)
            if pending is not None and (deny or user):
                del STATE.pending[request_id]
            issuer = STATE.issuer()
        if pending is None:
            return self.send(
                400,
                page("Sign-in expired", "<p id=\"error\">unknown or finished sign-in</p>\n"),
                "text/html; charset=utf-8",
            )
        if deny:
            return self.redirect(
                pending["redirect_uri"],
                {
                    "error": "access_denied",
                    "error_description": "the user denied access",
                    "state": pending["state"],
                    "iss": issuer,
                },
            )
        if not user:
            return self.send(
                200,
                sign_in_page(request_id, pending, "", "Enter a user name."),
                "text/html; charset=utf-8",
            )
        code = new_token("code-")
        with STATE.lock:
            STATE.codes[code] = dict(pending, user=user)
        self.redirect(pending["redirect_uri"], {"code": code, "state": pending["state"], "iss": issuer})

    def token(self, form):
        grant_type = form.get("grant_type")
        no_store = {"Cache-Control": "no-store", "Pragma": "no-cache"}
        with STATE.lock:
            if grant_type == "authorization_code":
                # A code is spent by its first use, whether that succeeds or not.
                entry = STATE.codes.pop(form.get("code", ""), None)
                if entry is None:
                    raise OAuthError(400, "invalid_grant", "the code is unknown or used")
                if form.get("client_id") != entry["client_id"]:
                    raise OAuthError(400, "invalid_grant", "the code was issued to another client")
                if form.get("redirect_uri") != entry["redirect_uri"]:
                    raise OAuthError(400, "invalid_grant", "redirect_uri differs")
                verifier = form.get("code_verifier", "")
                if b64url(hashlib.sha256(verifier.encode("ascii", "replace")).digest()) != entry[
                    "code_challenge"
                ]:
                    raise OAuthError(400, "invalid_grant", "code_verifier doesn't match")
                answer = STATE.issue(entry["user"], entry["scope"], entry["client_id"],
                                     entry["nonce"])
            elif grant_type == "refresh_token":
                old = form.get("refresh_token", "")
                grant = STATE.refresh_tokens.get(old)
                if grant is None:
                    raise OAuthError(400, "invalid_grant", "the refresh token is unknown or revoked")
                client_id = form.get("client_id")
                if client_id and client_id != STATE.grants[grant]["client_id"]:
                    raise OAuthError(400, "invalid_grant", "the token was issued to another client")
                refresh = old
                if STATE.options["rotate_refresh_tokens"]:
                    del STATE.refresh_tokens[old]
                    refresh = new_token("rt-")
                    STATE.refresh_tokens[refresh] = grant
                answer = STATE.token_answer(grant, refresh)
            else:
                raise OAuthError(400, "unsupported_grant_type", "grant_type %r" % grant_type)
        self.send(200, answer, headers=no_store)

    def register(self, text):
        try:
            metadata = json.loads(text)
        except ValueError:
            raise OAuthError(400, "invalid_client_metadata", "the body isn't JSON")
        if not isinstance(metadata, dict):
            raise OAuthError(400, "invalid_client_metadata", "the body isn't a JSON object")
        uris = metadata.get("redirect_uris")
        if not isinstance(uris, list) or not uris or not all(isinstance(u, str) for u in uris):
            raise OAuthError(400, "invalid_redirect_uri", "redirect_uris must list addresses")
        client_id = "client-" + secrets.token_urlsafe(8)
        answer = dict(
            metadata,
            client_id=client_id,
            client_id_issued_at=int(time.time()),
            token_endpoint_auth_method="none",
        )
        with STATE.lock:
            STATE.clients[client_id] = {"redirect_uris": uris, "scope": metadata.get("scope", "")}
        self.send(201, answer)

    def revoke(self, form):
        with STATE.lock:
            STATE.revoke(form.get("token", ""))
        self.send(200, b"", "text/plain")

    def userinfo(self):
        header = self.headers.get("Authorization", "")
        token = header[7:] if header[:7].lower() == "bearer " else ""
        with STATE.lock:
            info = STATE.live_access(token)
        if info is None:
            raise OAuthError(401, "invalid_token", "the access token is unknown, expired or revoked")
        self.send(200, {"email": info["user"], "sub": subject_of(info["user"])})

    def introspect(self, form):
        with STATE.lock:
            info = STATE.live_access(form.get("token", ""))
        if info is None:
            return self.send(200, {"active": False})
        self.send(
            200,
            {
                "active": True,
                "username": info["user"],
                "scope": info["scope"],
                "client_id": info["client_id"],
                "token_type": "Bearer",
                "exp": info["expires"],
                "sub": subject_of(info["user"]),
            },
        )

    def control(self, command, text):
        given = json.loads(text) if text.strip() else {}
        with STATE.lock:
            if command == "log" and self.command == "GET":
                answer = list(STATE.log)
            elif command == "script":
                STATE.scripts[given["route"]].extend(given["answers"])
                answer = {"queued": len(STATE.scripts[given["route"]])}
            elif command == "options":
                answer = STATE.set_options(given)
            elif command == "client":
                STATE.clients[given["client_id"]] = {
                    "redirect_uris": list(given["redirect_uris"]),
                    "scope": given.get("scope", ""),
                }
                answer = {"client_id": given["client_id"]}
            elif command == "issue":
                answer = STATE.issue(given["user"], given.get("scope", ""), "control")
            elif command == "revoke":
                STATE.revoke(given["token"])
                answer = {}
            else:
                raise OAuthError(404, "bad_control", "no control command " + command)
        self.send(200, answer)


def run_control(argv):
    url = argv[argv.index("--control") + 1].rstrip("/")
    context = ssl.create_default_context(cafile=argv[argv.index("--ca") + 1])
    out = argv[argv.index("--out") + 1] if "--out" in argv else None
    skip = {argv.index(flag) + i for flag in ("--control", "--ca", "--out") if flag in argv
            for i in (0, 1)}
    rest = [arg for i, arg in enumerate(argv) if i not in skip]
    command, body = rest[0], (rest[1] if len(rest) > 1 else None)
    request = urllib.request.Request(
        url + "/control/" + command,
        data=None if command == "log" else (body or "{}").encode("utf-8"),
        headers={"Content-Type": "application/json"},
        method="GET" if command == "log" else "POST",
    )
    try:
        with urllib.request.urlopen(request, context=context, timeout=30) as answer:
            text, ok = answer.read(), True
    except urllib.error.HTTPError as failure:
        text, ok = failure.read(), False
    if out:
        with open(out, "wb") as file:
            file.write(text)
    else:
        sys.stdout.buffer.write(text + b"\n")
    return 0 if ok else 1


def main():
    argv = sys.argv[1:]
    if "--control" in argv:
        sys.exit(run_control(argv))
    at = argv.index("--cert")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(argv[at + 1], argv[at + 2])
    if "--options" in argv:
        STATE.set_options(json.loads(argv[argv.index("--options") + 1]))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(
        server.socket, server_side=True, do_handshake_on_connect=False
    )
    port = server.server_address[1]
    STATE.base = "https://127.0.0.1:%d" % port
    print("PORT %d" % port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
