// A stand-in for gitea.exe, as far as the agent uses it (the Windows counterpart of
// tests/support/gitea_standin.h). "web --config C --work-path W" serves HTTP on 127.0.0.1 at the
// HTTP_PORT of C (or exits 7 after 0.3 s when W holds a file "die"): GET answers 200, GET
// /api/v1/user checks basic authentication, PATCH /api/v1/admin/users/<name> sets a password with
// basic authentication of the user's current one. Ctrl+C on its console, as Gitea takes it, ends
// it gracefully: it writes "graceful" to W\stopped (and a line to $TLX_GITEA_STANDIN_LOG when set),
// says so on stderr and exits 0. "admin user create" takes the
// flags Gitea 1.22 takes, makes up a password with --random-password and prints it as Gitea does;
// "admin user delete" removes the user. Every admin call appends its arguments, one per line, to
// admin-args in its working directory; a --password flag is refused, and so is a password set
// through the API that any earlier command line carried.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Passes the explicit length, so no terminator is counted and an embedded null would survive. The
// first call returns the byte count and the second fills the buffer; an empty string comes back
// empty.
std::string utf8(const std::wstring& w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Returns false when the file cannot be opened and leaves out as it was, so a caller can start
// with an empty string and treat a missing file as no content.
bool read_text(const std::string& path, std::string& out) {
  std::ifstream f(std::filesystem::path(wide(path)), std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  out = s.str();
  return true;
}

// Binary mode keeps "\n" as one byte and text exactly as given, which signed_in() relies on when
// it compares a whole file with a password. Without append, the old content is replaced.
void write_text(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream f(std::filesystem::path(wide(path)), std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f << text;
}

std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // bits is the number of collected bits beyond a full byte, so it starts at -8. For "YW": Y is 24
  // and bits becomes -2; W is 22, val becomes 24 * 64 + 22 = 1558 and bits 4; 1558 >> 4 is 97, the
  // letter a, and bits falls to -4.
  int val = 0, bits = -8;
  for (char c : in) {
    size_t at = chars.find(c);
    // The "=" padding is not in the alphabet, so it ends the decoding here.
    if (at == std::string::npos) break;
    val = (val << 6) + static_cast<int>(at);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// The text value of "key" in a flat JSON object; empty when absent.
std::string json_text(const std::string& body, const std::string& key, bool* found = nullptr) {
  // Matches the key with its colon directly behind the closing quote. The + 3 below skips the two
  // quotes and that colon, so the value has to follow without a space.
  size_t at = body.find("\"" + key + "\":");
  if (found != nullptr) *found = at != std::string::npos;
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  // An unquoted value runs to the next comma or brace: {"source_id":0} gives "0", which lets
  // answer() compare numbers as text.
  if (at >= body.size() || body[at] != '"') return body.substr(at, body.find_first_of(",}", at) - at);
  std::string out;
  for (size_t i = at + 1; i < body.size() && body[i] != '"'; ++i) {
    // Takes the character after a backslash literally, so an escaped quote does not end the value.
    if (body[i] == '\\' && i + 1 < body.size()) ++i;
    out += body[i];
  }
  return out;
}

std::string work;  // the work path of "web"

// Windows calls this on a thread of its own while web() blocks in accept(), so the process has to
// be ended from here. The marker is written first, because nothing runs after ExitProcess. The
// event type is ignored: Ctrl+Break or a closing console takes the same path.
BOOL WINAPI on_ctrl(DWORD) {
  write_text(work + "\\stopped", "graceful\n");
  std::cerr << "gitea stand-in: stopped on Ctrl+C" << std::endl;
  // For a test whose data folder goes with the module.
  if (const char* log = std::getenv("TLX_GITEA_STANDIN_LOG")) write_text(log, "stopped on Ctrl+C\n", true);
  ::ExitProcess(0);
  return TRUE;
}

std::string users_dir() { return work + "\\users"; }

// name is filled in before the password is compared, so it can hold the claimed user even when the
// result is false. Use it after a true result.
bool signed_in(const std::string& auth, std::string& name) {
  if (auth.rfind("Basic ", 0) != 0) return false;
  std::string pair = base64_decode(auth.substr(6));
  // Splits at the first colon, so a password may itself contain colons.
  size_t colon = pair.find(':');
  if (colon == std::string::npos) return false;
  name = pair.substr(0, colon);
  std::string stored;
  return !name.empty() && read_text(users_dir() + "\\" + name, stored) && stored == pair.substr(colon + 1);
}

std::string reply(int code, const std::string& body) {
  const char* text = code == 200 ? "OK" : code == 401 ? "Unauthorized" : code == 404 ? "Not Found" : "Bad Request";
  return "HTTP/1.1 " + std::to_string(code) + " " + text + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string answer(const std::string& method, const std::string& target, const std::string& auth,
                   const std::string& body) {
  std::string name;
  if (method == "GET" && target == "/api/v1/user") {
    if (!signed_in(auth, name)) return reply(401, R"({"message":"user does not exist"})");
    return reply(200, R"({"login":")" + name + R"("})");
  }
  // Any other GET succeeds, which is enough for a probe that waits for the server to come up.
  if (method == "GET") return reply(200, "{}");
  const std::string prefix = "/api/v1/admin/users/";
  if (method != "PATCH" || target.rfind(prefix, 0) != 0) return reply(404, R"({"message":"not found"})");
  std::string who = target.substr(prefix.size());
  // The credentials must belong to the user being changed; another user's valid sign-in gets 401
  // too.
  if (!signed_in(auth, name) || name != who) return reply(401, R"({"message":"user does not exist or password is wrong"})");
  if (json_text(body, "login_name") != who || json_text(body, "source_id") != "0")
    return reply(422, R"({"message":"[LoginName]: Required"})");
  std::string pw = json_text(body, "password");
  if (pw.size() < 8) return reply(400, R"({"message":"password must be at least 8 characters"})");
  std::string seen;
  // admin() appends to admin-args in its current folder, while this reads it from the work path,
  // so the check covers admin calls that ran with the work folder as their current one. With no
  // such file, seen stays empty and the password passes.
  read_text(work + "\\admin-args", seen);
  if (seen.find(pw) != std::string::npos) return reply(400, R"({"message":"the password stood on a command line"})");
  write_text(users_dir() + "\\" + who, pw);
  return reply(200, R"({"login":")" + who + R"(","is_admin":true})");
}

// Handles one request per connection on its own thread, and owns the socket: both ways out close
// it.
void serve_one(SOCKET c) {
  std::string in;
  char buf[4096];
  size_t head_end = std::string::npos;
  size_t want = 0;
  for (;;) {
    int n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      std::string lower = in.substr(0, head_end);
      for (auto& ch : lower) ch = static_cast<char>(::tolower(static_cast<unsigned char>(ch)));
      size_t cl = lower.find("content-length:");
      // Total bytes to wait for: with the blank line found at 100 and a Content-Length of 20, want
      // is 100 + 4 + 20 = 124. Without the header, the request ends with its head.
      want = head_end + 4 + (cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 15)));
    }
    if (head_end != std::string::npos && in.size() >= want) break;
  }
  // The client left before its head was complete, so there is nothing to answer.
  if (head_end == std::string::npos) {
    ::closesocket(c);
    return;
  }
  std::istringstream head(in.substr(0, head_end));
  std::string method, target, line, auth;
  head >> method >> target;
  // Drops the rest of the request line, so that the loop starts at the first header.
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 14 && _strnicmp(line.c_str(), "Authorization:", 14) == 0) {
      auth = line.substr(14);
      auth.erase(0, auth.find_first_not_of(' '));
    }
  }
  std::string out = answer(method, target, auth, in.substr(head_end + 4));
  ::send(c, out.data(), static_cast<int>(out.size()), 0);
  ::shutdown(c, SD_SEND);
  ::closesocket(c);
}

int web(const std::string& conf) {
  // Checked before the configuration is read, so the early exit needs no valid one.
  if (::GetFileAttributesW(wide(work + "\\die").c_str()) != INVALID_FILE_ATTRIBUTES) {
    ::Sleep(300);
    return 7;
  }
  std::string ini;
  if (!read_text(conf, ini)) return 2;
  // The spacing must match exactly; the 12 added below is the length of this text, and stoi stops
  // at the end of the number.
  size_t at = ini.find("HTTP_PORT = ");
  if (at == std::string::npos) return 2;
  int port = std::stoi(ini.substr(at + 12));
  ::CreateDirectoryW(wide(users_dir()).c_str(), nullptr);
  ::SetConsoleCtrlHandler(on_ctrl, TRUE);
  WSADATA d;
  ::WSAStartup(MAKEWORD(2, 2), &d);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) return 3;
  for (;;) {
    SOCKET c = ::accept(s, nullptr, nullptr);
    if (c == INVALID_SOCKET) return 4;
    std::thread(serve_one, c).detach();
  }
}

int admin(const std::string& cmd, const std::vector<std::string>& args) {
  std::string lines;
  for (const auto& a : args) lines += a + "\n";
  // Recorded before parsing, so a refused call leaves its arguments behind as well. The words
  // "admin user" and the command itself are not among them.
  write_text("admin-args", lines, true);
  std::string user, email, conf, wp;
  bool random = false, is_admin = false, mcp_false = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& f = args[i];
    // A flag that needs a value but stands last falls through to the unknown-flag branch and fails
    // with exit code 1.
    bool has = i + 1 < args.size();
    if (f == "--username" && has) user = args[++i];
    else if (f == "--email" && has) email = args[++i];
    else if (f == "--config" && has) conf = args[++i];
    else if (f == "--work-path" && has) wp = args[++i];
    else if (f == "--password") {
      std::cout << "stand-in: the password stands on the command line\n";
      return 3;
    } else if (f == "--random-password") random = true;
    else if (f == "--must-change-password=false") mcp_false = true;
    else if (f == "--admin") is_admin = true;
    else {
      std::cout << "Incorrect Usage: flag provided but not defined: " << f << "\n";
      return 1;
    }
  }
  if (user.empty() || conf.empty() || wp.empty()) {
    std::cout << "Incorrect Usage\n";
    return 1;
  }
  // users_dir() builds on work, so this has to come before the first path below.
  work = wp;
  std::string file = users_dir() + "\\" + user;
  // Handled before the checks for create, so a delete needs just the user, config and work path.
  // It returns 0 whether or not the user existed.
  if (cmd == "delete") {
    ::DeleteFileW(wide(file).c_str());
    return 0;
  }
  if (cmd != "create" || email.empty() || !random || !is_admin || !mcp_false) {
    std::cout << "Incorrect Usage\n";
    return 1;
  }
  ::CreateDirectoryW(wide(users_dir()).c_str(), nullptr);
  // An existing user keeps its file, and so its current password.
  if (::GetFileAttributesW(wide(file).c_str()) != INVALID_FILE_ATTRIBUTES) {
    std::cout << "CreateUser: user already exists [name: " << user << "]\n";
    return 1;
  }
  std::string pw;
  static const char kChars[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  // Time and process id vary the password between runs; the unsigned arithmetic below wraps by
  // definition. sizeof kChars - 1 leaves out the terminator, giving an index from 0 to 55. Twelve
  // characters also meet the minimum of 8 in answer().
  unsigned seed = ::GetTickCount() ^ ::GetCurrentProcessId();
  for (int i = 0; i < 12; ++i) pw += kChars[(seed = seed * 1103515245u + 12345u) % (sizeof kChars - 1)];
  write_text(file, pw);
  std::cout << "generated random password is '" << pw << "'\n";
  std::cout << "New user '" << user << "' has been successfully created!\n";
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  // Takes the wide command line, since narrow argv goes through the ANSI code page and could lose
  // characters. From here on, strings are UTF-8 and wide() turns them back for file calls.
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(wargv[i]));
  // The order of the flags is fixed here, unlike in admin(), which accepts its flags in any order.
  if (args.size() == 5 && args[0] == "web" && args[1] == "--config" && args[3] == "--work-path") {
    work = args[4];
    return web(args[2]);
  }
  if (args.size() >= 3 && args[0] == "admin" && args[1] == "user")
    return admin(args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  std::cout << "unknown command " << (args.empty() ? "" : args[0]) << "\n";
  return 2;
}
