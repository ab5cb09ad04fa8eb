#pragma once
// A stand-in for the Gitea executable, as far as the agent uses it: "web" serves HTTP on the
// port of its app.ini until it is stopped (or exits 7 when the work path holds a file "die");
// "admin user create" checks its arguments, records them one per line in admin-args beside it
// and answers as Gitea does.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/file.h"

namespace tlx::testsupport {

inline std::string gitea_standin_script() {
  return R"(#!/bin/sh
if [ "$1" = web ]; then
  conf="$3"; work="$5"
  if [ -e "$work/die" ]; then sleep 0.3; exit 7; fi
  port=$(sed -n 's/^HTTP_PORT = //p' "$conf")
  exec python3 -m http.server --bind 127.0.0.1 "$port" --directory "$work" >/dev/null 2>&1
fi
if [ "$1 $2 $3" = "admin user create" ]; then
  shift 3
  for a in "$@"; do printf '%s\n' "$a"; done > "$PWD/admin-args"
  if [ "$1" != --username ] || [ "$3" != --email ] || [ "$5" != --password ] || [ "$7" != --admin ] || [ "$8" != --config ]; then
    echo "Incorrect Usage: flag provided but not defined"; exit 1
  fi
  case "$6" in *weak*) echo "CreateUser: password $6 is too weak"; exit 1;; esac
  echo "New user '$2' has been successfully created!"
  exit 0
fi
echo "unknown command $1"; exit 2
)";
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
