#pragma once
// A stand-in for the Gitea executable, as far as the agent uses it. Like Gitea 1.22 it refuses
// to run as root. "web" serves HTTP on the port of its app.ini until it is stopped (or exits 7
// when the work path holds a file "die"): GET answers 200, and the API's PATCH
// /api/v1/admin/users/<name> sets a password, with basic authentication of the user's current
// one. "admin user create" takes the flags Gitea 1.22 takes, makes up a password with
// --random-password and prints it as Gitea does; "admin user delete" removes the user. Every
// admin call appends its arguments, one per line, to admin-args in its working directory. A
// --password flag is refused, and so is a password set through the API that any earlier command
// line carried: a password on a command line is readable by every local user.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/file.h"

namespace tlx::testsupport {

inline std::string gitea_standin_script() {
  return R"SH(#!/bin/sh
if [ "$(id -u)" = 0 ]; then
  echo "Gitea is not supposed to be run as root. Sorry. If you need to use privileged TCP ports please instead use setcap and the \`cap_net_bind_service\` permission" >&2
  exit 1
fi
if [ "$1" = web ]; then
  conf="$3"; work="$5"
  if [ -e "$work/die" ]; then sleep 0.3; exit 7; fi
  port=$(sed -n 's/^HTTP_PORT = //p' "$conf")
  exec python3 - "$port" "$work" >/dev/null 2>&1 <<'PY'
import base64, http.server, json, os, sys, urllib.parse
port, work = int(sys.argv[1]), sys.argv[2]
users = os.path.join(work, "users")
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def reply(self, code, obj):
        body = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def user(self, name):
        try:
            with open(os.path.join(users, name)) as f: stored = f.read()
        except OSError: return False
        want = "Basic " + base64.b64encode((name + ":" + stored).encode()).decode()
        return self.headers.get("Authorization", "") == want
    def do_GET(self):
        if self.path == "/api/v1/user":
            auth = self.headers.get("Authorization", "")
            name = base64.b64decode(auth[6:]).decode().split(":", 1)[0] if auth.startswith("Basic ") else ""
            if not self.user(name): return self.reply(401, {"message": "user does not exist"})
            return self.reply(200, {"login": name})
        self.reply(200, {})
    def do_PATCH(self):
        prefix = "/api/v1/admin/users/"
        if not self.path.startswith(prefix): return self.reply(404, {"message": "not found"})
        name = urllib.parse.unquote(self.path[len(prefix):])
        if not self.user(name): return self.reply(401, {"message": "user does not exist or password is wrong"})
        opt = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        if opt.get("login_name") != name or opt.get("source_id") != 0:
            return self.reply(422, {"message": "[LoginName]: Required"})
        pw = opt.get("password", "")
        if len(pw) < 8: return self.reply(400, {"message": "password must be at least 8 characters"})
        if "weak" in pw: return self.reply(400, {"message": "password does not meet complexity requirements"})
        try:
            with open(os.path.join(work, "admin-args")) as f: seen = f.read()
        except OSError: seen = ""
        if pw in seen: return self.reply(400, {"message": "the password stood on a command line"})
        with open(os.path.join(users, name), "w") as f: f.write(pw)
        self.reply(200, {"login": name, "is_admin": True, "must_change_password": opt.get("must_change_password")})
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
PY
fi
if [ "$1 $2" = "admin user" ]; then
  cmd=$3; shift 3
  for a in "$@"; do printf '%s\n' "$a"; done >> "$PWD/admin-args"
  user= email= random= admin= mcp= conf= work=
  while [ $# -gt 0 ]; do
    case "$1" in
      --username) user=$2; shift 2;;
      --email) email=$2; shift 2;;
      --password) echo "stand-in: the password stands on the command line"; exit 3;;
      --random-password) random=1; shift;;
      --must-change-password=false) mcp=false; shift;;
      --admin) admin=1; shift;;
      --config) conf=$2; shift 2;;
      --work-path) work=$2; shift 2;;
      *) echo "Incorrect Usage: flag provided but not defined: $1"; exit 1;;
    esac
  done
  if [ -z "$user" ] || [ -z "$conf" ] || [ -z "$work" ]; then echo "Incorrect Usage"; exit 1; fi
  case "$cmd" in
    create)
      if [ -z "$email" ] || [ -z "$random" ] || [ -z "$admin" ] || [ "$mcp" != false ]; then echo "Incorrect Usage"; exit 1; fi
      mkdir -p "$work/users"
      if [ -e "$work/users/$user" ]; then echo "CreateUser: user already exists [name: $user]"; exit 1; fi
      pw=$(head -c 9 /dev/urandom | base64 | tr '/+' 'xy')
      printf '%s' "$pw" > "$work/users/$user"
      echo "generated random password is '$pw'"
      echo "New user '$user' has been successfully created!"
      exit 0;;
    delete)
      rm -f "$work/users/$user"; exit 0;;
  esac
fi
echo "unknown command $1"; exit 2
)SH";
}

// Empty when the stand-in can run here, otherwise why not.
inline std::string gitea_standin_missing() {
  return core::find_in_path("python3").empty() ? "python3 is not installed: the Gitea stand-in serves HTTP with it"
                                               : "";
}

// A loopback TCP port that was free a moment ago.
inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace tlx::testsupport
